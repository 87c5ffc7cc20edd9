"""What the package carries wherever it goes: one version, the exported symbols, the run path to
its own libpython alone, the build's options for machines that lack a piece, and a wheel that works in
an environment of its own."""
import importlib.metadata
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import zipfile
from pathlib import Path

import pytest

import orlith
from support import SOURCE, installed_package_dir, project_version, pyproject

PREFIX = sysconfig.get_path("data")

needs_cmake = pytest.mark.skipif(not shutil.which("cmake"), reason="no cmake")


def dynamic_section(path):
    return subprocess.run(["readelf", "-d", str(path)], check=True, capture_output=True,
                          text=True).stdout


def installed_libraries():
    """The module and the plug-in libraries that pip installed."""
    libraries = [Path(orlith.__file__)]
    for package in ("zorrin", "vexa"):
        folder = Path(installed_package_dir(package))
        libraries += sorted(p for p in folder.iterdir() if p.suffix in (".so", ".dll"))
    return libraries


def test_one_version_everywhere():
    version = project_version()
    pom = (SOURCE / "java" / "pom.xml").read_text()
    pc = (Path(PREFIX) / "lib" / "pkgconfig" / "orlith.pc").read_text()
    assert orlith.__version__ == version
    assert importlib.metadata.version("orlith") == version
    assert re.search(r"<artifactId>vexa</artifactId>\s*(<!--.*?-->\s*)?<version>([^<]+)</version>",
                     pom, re.S).group(2) == version
    assert f"\nVersion: {version}\n" in pc


def setup_script_pins():
    """PIP_PACKAGES of scripts/setup.sh, as bash reads the array."""
    script = (SOURCE / "scripts" / "setup.sh").read_text()
    array = re.search(r"^PIP_PACKAGES=\(.*?\)$", script, re.M | re.S).group(0)
    return subprocess.run(["bash", "-c", array + '\nprintf "%s\\n" "${PIP_PACKAGES[@]}"'],
                          check=True, capture_output=True, text=True).stdout.splitlines()


def test_test_and_dev_extras_are_the_setup_script_pins():
    extras = pyproject()["project"]["optional-dependencies"]
    assert "orlith[test]" in extras["dev"]
    build_tools = [pin for pin in extras["dev"] if pin != "orlith[test]"]
    assert sorted(extras["test"] + build_tools) == sorted(setup_script_pins())
    # dev adds to the suite what the build needs, no more.
    build_requires = pyproject()["build-system"]["requires"]
    assert ({re.split(r"[=<>\[]", pin)[0] for pin in build_tools}
            == {re.split(r"[=<>\[]", pin)[0] for pin in build_requires})


def run_paths(section):
    """The RPATH and RUNPATH entries of a readelf -d listing, by tag."""
    return dict(re.findall(r"\((RPATH|RUNPATH)\)\s+Library r\w*path: \[(.*)\]", section))


def expected_run_paths():
    """The module's: a RUNPATH to this interpreter's libpython folder, unless that is a folder
    the loader searches anyway."""
    libdir = os.path.realpath(sysconfig.get_config_var("LIBDIR"))
    system = ("/lib", "/usr/lib", "/lib64", "/usr/lib64")
    if libdir in system or os.path.dirname(libdir) in system:  # /usr/lib/x86_64-linux-gnu
        return {}
    return {"RUNPATH": libdir}


@pytest.mark.skipif(not shutil.which("readelf"), reason="no binutils")
def test_installed_libraries_find_libpython_by_their_run_path():
    """C and Java hosts load the module directly; it finds its libpython by its own run path
    (LD_LIBRARY_PATH still first). The plug-ins are loaded into a process that has it already."""
    libraries = installed_libraries()
    assert len(libraries) >= 3
    assert "libpython" in dynamic_section(libraries[0])
    assert run_paths(dynamic_section(libraries[0])) == expected_run_paths()
    for library in libraries[1:]:
        assert run_paths(dynamic_section(library)) == {}, library


