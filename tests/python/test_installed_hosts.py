"""A C program and a Java program built against the installed package, with the flags and paths
that the hosts' documentation gives: header, pkg-config file and CMake package under the
environment's prefix, vexa.jar in <prefix>/share/java, the library in site-packages. They run
with nothing set in the environment: the library finds its interpreter and the environment it is
installed in by itself."""
import os
import platform
import re
import shutil
import subprocess
import sys
import sysconfig

import numpy as np
import pytest

import orlith
from support import (ADD_STAGES, SOURCE, host_environment, minilm_config, minilm_inputs,
                     minilm_model, onnx_config, onnxruntime_outputs)

PREFIX = sysconfig.get_path("data")
SITE = sysconfig.get_path("platlib")

C_PROGRAM = r'''
#include <stdio.h>
#include <stdlib.h>
#include "orlith.h"

int main(int argc, char** argv) {
    FILE* file = fopen(argv[1], "rb");
    static char config[65536];
    size_t n = fread(config, 1, sizeof config - 1, file);
    config[n] = 0;
    fclose(file);
    int32_t started = sdk_init_cc();
    printf("init %d\n", started);
    if (started != 0) return 1;
    int64_t handle = sdk_new_cc(config);
    if (handle <= 0) return 2;
    float a[6] = {1, 2, 3, 4, 5, 6}, b[6] = {10, 20, 30, 40, 50, 60}, c[6] = {0};
    void* inputs[2] = {a, b};
    void* outputs[1] = {c};
    int32_t status = sdk_process_cc(handle, 0, 2, inputs, outputs);
    printf("status %d:", status);
    for (int i = 0; i < 6; ++i) printf(" %g", c[i]);
    printf("\n");
    sdk_delete_cc(handle);
    return sdk_uninit_cc();
}
'''

JAVA_PROGRAM = r'''
import java.nio.file.Files;
import java.nio.file.Paths;

public class Installed {
    public static class Holder {
        public float[] a = {1, 2, 3, 4, 5, 6};
        public float[] b = {10, 20, 30, 40, 50, 60};
        public float[] c = new float[6];
    }

    public static void main(String[] args) throws Exception {
        int started = vexa.vexa.sdk_init_cc();
        System.out.println("init " + started);
        if (started != 0) System.exit(1);
        long handle = vexa.vexa.sdk_new_cc(new String(Files.readAllBytes(Paths.get(args[0])), "UTF-8"));
        Holder h = new Holder();
        int status = vexa.vexa.sdk_process_cc(handle, 0, 2, h);
        StringBuilder line = new StringBuilder("status " + status + ":");
        for (float v : h.c) line.append(" ").append(v);
        System.out.println(line);
        vexa.vexa.sdk_delete_cc(handle);
        System.exit(vexa.vexa.sdk_uninit_cc());
    }
}
'''


THREADED_PROGRAM = r'''
#include <Python.h>
#include <pthread.h>
#include <stdio.h>
#include "orlith.h"

#define CALLS 200
static char config[65536];

/* A calling thread as the header describes it: its thread state made once, the interpreter lock
   taken around each call. */
static void* calls(void* result) {
    PyGILState_STATE first = PyGILState_Ensure();
    int64_t handle = sdk_new_cc(config);
    PyThreadState* state = PyEval_SaveThread();
    float a[3] = {1, 2, 3}, b[3], c[3];
    void* inputs[2] = {a, b};
    void* outputs[1] = {c};
    long wrong = handle <= 0;
    for (int i = 0; i < CALLS && !wrong; ++i) {
        for (int k = 0; k < 3; ++k) b[k] = (float)(i * 10 + k);
        PyEval_RestoreThread(state);
        int32_t status = sdk_process_cc(handle, 0, 1, inputs, outputs);
        state = PyEval_SaveThread();
        for (int k = 0; k < 3; ++k) wrong += status != 0 || c[k] != a[k] + b[k];
    }
    PyEval_RestoreThread(state);
    sdk_delete_cc(handle);
    PyGILState_Release(first);
    *(long*)result = wrong;
    return NULL;
}

int main(int argc, char** argv) {
    FILE* file = fopen(argv[1], "rb");
    config[fread(config, 1, sizeof config - 1, file)] = 0;
    fclose(file);
    if (sdk_init_cc() != 0) return 1;
    PyThreadState* main_state = PyEval_SaveThread();
    pthread_t threads[2];
    long wrong[2] = {0, 0};
    for (int t = 0; t < 2; ++t) pthread_create(&threads[t], NULL, calls, &wrong[t]);
    for (int t = 0; t < 2; ++t) pthread_join(threads[t], NULL);
    PyEval_RestoreThread(main_state);
    printf("wrong results: %ld %ld\n", wrong[0], wrong[1]);
    return sdk_uninit_cc();
}
'''


