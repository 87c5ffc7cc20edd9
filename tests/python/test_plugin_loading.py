"""How the TensorRT (engine 2) and fastText (engine 3) engines find and load their plug-in: the
Python package that holds it, its library file, the library's entry points. Each case runs for
both plug-ins, in an interpreter of its own where it changes what the package holds."""
import sys
from dataclasses import dataclass

import pytest

import orlith
from support import (build_forwarding_plugin, installed_package_dir, make_add_model,
                     make_fasttext_model, make_package, run_engine_script, stage)


@dataclass(frozen=True)
class Plugin:
    engine: int
    package: str
    library: str
    entry_points: tuple  # all the contract's, each required
    loader: str
    # Debug line naming the package folder and the library file it takes from there.
    package_line: str
    # Error line of a package folder without the library.
    missing_library_line: str
    # Defines run(handle): one call of the engine, printing "run", its status and a result.
    run: str

    def __str__(self):
        return self.package


TRT = Plugin(
    engine=2, package="zorrin", library="zorrin_engine8.0.so",
    entry_points=("cc_sdk_trt_new", "cc_sdk_trt_delete", "cc_sdk_trt_process"),
    loader="dylink_trt",
    package_line="VEXA Debug: \tdir {package} ,so file {library}\n",
    missing_library_line="VEXA Error: \ttrt module file {library}\n",
    run="""
def run(handle):
    status, result = orlith.sdk_process(handle, 0, np.ones((2, 3), np.float32),
                                        np.full((2, 3), 0.5, np.float32))
    print("run", status, result[0].tolist() if status == 0 else None, flush=True)
""")

FASTTEXT = Plugin(
    engine=3, package="vexa", library="brannel.dll",
    entry_points=("ft_new", "ft_destroy", "ft_process", "ft_process_label"),
    loader="dylink_ft",
    package_line="VEXA Debug: \tvexa: {package}\n",
    missing_library_line="VEXA Error: \topen {library} failed,err={library}: cannot open shared object file",
    run="""
def run(handle):
    status, result = orlith.sdk_process(handle, 0, ["ball goal"])
    print("run", status, result[0][0][0] if status == 0 else None, flush=True)
""")

PLUGINS = [TRT, FASTTEXT]


@pytest.fixture(scope="module")
def configs(tmp_path_factory):
    """package -> a configuration of its engine, models made here."""
    folder = tmp_path_factory.mktemp("plugins")
    add = make_add_model(folder / "add.onnx")
    trt = {"model_dir": add, "engine": 2, "device_id": -1,
           "graph": [stage([("a", "float32", [8, 3]), ("b", "float32", [8, 3])],
                           [("c", "float32", [8, 3])])]}
    fasttext = {"model_dir": make_fasttext_model(folder), "engine": 3,
                "graph": [stage([("text", "str", [None])], [("out", "float32", [None, 4])])],
                "fasttext": {"predict_label": 1, "k": 1, "threshold": 0.0}}
    return {TRT.package: trt, FASTTEXT.package: fasttext}


@pytest.mark.parametrize("plugin", PLUGINS, ids=str)
def test_missing_package(configs, logs, monkeypatch, plugin):
    monkeypatch.setitem(sys.modules, plugin.package, None)
    logs()
    assert orlith.sdk_new(configs[plugin.package]) == 0
    out, err = logs()
    assert f"VEXA Error: \tModuleNotFoundError: No module named {plugin.package}\n" in out
    assert "ModuleNotFoundError" in err  # the interpreter's own printout


@pytest.mark.parametrize("plugin", PLUGINS, ids=str)
def test_missing_library_then_retry(configs, tmp_path, plugin):
    package = make_package(tmp_path, plugin.package)
    library = package / plugin.library
    installed = f"{installed_package_dir(plugin.package)}/{plugin.library}"
    done = run_engine_script(dict(configs[plugin.package], log_level=16), plugin.run + f"""
create()
shutil.copy({installed!r}, {str(library)!r})
run(create())
""", path_first=tmp_path)
    assert done.returncode == 0, done.stderr
    assert plugin.package_line.format(package=package, library=library) in done.stdout
    assert plugin.missing_library_line.format(library=library) in done.stdout
    assert f"VEXA Error: \t{plugin.loader} load failed\n" in done.stdout
    # The failed load left the library object unloaded: the next engine loads it.
    assert done.stdout.count("handle False") == 1 and done.stdout.count("handle True") == 1
    assert "\nrun 0 " in done.stdout