@pytest.mark.skipif(not shutil.which("nm"), reason="no binutils")
def test_exports_are_the_module_init_the_c_functions_and_the_jni_methods():
    listed = subprocess.run(["nm", "-D", "--defined-only", orlith.__file__], check=True,
                            capture_output=True, text=True).stdout
    names = {line.split()[-1] for line in listed.splitlines() if line.strip()}
    allowed = re.compile(r"PyInit_orlith|sdk_\w+_cc|Java_vexa_vexa_\w+")
    assert {name for name in names if not allowed.fullmatch(name)} == set()
    assert {"PyInit_orlith", "sdk_init_cc", "sdk_new_cc", "sdk_process_cc", "sdk_delete_cc",
            "sdk_uninit_cc", "sdk_process_tensors_cc", "sdk_last_error_cc", "sdk_version_cc",
            "sdk_api_version_cc", "sdk_stage_count_cc", "sdk_stage_nodes_cc",
            "Java_vexa_vexa_sdk_1process_1cc", "Java_vexa_vexa_sdk_1process_1tensors",
            "Java_vexa_vexa_sdk_1last_1error", "Java_vexa_vexa_sdk_1version"} <= names


# ---- configuration of the build on machines that lack a piece --------------------------------

STATIC_PYTHON = '''
import sysconfig
_real = sysconfig.get_config_var
def get_config_var(name):
    return {"Py_ENABLE_SHARED": 0, "LDLIBRARY": "libpython3.a"}.get(name, _real(name))
sysconfig.get_config_var = get_config_var
'''


def configure(build, *options, source=SOURCE, env_extra=None):
    env = dict(os.environ, **(env_extra or {}))
    import pybind11
    return subprocess.run(["cmake", "-S", str(source), "-B", str(build),
                           f"-DPython_EXECUTABLE={sys.executable}",
                           f"-Dpybind11_DIR={pybind11.get_cmake_dir()}", *options],
                          capture_output=True, text=True, env=env, timeout=300)


def cached(build, name):
    text = (build / "CMakeCache.txt").read_text()
    return re.search(rf"^{name}:\w+=(.*)$", text, re.M).group(1)


@needs_cmake
@pytest.mark.parametrize("options, static_python, expected, settings", [
    (["-DCMAKE_DISABLE_FIND_PACKAGE_FastText=ON"], False,
     "building without the fastText plug-in", {"ORLITH_WITH_FASTTEXT": "OFF"}),
    (["-DCMAKE_DISABLE_FIND_PACKAGE_FastText=ON", "-DORLITH_WITH_FASTTEXT=ON"], False,
     "ORLITH_WITH_FASTTEXT is on, but libfasttext was not found", None),
    ([], True, "has no shared libpython (Py_ENABLE_SHARED=0, LDLIBRARY=libpython3.a). The library "
     "is built without linking libpython", {"ORLITH_LINK_PYTHON": "OFF"}),
    (["-DORLITH_LINK_PYTHON=ON"], True, "Build with an interpreter configured with --enable-shared, "
     "or configure with -DORLITH_LINK_PYTHON=OFF", None),
])
def test_configuration_without_a_piece(tmp_path, options, static_python, expected, settings):
    """settings None: configuration stops with the message; else it goes on with them."""
    env_extra = None
    if static_python:
        (tmp_path / "site").mkdir()
        (tmp_path / "site" / "sitecustomize.py").write_text(STATIC_PYTHON)
        env_extra = {"PYTHONPATH": str(tmp_path / "site")}
    build = tmp_path / "build"
    done = configure(build, *options, env_extra=env_extra)
    said = re.sub(r"\s+", " ", done.stdout + done.stderr)
    assert expected in said, said[-3000:]
    if settings is None:
        assert done.returncode != 0
        return
    assert done.returncode == 0, said[-3000:]
    for name, value in settings.items():
        assert cached(build, name) == value
    targets = subprocess.run(["cmake", "--build", str(build), "--target", "help"],
                             capture_output=True, text=True).stdout
    has_plugin = re.search(r"^\.\.\. brannel$", targets, re.M) is not None
    assert has_plugin == (cached(build, "ORLITH_WITH_FASTTEXT") == "ON")


@needs_cmake
def test_a_source_file_in_no_part_stops_the_configuration(tmp_path):
    source = tmp_path / "source"
    shutil.copytree(SOURCE, source, ignore=shutil.ignore_patterns("build", ".git", "target",
                                                                  "__pycache__"))
    (source / "src" / "core" / "forgotten.cpp").write_text("int forgotten() { return 0; }\n")
    done = configure(tmp_path / "build", source=source)
    assert done.returncode != 0
    assert "src/core/forgotten.cpp in no part" in done.stdout + done.stderr