CMAKE_PROJECT = r'''
cmake_minimum_required(VERSION 3.18)
project(installed_host C)
find_package(orlith 1.0 CONFIG REQUIRED)
add_executable(prog prog.c)
target_link_libraries(prog PRIVATE orlith::orlith)
file(WRITE ${CMAKE_BINARY_DIR}/found.txt "${orlith_VERSION};${orlith_LIBRARY};${orlith_INCLUDE_DIR}")
'''


CXX_PROJECT = r'''
cmake_minimum_required(VERSION 3.18)
project(installed_cxx_host CXX)
find_package(orlith 1.0 CONFIG REQUIRED)
add_executable(cxx_host cxx_host.cpp)
target_compile_features(cxx_host PRIVATE cxx_std_17)
target_compile_options(cxx_host PRIVATE -Wall -Wextra -Werror)
target_link_libraries(cxx_host PRIVATE orlith::orlith)
'''

CXX_HOST = SOURCE / "tests" / "native" / "cxx_host" / "cxx_host.cpp"


@pytest.fixture
def add_config(tmp_path, add_model):
    """The configuration text also prints the embedded interpreter's environment, as one text:
    threads that read it at once may interleave separate writes."""
    config = onnx_config(add_model, [
        ([("a", "float32", [None, 3]), ("b", "float32", [None, 3])], [("c", "float32", [None, 3])])])
    path = tmp_path / "config.txt"
    path.write_text(f"print('embedded in ' + __import__('sys').prefix) or {config!r}")
    return str(path)


def assert_ran(done, expected):
    assert done.returncode == 0, done.stdout + done.stderr
    assert f"embedded in {sys.prefix}" in done.stdout
    assert expected in done.stdout


@pytest.fixture(scope="module")
def c_program(tmp_path_factory):
    """The C program, built with the installed pkg-config file."""
    folder = tmp_path_factory.mktemp("c_program")
    source = folder / "prog.c"
    source.write_text(C_PROGRAM)
    env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(PREFIX, "lib", "pkgconfig"))
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "orlith"], env=env, check=True,
                           capture_output=True, text=True).stdout.split()
    subprocess.run(["cc", str(source), "-o", str(folder / "prog"), *flags], check=True)
    return [str(folder / "prog")]


@pytest.fixture(scope="module")
def java_program(tmp_path_factory):
    """The Java program, compiled against the installed jar, run with -Dorlith.library."""
    folder = tmp_path_factory.mktemp("java_program")
    jar = os.path.join(PREFIX, "share", "java", "vexa.jar")
    (folder / "Installed.java").write_text(JAVA_PROGRAM)
    subprocess.run(["javac", "-cp", jar, "-d", str(folder), str(folder / "Installed.java")],
                   check=True)
    return ["java", "-cp", jar + os.pathsep + str(folder), f"-Dorlith.library={orlith.__file__}",
            "Installed"]


needs_cc = pytest.mark.skipif(not shutil.which("cc") or not shutil.which("pkg-config"),
                              reason="no cc")
