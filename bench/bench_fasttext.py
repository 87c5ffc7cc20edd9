"""Label prediction on 10,000 texts: orlith's fastText engine (sdk_process) against fastText's own
prediction loop (a C++ program linked to libfasttext), same model, same texts, same run."""
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

import orlith

TEXTS = 10_000
REPEATS = 3
ROUNDS = 7
HERE = os.path.dirname(os.path.abspath(__file__))


def corpus(rng, lines, labels=20, vocabulary=3000):
    words = [f"w{i}" for i in range(vocabulary)]
    topics = [rng.sample(words, 150) for _ in range(labels)]
    out = []
    for _ in range(lines):
        label = rng.randrange(labels)
        text = rng.choices(topics[label], k=rng.randint(6, 16)) + rng.choices(words, k=4)
        rng.shuffle(text)
        out.append((label, " ".join(text)))
    return out


def main():
    rng = random.Random(11)
    with tempfile.TemporaryDirectory() as folder:
        train = os.path.join(folder, "train.txt")
        with open(train, "w") as f:
            for label, text in corpus(rng, 20_000):
                f.write(f"__label__{label} {text}\n")
        model = os.path.join(folder, "model")
        subprocess.run(["fasttext", "supervised", "-input", train, "-output", model, "-dim", "64",
                        "-epoch", "5", "-wordNgrams", "2", "-thread", "4", "-verbose", "0"],
                       check=True)
        texts = [text for _, text in corpus(rng, TEXTS)]
        texts_file = os.path.join(folder, "texts.txt")
        with open(texts_file, "w") as f:
            f.write("\n".join(texts) + "\n")
        reference = os.path.join(folder, "fasttext_reference")
        subprocess.run(["g++", "-O2", "-std=c++17", os.path.join(HERE, "fasttext_reference.cpp"),
                        "-o", reference, "-lfasttext"], check=True)

        config = {"model_dir": model + ".bin", "engine": 3, "log_level": 0,
                  "graph": [{"input": [{"node": "text", "dtype": "str", "shape": [None]}],
                             "output": [{"node": "labels", "dtype": "float32", "shape": [None, 1]}]}],
                  "fasttext": {"predict_label": 1}}
        for k in (1, 5):
            config["fasttext"]["k"] = k
            handle = orlith.sdk_new(config)
            assert handle, "engine creation failed"
            ours_rates, their_rates, ratios = [], [], []
            # Rounds alternate the two, so that a shared machine's drifts hit both alike.
            for _ in range(ROUNDS):
                best = float("inf")
                for _ in range(REPEATS):
                    start = time.perf_counter()
                    status, result = orlith.sdk_process(handle, 0, texts)
                    best = min(best, time.perf_counter() - start)
                    assert status == 0 and len(result[0]) == TEXTS
                done = subprocess.run([reference, model + ".bin", texts_file, str(k), str(REPEATS)],
                                      check=True, capture_output=True, text=True)
                ours_rates.append(TEXTS / best)
                their_rates.append(TEXTS / float(done.stdout.split()[0]))
                ratios.append(ours_rates[-1] / their_rates[-1])
            orlith.sdk_delete(handle)
            ours, theirs = statistics.median(ours_rates), statistics.median(their_rates)
            print(f"k={k}: orlith sdk_process {ours:,.0f} texts/s, fastText predict loop "
                  f"{theirs:,.0f} texts/s, ratio {statistics.median(ratios):.3f} (median of "
                  f"{ROUNDS} alternating rounds; goal >= 0.9)")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
