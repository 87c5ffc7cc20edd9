"""Side-by-side timing: the candidate and its reference run in alternating rounds in one process,
so that machine noise hits both alike; the ratio of medians is reported."""
import statistics
import time


def per_call_seconds(call, calls):
    start = time.perf_counter()
    for _ in range(calls):
        call()
    return (time.perf_counter() - start) / calls


def compare(candidate, reference, calls=1000, rounds=41, warmup=500):
    """Median per-call times of both, and the median of the per-round ratios: each round times
    the two back to back, so slow drifts of the machine cancel out of its ratio."""
    for _ in range(warmup):
        candidate()
        reference()
    ours, theirs, ratios = [], [], []
    for round_ in range(rounds):
        # Alternate which goes first, so neither always runs on a warmer cache.
        if round_ % 2:
            theirs.append(per_call_seconds(reference, calls))
            ours.append(per_call_seconds(candidate, calls))
        else:
            ours.append(per_call_seconds(candidate, calls))
            theirs.append(per_call_seconds(reference, calls))
        ratios.append(ours[-1] / theirs[-1])
    return statistics.median(ours), statistics.median(theirs), statistics.median(ratios)


def report(label, ours, theirs, ratio, goal):
    verdict = "meets" if ratio <= goal else "MISSES"
    print(f"{label}: orlith {ours * 1e6:9.2f} us/call, reference {theirs * 1e6:9.2f} us/call, "
          f"ratio {ratio:.3f} (goal <= {goal}: {verdict})")
