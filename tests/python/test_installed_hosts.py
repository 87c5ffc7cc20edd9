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

import pytest

import orlith
from support import host_environment, onnx_config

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


@pytest.fixture
def add_config(tmp_path, add_model):
    """The configuration text also prints the embedded interpreter's environment."""
    config = onnx_config(add_model, [
        ([("a", "float32", [None, 3]), ("b", "float32", [None, 3])], [("c", "float32", [None, 3])])])
    path = tmp_path / "config.txt"
    path.write_text(f"print('embedded in', __import__('sys').prefix) or {config!r}")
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
