"""What the engine objects cost beside the functions they are built on, on one tiny ONNX model
(c = a + b over float32 [1, 3]), measured side by side in this run, alternate rounds, medians:

- Python: orlith_tools.Engine.run with a dict, against orlith.sdk_process with the same arrays.
  Goal: at most 1.05 times.
- C++: orlith::Engine::run by name (orlith.hpp, a std::map in, a std::map of results that own
  their storage out), against sdk_process_tensors_cc with the same input buffers and output
  buffers made once. Goal: at most 1.03 times. Built against the installed package.
"""
import os
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile

import numpy as np

import orlith
from orlith_tools import Engine

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_hosts import tiny_model  # noqa: E402
from benchlib import compare, report  # noqa: E402

PREFIX = sysconfig.get_path("data")
CALLS = 5000
ROUNDS = 41

CXX_PROGRAM = r'''
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include "orlith.hpp"

int main(int argc, char** argv) {
    std::ifstream file(argv[1]);
    const std::string config((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const long calls = std::atol(argv[2]), rounds = std::atol(argv[3]);
    orlith::Runtime runtime;
    orlith::Engine engine(config);
    float a[3] = {1, 2, 3}, b[3] = {4, 5, 6}, c[3];
    const std::map<std::string, orlith::Tensor> named = {
        {"a", orlith::Tensor::view(a, {1, 3})}, {"b", orlith::Tensor::view(b, {1, 3})}};
    orlith_tensor inputs[2] = {}, outputs[1] = {};
    for (int i = 0; i < 2; ++i) {
        inputs[i].data = i ? b : a;
        inputs[i].bytes = sizeof a;
        inputs[i].dtype = ORLITH_FLOAT;
        inputs[i].rank = 2;
        inputs[i].shape[0] = 1;
        inputs[i].shape[1] = 3;
    }
    outputs[0].data = c;
    outputs[0].bytes = sizeof c;
    int32_t status = 0;
    float seen = 0;
    auto reference = [&] {
        for (long i = 0; i < calls; ++i) {
            status |= sdk_process_tensors_cc(engine.handle(), 0, inputs, 2, outputs, 1);
        }
    };
    auto candidate = [&] {
        for (long i = 0; i < calls; ++i) seen += engine.run(0, named).at("c").data<float>()[2];
    };
    auto timed = [&](auto&& body) {
        const auto start = std::chrono::steady_clock::now();
        body();
        return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
                   .count() / double(calls);
    };
    timed(reference);
    timed(candidate);
    for (long r = 0; r < rounds; ++r) {
        // Alternate which goes first, so neither always runs on a warmer cache.
        double ours, theirs;
        if (r % 2) {
            theirs = timed(reference);
            ours = timed(candidate);
        } else {
            ours = timed(candidate);
            theirs = timed(reference);
        }
        std::printf("round %.1f %.1f\n", ours, theirs);
    }
    std::printf("status %d\n", status | (seen != 9.0f * float(calls) * float(rounds + 1)));
    return 0;
}
'''


def python_figures(config):
    a = np.array([[1, 2, 3]], np.float32)
    b = np.array([[4, 5, 6]], np.float32)
    with Engine(config) as engine:
        handle, process, feeds = engine.handle, orlith.sdk_process, {"a": a, "b": b}
        ours, theirs, ratio = compare(lambda: engine.run(feeds), lambda: process(handle, 0, a, b),
                                      calls=CALLS, rounds=ROUNDS)
    report("Python Engine.run(dict) against sdk_process", ours, theirs, ratio, 1.05)


def cxx_figures(folder, config_path):
    compiler = shutil.which("c++")
    if not compiler or not shutil.which("pkg-config"):
        print("C++ Engine::run: skipped, no c++ or pkg-config")
        return
    source = os.path.join(folder, "bench_engine.cpp")
    with open(source, "w") as f:
        f.write(CXX_PROGRAM)
    env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(PREFIX, "lib", "pkgconfig"))
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "orlith"], env=env, check=True,
                           capture_output=True, text=True).stdout.split()
    program = os.path.join(folder, "bench_engine")
    subprocess.run([compiler, "-std=c++17", "-O2", source, "-o", program, *flags], check=True)
    done = subprocess.run([program, config_path, str(CALLS), str(ROUNDS)], capture_output=True,
                          text=True, timeout=900,
                          env={k: v for k, v in os.environ.items() if k != "PYTHONPATH"})
    if done.returncode != 0 or "status 0" not in done.stdout.splitlines():
        raise RuntimeError(done.stdout[-2000:] + done.stderr[-2000:])
    rounds = [tuple(float(v) for v in line.split()[1:]) for line in done.stdout.splitlines()
              if line.startswith("round ")]
    ours = statistics.median(r[0] for r in rounds) * 1e-9
    theirs = statistics.median(r[1] for r in rounds) * 1e-9
    ratio = statistics.median(r[0] / r[1] for r in rounds)
    report("C++ Engine::run by name against sdk_process_tensors_cc", ours, theirs, ratio, 1.03)


def main():
    folder = tempfile.mkdtemp(prefix="bench_engine_api_")
    try:
        config = tiny_model(folder)
        config_path = os.path.join(folder, "config.txt")
        with open(config_path, "w") as f:
            f.write(repr(config))
        print(f"per call, c = a + b over float32 [1, 3]: {ROUNDS} alternate rounds of {CALLS} "
              f"calls, medians")
        python_figures(config)
        cxx_figures(folder, config_path)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
