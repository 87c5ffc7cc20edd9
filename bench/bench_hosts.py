"""Per-call time of sdk_process_cc from a C program and of vexa.sdk_process_cc from a Java
program, against the Python path (orlith.sdk_process), on one tiny ONNX model (c = a + b over
float32 [1, 3]), all measured in this run. Goals: C at most 1.2 times the Python path, Java at
most 1.10 times. The hosts run with nothing set in their environment, as a user's would."""
import os
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time

import numpy as np
import onnx
from onnx import helper

import orlith

CALLS = 20000
ROUNDS = 5
CYCLES = 3
PREFIX = sysconfig.get_path("data")

C_PROGRAM = r'''
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include "orlith.h"

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

int main(int argc, char** argv) {
    FILE* file = fopen(argv[1], "rb");
    static char config[65536];
    config[fread(config, 1, sizeof config - 1, file)] = 0;
    fclose(file);
    long calls = atol(argv[2]), rounds = atol(argv[3]);
    sdk_init_cc();
    int64_t handle = sdk_new_cc(config);
    float a[3] = {1, 2, 3}, b[3] = {4, 5, 6}, c[3];
    void* inputs[2] = {a, b};
    void* outputs[1] = {c};
    int32_t status = 0;
    for (long i = 0; i < calls / 10; ++i) status |= sdk_process_cc(handle, 0, 1, inputs, outputs);
    for (long r = 0; r < rounds; ++r) {
        double start = now();
        for (long i = 0; i < calls; ++i) status |= sdk_process_cc(handle, 0, 1, inputs, outputs);
        printf("round %.1f\n", (now() - start) / calls * 1e9);
    }
    printf("status %d\n", status);
    sdk_delete_cc(handle);
    return sdk_uninit_cc();
}
'''

JAVA_PROGRAM = r'''
import java.nio.file.Files;
import java.nio.file.Paths;

public class BenchHost {
    public static class Holder {
        public float[] a = {1, 2, 3};
        public float[] b = {4, 5, 6};
        public float[] c = new float[3];
    }

    static int status = 0;

    static void rounds(long handle, int calls, int rounds) {
        Holder h = new Holder();
        for (int i = 0; i < calls / 10; i++) status |= vexa.vexa.sdk_process_cc(handle, 0, 1, h);
        for (int r = 0; r < rounds; r++) {
            long start = System.nanoTime();
            for (int i = 0; i < calls; i++) status |= vexa.vexa.sdk_process_cc(handle, 0, 1, h);
            System.out.printf("round %.1f%n", (System.nanoTime() - start) / (double) calls);
        }
    }

    public static void main(String[] args) throws Exception {
        int calls = Integer.parseInt(args[1]), rounds = Integer.parseInt(args[2]);
        vexa.vexa.sdk_init_cc();
        long handle = vexa.vexa.sdk_new_cc(new String(Files.readAllBytes(Paths.get(args[0])), "UTF-8"));
        if (args.length > 3 && args[3].equals("pool")) {
            // A thread the interpreter has never seen, as in a server's thread pool.
            Thread worker = new Thread(() -> rounds(handle, calls, rounds));
            worker.start();
            worker.join();
        } else {
            rounds(handle, calls, rounds);
        }
        System.out.println("status " + status);
        vexa.vexa.sdk_delete_cc(handle);
        System.exit(vexa.vexa.sdk_uninit_cc());
    }
}
'''


