"""One type table: the tools take every name, width and host from the library's table, and the
library does what that table says: the names it reads, the buffers its C calls carry."""
import ctypes

import numpy as np
import pytest
from onnx import helper

import orlith
from orlith_tools import datatypes
from support import make_onnx_model, onnx_config

NAMED = [row for row in orlith.dtype_table() if row["names"]]
ALL_NAMES = {name for row in NAMED for name in row["names"]}


def test_the_tools_take_names_widths_and_hosts_from_the_library():
    assert datatypes.LIBRARY_TYPE_NAMES == ALL_NAMES
    assert {"bool", "int8", "uint8", "int16", "uint16", "float16"} <= ALL_NAMES
    for row in NAMED:
        for name in row["names"]:
            datatype = datatypes.datatype_of_config(name.upper())
            assert datatypes.TYPE_HOSTS[name] == row["hosts"]
            assert datatypes.refusing_hosts(name) == tuple(
                host for host in ("python", "c", "java") if host not in row["hosts"])
            if row["canonical"] == "str":
                assert datatype == "BYTES" and "c" not in row["hosts"]
                continue
            assert set(row["hosts"]) == {"python", "c", "java"}
            wire = datatypes.wire_type(datatype)
            assert wire.itemsize == row["width"]
            assert datatypes.numpy_type(datatype) == np.dtype(row["format"])
            assert datatypes.datatype_of_array(np.dtype(row["format"])) == datatype
    assert datatypes.datatype_of_config("complex64") == datatypes.FALLBACK_DATATYPE == "INT64"
    assert datatypes.refusing_hosts("complex64") == ("c", "java")


def test_the_names_the_library_reads_are_its_table(add_model, engine, logs):
    config = onnx_config(add_model, [([("a", "complex64", [None, 3]), ("b", "float32", [None, 3])],
                                      [("c", "float32", [None, 3])])])
    engine(config)
    out, _ = logs()
    support = next(line for line in out.splitlines() if "\tsupport " in line)
    assert set(support.split("\tsupport ")[1].split()) == ALL_NAMES


@pytest.fixture(scope="module")
def c_library():
    library = ctypes.PyDLL(orlith.__file__)
    library.sdk_new_cc.restype = ctypes.c_int64
    library.sdk_new_cc.argtypes = [ctypes.c_char_p]
    library.sdk_process_cc.restype = ctypes.c_int32
    library.sdk_process_cc.argtypes = [ctypes.c_int64, ctypes.c_int32, ctypes.c_int32,
                                       ctypes.c_void_p, ctypes.c_void_p]
    return library


def identity_model(path, dtype):
    return make_onnx_model(path, [helper.make_node("Identity", ["x"], ["y"])],
                           [("x", dtype, [None, 3])], [("y", dtype, [None, 3])])


@pytest.mark.parametrize("row", NAMED, ids=[row["canonical"] for row in NAMED])
def test_c_calls_carry_the_types_the_table_gives_them(row, c_library, tmp_path, logs):
    dtype = np.dtype(object if row["canonical"] == "str" else row["format"])
    model = identity_model(tmp_path / "same.onnx", dtype)
    config = onnx_config(model, [([("x", row["names"][0], [None, 3])],
                                  [("y", row["names"][0], [None, 3])])])
    handle = c_library.sdk_new_cc(repr(config).encode())
    try:
        assert handle > 0
        given = (np.arange(6) % 2 == 1) if dtype == np.bool_ else np.arange(6)
        given = given.astype(np.float32 if dtype == object else dtype).reshape(2, 3)
        got = np.zeros_like(given)
        inputs = (ctypes.c_void_p * 1)(given.ctypes.data)
        outputs = (ctypes.c_void_p * 1)(got.ctypes.data)
        status = c_library.sdk_process_cc(handle, 0, 2, inputs, outputs)
    finally:
        orlith.sdk_delete(handle)
    if "c" in row["hosts"]:
        assert status == 0 and got.tobytes() == given.tobytes()
    else:
        assert status < 0 and "VEXA Error: \tsdk_process_cc input 0" in logs()[0]


def test_c_hosts_refuse_a_name_outside_the_table(c_library, tmp_path, logs):
    model = identity_model(tmp_path / "same.onnx", np.float32)
    config = onnx_config(model, [([("x", "complex64", [None, 3])], [("y", "float32", [None, 3])])])
    assert c_library.sdk_new_cc(repr(config).encode()) == 0
    assert "dtype complex64 is not supported here" in logs()[0]
