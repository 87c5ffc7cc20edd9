"""Instructions per call of the three paths of bench_hosts.py (same model, same programs), counted
by valgrind's callgrind: a figure that a loaded machine does not move, to read beside that
benchmark's times. Each path runs twice, with N and with 2N calls, and the difference of the two
counts over the N extra calls is its figure, so that start-up and first-call costs drop out:
the Python path's is its calling thread's whole loop (the pool threads of ONNX Runtime are left
out), the hosts' is everything inside their native process entry points (for Java, the JIT-compiled
code of vexa.jar that reads the holder and copies small arrays is not counted). Needs valgrind; slow (minutes).
Usage: bench_hosts_instructions.py [N]"""
import os
import shutil
import subprocess
import sys
import tempfile

import orlith

import bench_hosts

HOST_ENV = {k: v for k, v in os.environ.items() if k not in ("LD_LIBRARY_PATH", "PYTHONPATH")}

PYTHON_LOOP = '''
import sys
import numpy as np
import orlith
handle = orlith.sdk_new(eval(open(sys.argv[1]).read()))
a = np.array([[1, 2, 3]], np.float32)
b = np.array([[4, 5, 6]], np.float32)
process = orlith.sdk_process
for _ in range(int(sys.argv[2]) * 11 // 10):
    process(handle, 0, a, b)
orlith.sdk_delete(handle)
'''


def counted(command, out, extra):
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", *extra,
                    *command], check=True, capture_output=True, env=HOST_ENV, timeout=3600)
    # With threads kept apart, the first file is the starting thread's.
    path = out + "-01" if os.path.exists(out + "-01") else out
    with open(path) as f:
        for line in f:
            if line.startswith("summary:"):
                return int(line.split()[1])
    raise RuntimeError(f"no summary in {path}")


def per_call(command_for, calls, out, extra):
    once = counted(command_for(calls), out + ".1", extra)
    twice = counted(command_for(2 * calls), out + ".2", extra)
    # Every program runs a tenth of its calls more, to warm up.
    return (twice - once) / (calls * 11 // 10)


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 3000
    if not shutil.which("valgrind"):
        print("valgrind not found: nothing counted")
        return 0
    folder = tempfile.mkdtemp(prefix="bench_hosts_instructions_")
    config = bench_hosts.tiny_model(folder)
    config_path = os.path.join(folder, "config.txt")
    with open(config_path, "w") as f:
        f.write(repr(config))
    loop = os.path.join(folder, "loop.py")
    with open(loop, "w") as f:
        f.write(PYTHON_LOOP)
    paths = {"python sdk_process": (
        lambda n: [sys.executable, loop, config_path, str(n)], ["--separate-threads=yes"])}

    if shutil.which("cc") and shutil.which("pkg-config"):
        source = os.path.join(folder, "bench_host.c")
        with open(source, "w") as f:
            f.write(bench_hosts.C_PROGRAM)
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(bench_hosts.PREFIX, "lib", "pkgconfig"))
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "orlith"], env=env, check=True,
                               capture_output=True, text=True).stdout.split()
        program = os.path.join(folder, "bench_host")
        subprocess.run(["cc", "-O2", source, "-o", program, *flags], check=True)
        paths["C sdk_process_cc"] = (lambda n: [program, config_path, str(n), "1"],
                                     ["--toggle-collect=sdk_process_cc"])

    if shutil.which("javac"):
        jar = os.path.join(bench_hosts.PREFIX, "share", "java", "vexa.jar")
        source = os.path.join(folder, "BenchHost.java")
        with open(source, "w") as f:
            f.write(bench_hosts.JAVA_PROGRAM)
        subprocess.run(["javac", "-cp", jar, "-d", folder, source], check=True)
        java = ["java", "-cp", jar + os.pathsep + folder, f"-Dorlith.library={orlith.__file__}",
                "BenchHost", config_path]
        # The JIT writes code that valgrind must see change.
        extra = ["--toggle-collect=Java_vexa_vexa_process_1staged",
                 "--toggle-collect=Java_vexa_vexa_process_1holder", "--smc-check=all-non-file"]
        paths["Java vexa.sdk_process_cc"] = (lambda n: java + [str(n), "1"], extra)
        paths["Java, from a pool thread"] = (lambda n: java + [str(n), "1", "pool"], extra)

    print(f"instructions per call, c = a + b over float32 [1, 3], {calls} calls against {2 * calls}")
    python = None
    for index, (name, (command_for, extra)) in enumerate(paths.items()):
        count = per_call(command_for, calls, os.path.join(folder, f"path{index}"), extra)
        python = python or count
        print(f"  {name:34s} {count:9.0f}   {count / python:5.3f}x the Python path", flush=True)
    shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
