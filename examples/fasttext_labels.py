"""orlith with fastText: a tiny text classifier trained here with the fasttext tool, its labels
predicted through the fastText plug-in (engine 3).

Each text gets its k best labels with probabilities, which are compared with what
`fasttext predict-prob` prints for the same texts.
"""
import os
import random
import subprocess
import sys
import tempfile

import orlith

TOPICS = {
    "sport": "ball goal team match player score win league coach".split(),
    "food": "pizza pasta bread cheese soup salad cook taste dinner".split(),
    "music": "song guitar band concert album drum melody singer piano".split(),
}
TEXTS = ["a late goal wins the match", "fresh pasta with cheese", "the band plays a new song"]


def train(folder):
    """Trains the classifier on a corpus drawn from TOPICS; returns the model path."""
    rng = random.Random(1)
    lines = []
    for _ in range(300):
        topic = rng.choice(sorted(TOPICS))
        lines.append(f"__label__{topic} " + " ".join(rng.choices(TOPICS[topic], k=6)))
    corpus = os.path.join(folder, "train.txt")
    with open(corpus, "w") as f:
        f.write("\n".join(lines) + "\n")
    output = os.path.join(folder, "topics")
    subprocess.run(["fasttext", "supervised", "-input", corpus, "-output", output, "-dim", "16",
                    "-epoch", "10", "-minCount", "1", "-thread", "1", "-verbose", "0"], check=True)
    return output + ".bin"


def main():
    k = 2
    with tempfile.TemporaryDirectory(prefix="orlith-example-") as folder:
        model = train(folder)
        config = {
            "model_dir": model, "engine": 3, "log_level": 4,
            "fasttext": {"predict_label": 1, "k": k},
            "graph": [{"input": [{"node": "text", "dtype": "str", "shape": [None]}],
                       "output": [{"node": "labels", "dtype": "float32", "shape": [None, k]}]}],
        }
        handle = orlith.sdk_new(config)
        if not handle:
            print("engine creation failed")
            return 1
        labels = orlith.sdk_labels(handle)
        status, (rows,) = orlith.sdk_process(handle, 0, TEXTS)
        orlith.sdk_delete(handle)

        texts = os.path.join(folder, "texts.txt")
        with open(texts, "w") as f:
            f.write("\n".join(TEXTS) + "\n")
        tool = subprocess.run(["fasttext", "predict-prob", model, texts, str(k)], check=True,
                              capture_output=True, text=True).stdout.splitlines()

    same = status == 0
    for text, row, line in zip(TEXTS, rows, tool):
        ours = [(labels[int(index)], probability) for index, probability in row]
        fields = line.split()
        theirs = [(fields[i], float(fields[i + 1])) for i in range(0, len(fields), 2)]
        print(f"{text!r}: " + ", ".join(f"{label} {p:.3f}" for label, p in ours))
        same = same and [label for label, _ in ours] == [label for label, _ in theirs] and all(
            abs(p - q) < 1e-4 for (_, p), (_, q) in zip(ours, theirs))
    print("verdict:", "the labels and probabilities of fasttext predict-prob" if same else "MISMATCH")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