@pytest.mark.parametrize("plugin, missing", [
    pytest.param(plugin, name, id=f"{plugin}-{name}")
    for plugin in PLUGINS for name in plugin.entry_points])
def test_library_without_an_entry_point(configs, tmp_path, plugin, missing):
    package = make_package(tmp_path, plugin.package, library_name=plugin.library,
                           symbols=[name for name in plugin.entry_points if name != missing])
    done = run_engine_script(configs[plugin.package], "create()\n", path_first=tmp_path)
    assert done.returncode == 0, done.stderr
    assert (f"VEXA Error: \t{package}/{plugin.library} has no entry point {missing}\n"
            in done.stdout)
    assert f"VEXA Error: \t{plugin.loader} load failed\n" in done.stdout
    assert "handle False" in done.stdout


def test_trt_major_7_then_8_reuses_the_first_library(configs):
    done = run_engine_script(dict(configs[TRT.package], log_level=16), TRT.run + """
config["trt"] = {"engine_major": 7}
first = create()
config["trt"] = {"engine_major": 8}
second = create()
orlith.sdk_delete(first)
run(second)
""")
    assert done.returncode == 0, done.stderr
    directory = installed_package_dir(TRT.package)
    assert TRT.package_line.format(package=directory,
                                   library=f"{directory}/zorrin_engine7.0.so") in done.stdout
    assert "zorrin_engine8.0.so" not in done.stdout
    assert done.stdout.count("handle True") == 2
    assert "run 0 [[1.5, 1.5, 1.5], [1.5, 1.5, 1.5]]" in done.stdout


# The forms of the entry points a loaded library is called through, by its interface version:
# version 1 (no version entry) has the contract's, version 2 the records of C types.
CALLED_FORMS = {
    (TRT.package, 1): ("cc_sdk_trt_new", "cc_sdk_trt_new_v2"),
    (TRT.package, 2): ("cc_sdk_trt_new_v2", "cc_sdk_trt_new"),
    (FASTTEXT.package, 1): ("ft_process_label", "ft_process_label_v2"),
    (FASTTEXT.package, 2): ("ft_process_label_v2", "ft_process_label"),
}


@pytest.mark.parametrize("plugin", PLUGINS, ids=str)
@pytest.mark.parametrize("version", [None, (2, 1), (2, 7)], ids=["no-version-entry", "2.1", "2.7"])
def test_interface_versions_taken(configs, tmp_path, plugin, version):
    build_forwarding_plugin(tmp_path, plugin.package, plugin.library, version)
    done = run_engine_script(configs[plugin.package], plugin.run + "run(create())\n",
                             path_first=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "handle True" in done.stdout and "\nrun 0 " in done.stdout
    # The same result as the installed library gives when it is loaded itself.
    direct = run_engine_script(configs[plugin.package], plugin.run + "run(create())\n")
    assert done.stdout.split("\nrun ", 1)[1] == direct.stdout.split("\nrun ", 1)[1]
    used, unused = CALLED_FORMS[plugin.package, version[0] if version else 1]
    assert f"called {used}\n" in done.stderr and f"called {unused}\n" not in done.stderr


@pytest.mark.parametrize("plugin", PLUGINS, ids=str)
@pytest.mark.parametrize("version", [(3, 0), (2, 0), (1, 0)], ids=["3.0", "2.0", "1.0"])
def test_interface_versions_refused(configs, tmp_path, plugin, version):
    package = build_forwarding_plugin(tmp_path, plugin.package, plugin.library, version)
    done = run_engine_script(configs[plugin.package], "create()\ncreate()\n", path_first=tmp_path)
    assert done.returncode == 0, done.stderr
    refusal = (f"VEXA Error: \t{package}/{plugin.library} speaks plug-in interface "
               f"{version[0]}.{version[1]}, orlith takes 2.1 or a later 2.x\n")
    # Refused before any entry point is called, and again by the next engine: nothing was kept.
    assert done.stdout.count(refusal) == 2
    assert done.stdout.count(f"VEXA Error: \t{plugin.loader} load failed\n") == 2
    assert done.stdout.count("handle False") == 2 and "called" not in done.stderr