needs_jdk = pytest.mark.skipif(not shutil.which("javac"), reason="no JDK")


def test_installed_library_is_the_module():
    assert os.path.dirname(orlith.__file__) == SITE
    assert os.path.isfile(os.path.join(PREFIX, "include", "orlith.h"))


@needs_cc
def test_c_program_with_pkg_config(c_program, add_config):
    done = subprocess.run(c_program + [add_config], env=host_environment(),
                          capture_output=True, text=True, timeout=300)
    assert_ran(done, "status 0: 11 22 33 44 55 66")


@needs_cc
def test_c_program_calling_from_threads_of_its_own(tmp_path, add_config):
    """Two threads of a C program, each with its engine, hand the interpreter lock over around
    every call as the header describes; every result is right."""
    source = tmp_path / "threaded.c"
    source.write_text(THREADED_PROGRAM)
    env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(PREFIX, "lib", "pkgconfig"))
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "orlith"], env=env, check=True,
                           capture_output=True, text=True).stdout.split()
    libdir = sysconfig.get_config_var("LIBDIR")
    python = [f"-I{sysconfig.get_path('include')}", f"-L{libdir}", f"-Wl,-rpath,{libdir}",
              f"-lpython{sysconfig.get_config_var('LDVERSION')}"]
    subprocess.run(["cc", str(source), "-o", str(tmp_path / "threaded"), *flags, *python,
                    "-pthread"], check=True)
    done = subprocess.run([str(tmp_path / "threaded"), add_config], env=host_environment(),
                          capture_output=True, text=True, timeout=300)
    assert_ran(done, "wrong results: 0 0")


@pytest.mark.skipif(not shutil.which("cmake") or not shutil.which("cc"), reason="no cmake")
def test_c_program_with_the_cmake_package(tmp_path, add_config):
    """find_package(orlith) from the environment's prefix, as a CMake project finds any package
    installed there."""
    project = tmp_path / "project"
    project.mkdir()
    (project / "CMakeLists.txt").write_text(CMAKE_PROJECT)
    (project / "prog.c").write_text(C_PROGRAM)
    build = tmp_path / "build"
    subprocess.run(["cmake", "-S", str(project), "-B", str(build), f"-DCMAKE_PREFIX_PATH={PREFIX}"],
                   check=True, capture_output=True)
    subprocess.run(["cmake", "--build", str(build)], check=True, capture_output=True)
    version, library, include = (build / "found.txt").read_text().split(";")
    assert (version, library, include) == (orlith.__version__, orlith.__file__,
                                           os.path.join(PREFIX, "include"))
    done = subprocess.run([str(build / "prog"), add_config], env=host_environment(),
                          capture_output=True, text=True, timeout=300)
    assert_ran(done, "status 0: 11 22 33 44 55 66")


needs_cxx = pytest.mark.skipif(not shutil.which("cmake") or not shutil.which("c++"),
                               reason="no cmake or c++")


@pytest.fixture(scope="module")
def cxx_program(tmp_path_factory):
    """tests/native/cxx_host, a C++ program over orlith.hpp, built with the installed CMake
    package, warnings as errors."""
    folder = tmp_path_factory.mktemp("cxx_program")
    (folder / "CMakeLists.txt").write_text(CXX_PROJECT)
    shutil.copy(CXX_HOST, folder / "cxx_host.cpp")
    build = folder / "build"
    for step in (["cmake", "-S", str(folder), "-B", str(build), f"-DCMAKE_PREFIX_PATH={PREFIX}"],
                 ["cmake", "--build", str(build)]):
        done = subprocess.run(step, capture_output=True, text=True)
        assert done.returncode == 0, done.stdout + done.stderr
    return str(build / "cxx_host")


