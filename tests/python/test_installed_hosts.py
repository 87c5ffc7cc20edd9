"""A C program and a Java program built against the installed package, with the flags and paths
that the hosts' documentation gives: header, pkg-config file and CMake package under the
environment's prefix, vexa.jar in <prefix>/share/java, the library in site-packages."""
import os
import shutil
import subprocess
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
    if (sdk_init_cc() != 0) return 1;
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
        vexa.vexa.sdk_init_cc();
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
    config = onnx_config(add_model, [
        ([("a", "float32", [None, 3]), ("b", "float32", [None, 3])], [("c", "float32", [None, 3])])])
    path = tmp_path / "config.txt"
    path.write_text(repr(config))
    return str(path)


def test_installed_library_is_the_module():
    assert os.path.dirname(orlith.__file__) == SITE
    assert os.path.isfile(os.path.join(PREFIX, "include", "orlith.h"))


@pytest.mark.skipif(not shutil.which("cc") or not shutil.which("pkg-config"), reason="no cc")
def test_c_program_with_pkg_config(tmp_path, add_config):
    source = tmp_path / "prog.c"
    source.write_text(C_PROGRAM)
    env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(PREFIX, "lib", "pkgconfig"))
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "orlith"], env=env, check=True,
                           capture_output=True, text=True).stdout.split()
    subprocess.run(["cc", str(source), "-o", str(tmp_path / "prog"), *flags], check=True)
    done = subprocess.run([str(tmp_path / "prog"), add_config], env=host_environment(),
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "status 0: 11 22 33 44 55 66" in done.stdout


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
    assert done.returncode == 0, done.stdout + done.stderr
    assert "status 0: 11 22 33 44 55 66" in done.stdout


@pytest.mark.skipif(not shutil.which("javac"), reason="no JDK")
def test_java_program_with_the_jar(tmp_path, add_config):
    jar = os.path.join(PREFIX, "share", "java", "vexa.jar")
    (tmp_path / "Installed.java").write_text(JAVA_PROGRAM)
    subprocess.run(["javac", "-cp", jar, "-d", str(tmp_path), str(tmp_path / "Installed.java")],
                   check=True)
    done = subprocess.run(["java", "-cp", jar + os.pathsep + str(tmp_path),
                           f"-Dorlith.library={orlith.__file__}", "Installed", add_config],
                          env=host_environment(), capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "status 0: 11.0 22.0 33.0 44.0 55.0 66.0" in done.stdout
