"""Per-call time of sdk_process_cc from a C program and of vexa.sdk_process_cc and vexa.Engine.run
(with a map) from a Java program, against the Python path (orlith.sdk_process), on one tiny ONNX
model (c = a + b over float32 [1, 3]), all measured in this run. Goals: C at most 1.2 times the
Python path, Java at most 1.10 times. Beside them, Engine.run on a direct buffer of 4 MiB
(y = x over float32 [1, 1048576]) against sdk_process_tensors_cc on the same sizes from C;
goal: at most 1.02 times. The hosts run with nothing set in their environment, as a user's
would."""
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
CYCLES = 5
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
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.Map;
import vexa.Engine;
import vexa.Tensor;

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

    /** Engine.run with a map on the tiny model, results closed as a careful caller does. */
    static void engineRounds(String config, int calls, int rounds) {
        try (Engine engine = new Engine(config)) {
            Map<String, Tensor> inputs = Map.of("a", new Tensor(new float[] {1, 2, 3}, 1, 3),
                                                "b", new Tensor(new float[] {4, 5, 6}, 1, 3));
            for (int i = 0; i < calls / 10; i++) engine.run(0, inputs).get("c").close();
            for (int r = 0; r < rounds; r++) {
                long start = System.nanoTime();
                for (int i = 0; i < calls; i++) engine.run(0, inputs).get("c").close();
                System.out.printf("round %.1f%n", (System.nanoTime() - start) / (double) calls);
            }
        }
    }

    /** Engine.run by position on one direct buffer of x's float32 [1, elements]. */
    static void directRounds(String config, int calls, int rounds, int elements) {
        ByteBuffer x = ByteBuffer.allocateDirect(4 * elements).order(ByteOrder.nativeOrder());
        for (int i = 0; i < elements; i++) x.putFloat(4 * i, i * 0.5f);
        Tensor input = new Tensor(x, Tensor.FLOAT, 1, elements);
        try (Engine engine = new Engine(config)) {
            for (int i = 0; i < calls / 10 + 1; i++) engine.run(0, input)[0].close();
            for (int r = 0; r < rounds; r++) {
                long start = System.nanoTime();
                for (int i = 0; i < calls; i++) engine.run(0, input)[0].close();
                System.out.printf("round %.1f%n", (System.nanoTime() - start) / (double) calls);
            }
        }
    }

    public static void main(String[] args) throws Exception {
        int calls = Integer.parseInt(args[1]), rounds = Integer.parseInt(args[2]);
        String mode = args.length > 3 ? args[3] : "holder";
        if (mode.equals("engine") || mode.equals("direct")) {
            String config = new String(Files.readAllBytes(Paths.get(args[0])), "UTF-8");
            if (mode.equals("engine")) {
                engineRounds(config, calls, rounds);
            } else {
                directRounds(config, calls, rounds, Integer.parseInt(args[4]));
            }
            System.out.println("status 0");
            System.exit(0);
        }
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


# The same call from C as the Java direct-buffer call: the input and the output's room are the
# program's own, given once.
C_TENSORS_PROGRAM = r'''
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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
    long calls = atol(argv[2]), rounds = atol(argv[3]), elements = atol(argv[4]);
    sdk_init_cc();
    int64_t handle = sdk_new_cc(config);
    float* x = malloc(4 * elements);
    float* y = malloc(4 * elements);
    for (long i = 0; i < elements; ++i) x[i] = i * 0.5f;
    orlith_tensor input, output;
    memset(&input, 0, sizeof input);
    memset(&output, 0, sizeof output);
    input.data = x;
    input.bytes = 4 * elements;
    input.rank = 2;
    input.shape[0] = 1;
    input.shape[1] = elements;
    output.data = y;
    output.bytes = 4 * elements;
    int32_t status = 0;
    for (long i = 0; i < calls / 10 + 1; ++i) status |= sdk_process_tensors_cc(handle, 0, &input, 1, &output, 1);
    for (long r = 0; r < rounds; ++r) {
        double start = now();
        for (long i = 0; i < calls; ++i) status |= sdk_process_tensors_cc(handle, 0, &input, 1, &output, 1);
        printf("round %.1f\n", (now() - start) / calls * 1e9);
    }
    printf("status %d\n", status);
    sdk_delete_cc(handle);
    return sdk_uninit_cc();
}
'''

BIG_ELEMENTS = 1 << 20  # 4 MiB of float32
BIG_CALLS = 150
# A call of 4 MiB moves with the machine's memory traffic: more cycles, each host first in turn.
BIG_CYCLES = 9


def big_model(folder):
    """y = x over float32 [1, BIG_ELEMENTS]: a copy on one thread, so that the figure is the
    host's and not how ONNX Runtime's thread pool fares on a busy machine."""
    info = helper.make_tensor_value_info
    graph = helper.make_graph([helper.make_node("Identity", ["x"], ["y"])], "big",
                              [info("x", onnx.TensorProto.FLOAT, [1, None])],
                              [info("y", onnx.TensorProto.FLOAT, [1, None])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    path = os.path.join(folder, "big.onnx")
    onnx.save(model, path)
    node = lambda name: {"node": name, "dtype": "float32", "shape": [1, None]}
    return {"model_dir": path, "engine": 1, "device_id": -1, "log_level": 0,
            "graph": [{"input": [node("x")], "output": [node("y")]}]}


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


def python_engine_rounds(config):
    """orlith_tools.Engine.run with a dict: the Python counterpart of Java's Engine.run."""
    from orlith_tools import Engine
    feeds = {"a": np.array([[1, 2, 3]], np.float32), "b": np.array([[4, 5, 6]], np.float32)}
    with Engine(config) as engine:
        for _ in range(CALLS // 10):
            engine.run(feeds)
        rounds = []
        for _ in range(ROUNDS):
            start = time.perf_counter()
            for _ in range(CALLS):
                engine.run(feeds)
            rounds.append((time.perf_counter() - start) / CALLS * 1e9)
    return rounds


def main():
    folder = tempfile.mkdtemp(prefix="bench_hosts_")
    config = tiny_model(folder)
    config_path = os.path.join(folder, "config.txt")
    with open(config_path, "w") as f:
        f.write(repr(config))

    hosts = {}
    flags = []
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
        hosts["Java Engine.run, a map"] = (java + ["engine"], {})
        # glibc's trimming setting, shown beside the default: the call path no longer makes glibc
        # trim, so it should change nothing.
        hosts["Java, MALLOC_TRIM_THRESHOLD_ set"] = (java, {"MALLOC_TRIM_THRESHOLD_": "100000000"})

    # Cycles run every host in turn, so that a shared machine's drifts hit all of them alike; each
    # host's figure is the median over the cycles of its best round, each ratio the median of the
    # per-cycle ratios.
    times = {"python sdk_process": [], "python Engine.run, a dict": []}
    ratios = {name: [] for name in hosts}
    map_ratios = []
    for _ in range(CYCLES):
        python = min(python_rounds(config))
        times["python sdk_process"].append(python)
        python_engine = min(python_engine_rounds(config))
        times["python Engine.run, a dict"].append(python_engine)
        for name, (command, extra_env) in hosts.items():
            best = min(host_rounds(command, extra_env))
            times.setdefault(name, []).append(best)
            ratios[name].append(best / python)
            if name == "Java Engine.run, a map":
                map_ratios.append(best / python_engine)

    print(f"per-call time, c = a + b over float32 [1, 3], best of {ROUNDS} rounds of {CALLS} calls, "
          f"median of {CYCLES} cycles")
    print(f"  {'python sdk_process':34s} {statistics.median(times['python sdk_process']) / 1000:8.2f} us"
          f"   1.00x the Python path")
    for name in hosts:
        print(f"  {name:34s} {statistics.median(times[name]) / 1000:8.2f} us   "
              f"{statistics.median(ratios[name]):5.2f}x the Python path")
    print(f"  {'python Engine.run, a dict':34s} "
          f"{statistics.median(times['python Engine.run, a dict']) / 1000:8.2f} us")
    if map_ratios:
        print(f"  Java Engine.run with a map: {statistics.median(map_ratios):.2f}x Python's "
              f"Engine.run with a dict")
    goals = {"C": 1.2, "Java": 1.10}
    for host, goal in goals.items():
        shown = [name for name in hosts if name.startswith(host) and "MALLOC" not in name]
        if not shown:
            continue
        worst = max(statistics.median(ratios[name]) for name in shown)
        print(f"goal {host} <= {goal:.2f}x (defaults): {'met' if worst <= goal else 'missed'} "
              f"(worst {worst:.2f}x)")
    if shutil.which("javac") and "C sdk_process_cc" in hosts:
        direct_buffer_rounds(folder, hosts["Java vexa.sdk_process_cc"][0][:-3], flags)
    shutil.rmtree(folder, ignore_errors=True)


def direct_buffer_rounds(folder, java, flags):
    """Engine.run on a direct buffer of 4 MiB against sdk_process_tensors_cc from C."""
    config_path = os.path.join(folder, "big_config.txt")
    with open(config_path, "w") as f:
        f.write(repr(big_model(folder)))
    source = os.path.join(folder, "bench_tensors.c")
    with open(source, "w") as f:
        f.write(C_TENSORS_PROGRAM)
    program = os.path.join(folder, "bench_tensors")
    subprocess.run(["cc", "-O2", source, "-o", program, *flags], check=True)
    sizes = [str(BIG_CALLS), str(ROUNDS), str(BIG_ELEMENTS)]
    c_command = [program, config_path, *sizes]
    java_command = java + [config_path, str(BIG_CALLS), str(ROUNDS), "direct", str(BIG_ELEMENTS)]
    c_times, java_times, ratios = [], [], []
    for cycle in range(BIG_CYCLES):
        if cycle % 2:
            java_best = min(host_rounds(java_command))
            c_best = min(host_rounds(c_command))
        else:
            c_best = min(host_rounds(c_command))
            java_best = min(host_rounds(java_command))
        c_times.append(c_best)
        java_times.append(java_best)
        ratios.append(java_best / c_best)
    ratio = statistics.median(ratios)
    print(f"per-call time, y = x over float32 [1, {BIG_ELEMENTS}] (4 MiB), best of {ROUNDS} "
          f"rounds of {BIG_CALLS} calls, median of {BIG_CYCLES} cycles")
    print(f"  {'C sdk_process_tensors_cc':34s} {statistics.median(c_times) / 1000:8.2f} us   1.00x C")
    print(f"  {'Java Engine.run, direct buffer':34s} {statistics.median(java_times) / 1000:8.2f} us   "
          f"{ratio:5.2f}x C")
    print(f"goal Java direct buffer <= 1.02x C: {'met' if ratio <= 1.02 else 'missed'} "
          f"({ratio:.3f}x)")


if __name__ == "__main__":
    sys.exit(main())