def run_cxx(program, *args):
    done = subprocess.run([program, *map(str, args)], env=host_environment(), capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout.splitlines()


def config_file(folder, config):
    path = folder / "config.txt"
    path.write_text(repr(config))
    return path


def cxx_inputs(folder, feeds):
    """NAME:DTYPE:DIMS:FILE words of the C++ host for arrays by name."""
    codes = {np.dtype(np.float32): 11, np.dtype(np.int64): 9}
    words = []
    for name, array in feeds.items():
        path = folder / f"{name}.in"
        path.write_bytes(np.ascontiguousarray(array).tobytes())
        words.append(f"{name}:{codes[array.dtype]}:{'x'.join(map(str, array.shape))}:{path}")
    return words


def cxx_outputs(lines, folder, dtype):
    """The outputs a run printed, read back as arrays by name."""
    outputs = {}
    for line in lines:
        if line.startswith("output "):
            _, name, _, dims, size = line.split()
            data = (folder / f"{name}.bin").read_bytes()
            assert len(data) == int(size)
            outputs[name] = np.frombuffer(data, dtype).reshape([int(d) for d in dims.split("x")])
    return outputs


@needs_cxx
@pytest.mark.parametrize("form", ["named", "positional"])
def test_cxx_program_runs_by_name_and_by_position(tmp_path, cxx_program, add_model, form):
    config = config_file(tmp_path, onnx_config(add_model, ADD_STAGES, log_level=4))
    a = np.arange(6, dtype=np.float32).reshape(2, 3)
    b = np.full((2, 3), 10, np.float32)
    feeds = {"b": b, "a": a} if form == "named" else {"a": a, "b": b}
    lines = run_cxx(cxx_program, "run", config, 0, form, tmp_path, *cxx_inputs(tmp_path, feeds))
    assert "output c 11 2x3 24" in lines
    np.testing.assert_array_equal(cxx_outputs(lines, tmp_path, np.float32)["c"], a + b)
    described = run_cxx(cxx_program, "describe", config)
    assert [line for line in described if line.startswith(("stages", "node"))] == [
        "stages 1", "node 0 in a 11 shaped -1x3", "node 0 in b 11 shaped -1x3",
        "node 0 out c 11 shaped -1x3"]


@needs_cxx
def test_cxx_program_errors_carry_the_reason(tmp_path, cxx_program, add_model):
    config = config_file(tmp_path, onnx_config(add_model, ADD_STAGES, log_level=-1))
    lines = [line for line in run_cxx(cxx_program, "errors", config)
             if line.startswith(("error ", "good ", "kept "))]
    expected = [
        "error missing -1 [stage 0 misses its inputs 'b'; its inputs are 'a', 'b']",
        "error unknown -1 [stage 0 has no inputs named 'q'; its inputs are 'a', 'b']",
        "error type -5 [sdk_process_tensors_alloc_cc input 0 (a) is given as type 12 , the node's "
        "type is 11 (float32)]",
        None,  # the framework's refusal of a wrong shape: its reason, whatever the framework says
        "error stage -1 [bad stage 5 , the engine has 1 stages]",
        "error count -1 [stage 0 takes 2 inputs, 1 given]",
        "error nodes -1 [bad stage -1 , the engine has 1 stages]",
        "error config -1 [sdk_new_cc SyntaxError: invalid syntax (<string>, line 1)]",
        "error model -1 [readfile /nonexistent/model.onnx failed]",
        "error element -1 [the tensor holds elements of type 11, not of type 12]",
        "good 1x3 11 22 33",
        "error moved -1 [the engine was moved from]",
        "kept 33 owns 1 engine 1",
    ]
    assert len(lines) == len(expected), lines
    for line, want in zip(lines, expected):
        if want is None:
            assert re.fullmatch(r"error bytes -1 \[.+\]", line), line
        else:
            assert line == want


@needs_cxx
def test_cxx_header_with_pkg_config(tmp_path, add_model):
    env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(PREFIX, "lib", "pkgconfig"))
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "orlith"], env=env, check=True,
                           capture_output=True, text=True).stdout.split()
    program = tmp_path / "cxx_host"
    subprocess.run(["c++", "-std=c++17", "-Wall", "-Wextra", "-Werror", str(CXX_HOST), "-o",
                    str(program), *flags], check=True)
    config = config_file(tmp_path, onnx_config(add_model, ADD_STAGES, log_level=4))
    assert "stages 1" in run_cxx(str(program), "describe", config)


