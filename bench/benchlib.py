"""Side-by-side timing: the candidate and its reference run in alternating rounds in one process,
so that machine noise hits both alike; the ratio of medians is reported."""
import statistics
import time


def per_call_seconds(call, calls):
    start = time.perf_counter()
    for _ in range(calls):
        call()
    return (time.perf_counter() - start) / calls


def compare(candidate, reference, calls=2000, rounds=15, warmup=200):
    for _ in range(warmup):
        candidate()
        reference()
    ours, theirs = [], []
    for _ in range(rounds):
        ours.append(per_call_seconds(candidate, calls))
        theirs.append(per_call_seconds(reference, calls))
    ours_median, theirs_median = statistics.median(ours), statistics.median(theirs)
    return ours_median, theirs_median, ours_median / theirs_median


def report(label, ours, theirs, ratio, goal):
    verdict = "meets" if ratio <= goal else "MISSES"
    print(f"{label}: orlith {ours * 1e6:9.2f} us/call, reference {theirs * 1e6:9.2f} us/call, "
          f"ratio {ratio:.3f} (goal <= {goal}: {verdict})")