@needs_cmake
def test_an_include_against_the_layers_stops_the_configuration(tmp_path):
    """A lower part reaching up, and one engine reaching into another: each named with its file."""
    source = tmp_path / "source"
    shutil.copytree(SOURCE, source, ignore=shutil.ignore_patterns("build", ".git", "target",
                                                                  "__pycache__"))
    wrong = {"crypto/aes_cipher.cpp": "core/engine_base.h",
             "plugins/fasttext/ft_resource.cpp": "backends/onnx/onnx_resource.h"}
    for file, header in wrong.items():
        path = source / "src" / file
        path.write_text(f'#include "{header}"\n' + path.read_text())
    done = configure(tmp_path / "build", source=source)
    said = done.stdout + done.stderr
    assert done.returncode != 0
    assert 'src/crypto/aes_cipher.cpp includes "core/engine_base.h": core is above crypto' in said
    assert ('src/plugins/fasttext/ft_resource.cpp includes "backends/onnx/onnx_resource.h": '
            "backends/onnx is beside plugins/fasttext") in said


# ---- the wheel ------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    """`pip wheel .` of the sources, built once (the build tree of the installed package is
    reused, so only what changed is compiled)."""
    folder = tmp_path_factory.mktemp("wheel")
    subprocess.run([sys.executable, "-m", "pip", "wheel", "-q", "--no-deps",
                    "--no-build-isolation", "-w", str(folder), str(SOURCE)],
                   check=True, timeout=1800)
    (built,) = folder.glob("orlith-*.whl")
    return built


@pytest.mark.slow
@pytest.mark.skipif(not shutil.which("readelf"), reason="no binutils")
def test_wheel_installs_and_runs_in_a_fresh_environment_elsewhere(wheel, tmp_path):
    """A virtual environment with its own copy of the interpreter, in another folder: the wheel
    installs, imports from there and runs the ONNX example."""
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        libraries = [n for n in names if n.endswith((".so", ".dll"))]
        archive.extractall(tmp_path / "unpacked", members=libraries)
    assert any(re.fullmatch(r"orlith\.cpython-[^/]+\.so", n) for n in names)
    assert {"zorrin/zorrin_engine8.0.so", "zorrin/zorrin_engine7.0.so", "vexa/brannel.dll"} <= set(names)
    data = f"orlith-{orlith.__version__}.data/data/"
    assert {data + "include/orlith.h", data + "lib/pkgconfig/orlith.pc",
            data + "lib/cmake/orlith/orlithConfig.cmake", data + "share/java/vexa.jar"} <= set(names)
    for library in libraries:
        paths = run_paths(dynamic_section(tmp_path / "unpacked" / library))
        assert paths == (expected_run_paths() if library.startswith("orlith.") else {}), library

    env_dir = tmp_path / "elsewhere" / "env"
    # The frameworks the example needs come from the base installation; orlith from the wheel,
    # even where the base installation has an orlith of its own.
    subprocess.run([sys.executable, "-m", "venv", "--copies", "--system-site-packages", str(env_dir)],
                   check=True)
    python = env_dir / "bin" / "python"
    assert not python.is_symlink()
    subprocess.run([str(python), "-m", "pip", "install", "-q", "--no-deps", "--no-index",
                    "--ignore-installed", str(wheel)],
                   check=True, timeout=600)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_LIBRARY_PATH")}
    where = subprocess.run([str(python), "-c", "import orlith; print(orlith.__file__)"],
                           check=True, capture_output=True, text=True, env=env, cwd=tmp_path).stdout
    assert where.startswith(str(env_dir))
    done = subprocess.run([str(python), str(SOURCE / "examples" / "encrypted_onnx.py")],
                          capture_output=True, text=True, env=env, cwd=tmp_path, timeout=600)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    assert "verdict: identical to onnxruntime, byte for byte" in done.stdout

    # The CMake package in the new prefix finds the header and library there.
    project = tmp_path / "project"
    project.mkdir()
    (project / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.18)\nproject(found NONE)\n"
        "find_package(orlith CONFIG REQUIRED)\n"
        "get_target_property(where orlith::orlith IMPORTED_LOCATION)\n"
        "message(STATUS \"FOUND ${where};${orlith_INCLUDE_DIR}\")\n")
    if shutil.which("cmake"):
        found = subprocess.run(["cmake", "-S", str(project), "-B", str(tmp_path / "build"),
                                f"-DCMAKE_PREFIX_PATH={env_dir}"], check=True, capture_output=True,
                               text=True).stdout
        library, include = re.search(r"FOUND (.*)", found).group(1).split(";")
        assert library == where.strip() and include == str(env_dir / "include")