@needs_cxx
def test_cxx_program_on_pretrained_minilm(tmp_path, cxx_program):
    """By name in another order than the model's, and by position: both equal the module's
    sdk_process on the same engine kind, and onnxruntime."""
    path = minilm_model()
    config = config_file(tmp_path, minilm_config(path, log_level=4))
    feeds = minilm_inputs(batch=2, sequence=11)
    results = {}
    for form, given in [("named", dict(reversed(list(feeds.items())))), ("positional", feeds)]:
        folder = tmp_path / form
        folder.mkdir()
        lines = run_cxx(cxx_program, "run", config, 0, form, folder, *cxx_inputs(folder, given))
        results[form] = cxx_outputs(lines, folder, np.float32)["last_hidden_state"]
    handle = orlith.sdk_new(minilm_config(path, log_level=4))
    try:
        status, old = orlith.sdk_process(handle, 0, *feeds.values())
    finally:
        orlith.sdk_delete(handle)
    assert status == 0
    np.testing.assert_array_equal(results["named"], results["positional"])
    np.testing.assert_array_equal(results["named"], old[0])
    expected, = onnxruntime_outputs(path, feeds)
    np.testing.assert_allclose(results["named"], expected, rtol=1e-5, atol=1e-5)


@needs_jdk
def test_java_program_with_the_jar(java_program, add_config):
    done = subprocess.run(java_program + [add_config], env=host_environment(),
                          capture_output=True, text=True, timeout=300)
    assert_ran(done, "status 0: 11.0 22.0 33.0 44.0 55.0 66.0")


def other_libpython_folder():
    """The system's folder when it holds another libpython of the name ours has, else None."""
    folder = "/usr/lib/" + (sysconfig.get_config_var("MULTIARCH") or "x86_64-linux-gnu")
    ours = os.path.join(sysconfig.get_config_var("LIBDIR"), sysconfig.get_config_var("INSTSONAME"))
    theirs = os.path.join(folder, sysconfig.get_config_var("INSTSONAME"))
    if os.path.exists(theirs) and not os.path.samefile(theirs, ours):
        return folder
    return None


@pytest.mark.skipif(other_libpython_folder() is None, reason="no other libpython of our version")
@pytest.mark.parametrize("program", [pytest.param("c_program", marks=needs_cc),
                                     pytest.param("java_program", marks=needs_jdk)])
def test_another_libpython_first_on_the_path_is_refused_at_start(request, program, add_config):
    """LD_LIBRARY_PATH puts the system's libpython of the same version before ours: the start
    refuses with one Error line naming both interpreters, before anything runs in the wrong one."""
    folder = other_libpython_folder()
    done = subprocess.run(request.getfixturevalue(program) + [add_config],
                          env=host_environment({"LD_LIBRARY_PATH": folder}),
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 1, done.stdout + done.stderr
    assert "init -1" in done.stdout
    errors = [line for line in done.stdout.splitlines() if line.startswith("VEXA Error:")]
    assert len(errors) == 1, done.stdout
    expected = (rf"built for Python {re.escape(platform.python_version())} in "
                rf"{re.escape(sys.base_prefix)} \(.*\), but the process has loaded Python "
                rf"3\.\d+\.\d+\S* in /usr \({re.escape(folder)}/.*\): take that folder out of "
                "LD_LIBRARY_PATH")
    assert re.search(expected, errors[0]), errors[0]
    assert "embedded in" not in done.stdout