def tiny_model(folder):
    info = helper.make_tensor_value_info
    graph = helper.make_graph([helper.make_node("Add", ["a", "b"], ["c"])], "tiny",
                              [info("a", onnx.TensorProto.FLOAT, [None, 3]),
                               info("b", onnx.TensorProto.FLOAT, [None, 3])],
                              [info("c", onnx.TensorProto.FLOAT, [None, 3])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    path = os.path.join(folder, "tiny.onnx")
    onnx.save(model, path)
    node = lambda name: {"node": name, "dtype": "float32", "shape": [None, 3]}
    return {"model_dir": path, "engine": 1, "device_id": -1, "log_level": 0,
            "graph": [{"input": [node("a"), node("b")], "output": [node("c")]}]}


def host_rounds(command, extra_env=None):
    # As a host runs: the library finds its libpython and its environment by itself.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_LIBRARY_PATH", "PYTHONPATH")}
    env.update(extra_env or {})
    done = subprocess.run(command, capture_output=True, text=True, env=env, timeout=900)
    lines = done.stdout.splitlines()
    if done.returncode != 0 or "status 0" not in lines:
        raise RuntimeError(done.stdout[-2000:] + done.stderr[-2000:])
    return [float(line.split()[1]) for line in lines if line.startswith("round ")]


def python_rounds(config):
    handle = orlith.sdk_new(config)
    a = np.array([[1, 2, 3]], np.float32)
    b = np.array([[4, 5, 6]], np.float32)
    process = orlith.sdk_process
    for _ in range(CALLS // 10):
        process(handle, 0, a, b)
    rounds = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        for _ in range(CALLS):
            process(handle, 0, a, b)
        rounds.append((time.perf_counter() - start) / CALLS * 1e9)
    orlith.sdk_delete(handle)
    return rounds


def main():
    folder = tempfile.mkdtemp(prefix="bench_hosts_")
    config = tiny_model(folder)
    config_path = os.path.join(folder, "config.txt")
    with open(config_path, "w") as f:
        f.write(repr(config))

    hosts = {}
    if shutil.which("cc") and shutil.which("pkg-config"):
        source = os.path.join(folder, "bench_host.c")
        with open(source, "w") as f:
            f.write(C_PROGRAM)
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(PREFIX, "lib", "pkgconfig"))
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "orlith"], env=env, check=True,
                               capture_output=True, text=True).stdout.split()
        program = os.path.join(folder, "bench_host")
        subprocess.run(["cc", "-O2", source, "-o", program, *flags], check=True)
        hosts["C sdk_process_cc"] = ([program, config_path, str(CALLS), str(ROUNDS)], {})

    if shutil.which("javac"):
        jar = os.path.join(PREFIX, "share", "java", "vexa.jar")
        source = os.path.join(folder, "BenchHost.java")
        with open(source, "w") as f:
            f.write(JAVA_PROGRAM)
        subprocess.run(["javac", "-cp", jar, "-d", folder, source], check=True)
        java = ["java", "-cp", jar + os.pathsep + folder, f"-Dorlith.library={orlith.__file__}",
                "BenchHost", config_path, str(CALLS), str(ROUNDS)]
        hosts["Java vexa.sdk_process_cc"] = (java, {})
        hosts["Java, from a pool thread"] = (java + ["pool"], {})
        # glibc's trimming setting, shown beside the default: the call path no longer makes glibc
        # trim, so it should change nothing.
        hosts["Java, MALLOC_TRIM_THRESHOLD_ set"] = (java, {"MALLOC_TRIM_THRESHOLD_": "100000000"})

    # Cycles run every host in turn, so that a shared machine's drifts hit all of them alike; each
    # host's figure is the median over the cycles of its best round, each ratio the median of the
    # per-cycle ratios.
    times = {"python sdk_process": []}
    ratios = {name: [] for name in hosts}
    for _ in range(CYCLES):
        python = min(python_rounds(config))
        times["python sdk_process"].append(python)
        for name, (command, extra_env) in hosts.items():
            best = min(host_rounds(command, extra_env))
            times.setdefault(name, []).append(best)
            ratios[name].append(best / python)

    print(f"per-call time, c = a + b over float32 [1, 3], best of {ROUNDS} rounds of {CALLS} calls, "
          f"median of {CYCLES} cycles")
    print(f"  {'python sdk_process':34s} {statistics.median(times['python sdk_process']) / 1000:8.2f} us"
          f"   1.00x the Python path")
    for name in hosts:
        print(f"  {name:34s} {statistics.median(times[name]) / 1000:8.2f} us   "
              f"{statistics.median(ratios[name]):5.2f}x the Python path")
    goals = {"C": 1.2, "Java": 1.10}
    for host, goal in goals.items():
        shown = [name for name in hosts if name.startswith(host) and "MALLOC" not in name]
        if not shown:
            continue
        worst = max(statistics.median(ratios[name]) for name in shown)
        print(f"goal {host} <= {goal:.2f}x (defaults): {'met' if worst <= goal else 'missed'} "
              f"(worst {worst:.2f}x)")
    shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
