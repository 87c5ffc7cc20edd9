"""The C interface through a real C program: orlith_c_host plays call scripts written here."""
import os
import re
import subprocess

import numpy as np
import pytest

from conftest import (IV, KEY, TF_V1_LOADER_NOTICE, conv_onnx, graph_section, onnx_bytes,
                      onnx_config_text, onnxruntime_run, python_test_builders, scalar_and_free_onnx,
                      sealed_only_refusals, tf_v1_saved_model)

HOST = os.environ.get("ORLITH_C_HOST")
pytestmark = pytest.mark.skipif(not HOST, reason="ORLITH_C_HOST names the built C host")

FILL = 0xA5  # the host fills every output buffer with it before the call
TYPE_CODES = {np.float32: 11, np.float64: 12, np.int64: 9, np.int32: 5}


class Host:
    """Writes files and a script into a folder and runs the C host on it."""

    def __init__(self, folder):
        self.folder = folder
        self.lines = []
        self.outputs = {}
        self.count = 0

    def file(self, data, suffix=".bin"):
        self.count += 1
        path = self.folder / f"f{self.count}{suffix}"
        path.write_bytes(data if isinstance(data, bytes) else data.encode())
        return str(path)

    def init(self):
        self.lines.append("init")

    def new(self, config_text):
        self.lines.append(f"new {self.file(config_text, '.txt')}")

    def process(self, handle, stage, batch, inputs, output_sizes, name=None, guard=False,
                command="process"):
        """inputs: arrays (or None for a null buffer); output_sizes: bytes per output buffer.
        guard: every buffer ends where an inaccessible page begins, so that a read or write
        past it kills the host."""
        prefix = "guard:" if guard else ""
        ins = [prefix + self.file(np.ascontiguousarray(a).tobytes()) if a is not None else "null"
               for a in inputs]
        name = name or f"call{len(self.lines)}"
        outs = []
        for k, size in enumerate(output_sizes):
            path = str(self.folder / f"{name}.out{k}")
            self.outputs.setdefault(name, []).append(path)
            outs.append(f"{path}:{size}" + (":guard" if guard else ""))
        self.lines.append(" ".join([command, str(handle), str(stage), str(batch)] + ins + ["--"] + outs))
        return name

    def sized(self, handle, stage, batch, inputs, capacities, guard=True):
        """sdk_process_sized_cc with capacities as the output buffers' sizes."""
        return self.process(handle, stage, batch, inputs, capacities, guard=guard, command="sized")

    def tensors(self, handle, stage, inputs, rooms, name=None):
        """sdk_process_tensors_cc. inputs: arrays, each given with its own type, bytes and shape,
        or (array, dtype code, bytes, shape) to give other ones; rooms: bytes per output buffer.
        Every buffer is guarded."""
        words = []
        for given in inputs:
            array, dtype, size, shape = given if isinstance(given, tuple) else (
                given, TYPE_CODES[given.dtype.type], given.nbytes, given.shape)
            dims = "x".join(str(d) for d in shape) or "-"
            words.append(f"{self.file(np.ascontiguousarray(array).tobytes())},{dtype},{size},{dims}")
        name = name or f"call{len(self.lines)}"
        outs = []
        for k, room in enumerate(rooms):
            path = str(self.folder / f"{name}.out{k}")
            self.outputs.setdefault(name, []).append(path)
            outs.append(f"{path}:{room}")
        self.lines.append(" ".join(["tensors", str(handle), str(stage)] + words + ["--"] + outs))
        return name

    def named(self, handle, stage, inputs, rooms, name=None):
        """The tensors call with inputs (name -> array) and rooms (name -> bytes) placed by the
        engine's own account of its nodes, in whatever order the dicts give them."""
        words = [f"{node}={self.file(np.ascontiguousarray(array).tobytes())},"
                 f"{TYPE_CODES[array.dtype.type]},{array.nbytes},{'x'.join(map(str, array.shape))}"
                 for node, array in inputs.items()]
        name = name or f"call{len(self.lines)}"
        outs = []
        for node, room in rooms.items():
            path = str(self.folder / f"{name}.{node}")
            self.outputs.setdefault(name, {})[node] = path
            outs.append(f"{node}={path}:{room}")
        self.lines.append(" ".join(["named", str(handle), str(stage)] + words + ["--"] + outs))
        return name

    def last_error(self, size):
        self.lines.append(f"lasterror {size}")

    def nodes(self, handle, stage, outputs, capacity=8):
        """sdk_stage_nodes_cc; capacity "nullN" passes a null pointer with capacity N."""
        self.lines.append(f"nodes {handle} {stage} {outputs} {capacity}")

    def delete(self, handle):
        self.lines.append(f"delete {handle}")

    def uninit(self):
        self.lines.append("uninit")

    def run(self, env_extra=None):
        script = self.folder / "script.txt"
        script.write_text("\n".join(self.lines) + "\n")
        env = dict(os.environ)
        env.update(env_extra or {})
        done = subprocess.run([HOST, str(script)], capture_output=True, text=True, env=env,
                              timeout=300)
        assert done.returncode == 0, done.stdout + done.stderr
        return Result(done.stdout, done.stderr, self.outputs)


class Result:
    def __init__(self, stdout, stderr, outputs):
        self.stdout, self.stderr, self.outputs = stdout, stderr, outputs
        self.results = re.findall(r"host: (\w+) (-?\d+)", stdout)
        self.sizes = [[int(v) for v in line.split()[3:]]
                      for line in stdout.splitlines() if line.startswith("host: sized ")]
        # Per tensors call: what each output reported, (dtype, rank, shape, size).
        self.reported = []
        for line in stdout.splitlines():
            if line.startswith("host: tensors "):
                self.reported.append([])
            elif line.startswith("host: tensor "):
                _, _, _, dtype, rank, shape, size = line.split()
                dims = () if shape == "-" else tuple(int(d) for d in shape.split("x"))
                self.reported[-1].append((int(dtype), int(rank), dims, int(size)))
        # A last error may run over several lines, one per Error line of the failed call.
        self.errors = re.findall(r"host: lasterror (\d+) \[(.*?)\]\n", stdout, re.DOTALL)
        # Per nodes call: its count and the records written, (name, dtype, rank, shape).
        self.nodes = []
        for line in stdout.splitlines():
            if line.startswith("host: nodes "):
                self.nodes.append((int(line.split()[2]), []))
            elif line.startswith("host: node "):
                _, _, _, name, dtype, rank, shape = line.split()
                dims = () if shape == "-" else tuple(int(d) for d in shape.split("x"))
                self.nodes[-1][1].append((name, int(dtype), int(rank), dims))

    def codes(self, command):
        return [int(v) for c, v in self.results if c == command]

    def output(self, name, k):
        with open(self.outputs[name][k], "rb") as f:
            return f.read()


def nbytes(stage, batch, k):
    _, dtype, shape = stage.outputs[k]
    return batch * int(np.prod(shape[1:])) * np.dtype(dtype).itemsize


def test_two_stages_at_batch_1_and_4_equal_onnxruntime(tmp_path, host_model):
    host = Host(tmp_path)
    host.init()
    host.new(host_model.config_text())
    calls = []
    for stage in (0, 1):
        for batch in (1, 4):
            arrays = host_model.inputs(stage, batch)
            sizes = [nbytes(host_model.stages[stage], batch, k)
                     for k in range(len(host_model.stages[stage].outputs))]
            calls.append((stage, arrays, host.process("@0", stage, batch, arrays, sizes)))
    host.delete("@0")
    host.uninit()
    result = host.run()

    assert result.codes("init") == [0]
    assert result.codes("new")[0] > 0
    assert result.codes("process") == [0, 0, 0, 0]
    assert result.codes("delete") == [-1]
    assert result.codes("uninit") == [0]
    for stage, arrays, name in calls:
        for k, want in enumerate(host_model.expected(stage, arrays)):
            assert result.output(name, k) == np.ascontiguousarray(want).tobytes()

    types = ["INT32: 5", "UINT32: 6", "LONG: 7", "ULONG: 8", "INT64: 9", "UINT64: 10",
             "FLOAT: 11", "DOUBLE: 12", "INT8: 1", "UINT8: 2", "INT16: 3", "UINT16: 4",
             "FLOAT16: 13", "BOOL: 14"]
    init_lines = ["VEXA Info: \tsupport data type:"] + [f"VEXA Info: \t{t}" for t in types] + \
                 ["VEXA Info: \tsdk_init_cc sucess"]
    assert result.stdout.splitlines()[:16] == init_lines
    # The configuration is printed, its secret masked.
    printed = [line for line in result.stdout.splitlines() if line.startswith("{")]
    assert len(printed) == 1 and "'model_dir'" in printed[0] and "'use': 1" in printed[0]
    assert "'key': '***'" in printed[0] and "'iv': '***'" in printed[0]
    for secret in (KEY, IV):
        for form in (repr(secret), secret.decode(), secret.hex()):
            assert form not in result.stdout


@pytest.mark.parametrize("stage", [-1, 2])
def test_stage_outside_the_stages(tmp_path, host_model, stage):
    host = Host(tmp_path)
    host.init()
    host.new(host_model.config_text())
    name = host.process("@0", stage, 1, host_model.inputs(0, 1), [12])
    result = host.run()
    assert result.codes("process") == [-1]
    assert result.output(name, 0) == bytes([FILL]) * 12


@pytest.mark.parametrize("text, message", [
    ("config = {'model_dir': 'm'}", "VEXA Error: \tsdk_new_cc SyntaxError"),
    ("{'model_dir': 'm'", "VEXA Error: \tsdk_new_cc SyntaxError"),
    ("42", "VEXA Error: \tsdk_new_cc TypeError"),
    ("{'graph': []}", "VEXA Error: \tsdk_new_cc KeyError"),
    (b"{'model_dir': '\xff'}", "VEXA Error: \tsdk_new_cc UnicodeDecodeError"),
    ("undefined_name", None),
])
def test_configuration_text_that_cannot_be_read(tmp_path, text, message):
    host = Host(tmp_path)
    host.init()
    host.new(text)
    result = host.run()
    assert result.codes("new") == [-1]
    if message is None:
        # An error raised while evaluating carries the interpreter's trace, lines and all.
        assert "VEXA Error: \tsdk_new_cc NameError: name 'undefined_name' is not defined" in result.stdout
        return
    lines = result.stdout.splitlines()
    at = next(i for i, line in enumerate(lines) if message in line)
    # The Error line ends where its text ends: the host's own next line is a line of its own.
    assert "host: new" not in lines[at] and lines[at + 1].startswith("host: new -1")


def test_engine_9_and_list_of_pairs(tmp_path, host_model):
    host = Host(tmp_path)
    host.init()
    host.new(host_model.config_text(engine=9))
    pairs = repr(list(host_model.config.items()))
    host.new(pairs)
    arrays = host_model.inputs(0, 4)
    name = host.process("@1", 0, 4, arrays, [48])
    result = host.run()
    handles = result.codes("new")
    assert handles[0] == 0 and handles[1] > 0
    assert "VEXA Error: \tengine_type 9 no support\n" in result.stdout
    assert result.codes("process") == [0]
    assert result.output(name, 0) == host_model.expected(0, arrays)[0].tobytes()


def test_inputs_that_cannot_become_arrays(tmp_path, host_model):
    config = dict(host_model.config)
    graph = graph_section(host_model.stages)
    graph[0]["input"][0]["shape"] = []          # no dimension to take the batch
    config["graph"] = graph
    host = Host(tmp_path)
    host.init()
    host.new(repr(config))
    host.new(host_model.config_text())
    a, b = host_model.inputs(0, 1)
    no_dimension = host.process("@0", 0, 1, [a, b], [12])
    negative_batch = host.process("@1", 0, -2, [a, b], [12])
    null_buffer = host.process("@1", 0, 1, [a, None], [12])
    after = host.process("@1", 0, 1, [a, b], [12])
    host.process(12345, 0, 1, [a, b], [12])
    result = host.run()
    assert result.codes("process") == [-1, -5, -5, 0, -1]
    assert "VEXA Error: \tsdk_process_cc input 0 has no dimension to take the batch\n" in result.stdout
    assert re.search(r"VEXA Error: \tsdk_process_cc input 0 cannot become an array , .*negative",
                     result.stdout)
    assert "VEXA Error: \tsdk_process_cc input 1 buffer is null\n" in result.stdout
    assert "VEXA Error: \tsdk_process_cc bad handle 12345\n" in result.stdout
    for name in (no_dimension, negative_batch, null_buffer):
        assert result.output(name, 0) == bytes([FILL]) * 12
    assert result.output(after, 0) == (a + b).tobytes()


def test_interpreter_cannot_start_twice(tmp_path, host_model):
    host = Host(tmp_path)
    host.init()
    host.new(host_model.config_text())
    host.uninit()          # deletes the live engine first
    host.init()
    host.new(host_model.config_text())
    a, b = host_model.inputs(0, 1)
    host.process("@0", 0, 1, [a, b], [12])
    host.delete("@0")
    host.uninit()
    result = host.run()
    assert result.codes("init") == [0, -1]
    assert result.codes("new")[1] == -1
    assert result.codes("process") == [-1]
    assert result.codes("delete") == [-1]
    assert result.codes("uninit") == [0, 0]
    assert ("VEXA Error: \tsdk_init_cc the interpreter was finalised and cannot be started "
            "again in this process\n") in result.stdout
    assert "VEXA Error: \tsdk_new_cc the interpreter is not running\n" in result.stdout


# ---- result shapes that no real session returns: a stand-in onnxruntime, in the host process

def stand_in_config(tmp_path, kind, outputs):
    model = tmp_path / f"{kind}.model"
    model.write_text(kind)
    graph = [{"input": [{"node": "a", "dtype": "float32", "shape": [None, 3]}],
              "output": [{"node": f"o{k}", "dtype": "float32", "shape": [None, 3]}
                         for k in range(outputs)]}]
    return repr({"model_dir": str(model), "engine": 1, "device_id": -1, "graph": graph})


def run_stand_in(tmp_path, stand_in, kind, outputs, output_sizes, batch=4):
    host = Host(tmp_path)
    host.init()
    host.new(stand_in_config(tmp_path, kind, outputs))
    a = np.arange(batch * 3, dtype=np.float32).reshape(batch, 3)
    name = host.process("@0", 0, batch, [a], output_sizes)
    path = str(stand_in) + os.pathsep + os.environ.get("PYTHONPATH", "")
    result = host.run({"PYTHONPATH": path})
    assert result.codes("new")[0] > 0, result.stdout + result.stderr
    return result, name, a


def test_result_with_one_item_too_many(tmp_path, stand_in):
    result, name, _ = run_stand_in(tmp_path, stand_in, "extra", 1, [48])
    assert result.codes("process") == [-3]
    assert result.stdout.count("VEXA Error: \toutput_num:1 does not match infer output num:2\n") == 1
    assert result.output(name, 0) == bytes([FILL]) * 48


def test_unconvertible_result_item(tmp_path, stand_in):
    result, name, a = run_stand_in(tmp_path, stand_in, "unconvertible", 2, [48, 48])
    assert result.codes("process") == [-4]
    assert re.search(r"VEXA Error: \tresult cast failed , .*this item has no array form", result.stdout)
    assert result.output(name, 0) == (a + 1).tobytes()      # the outputs before it are written
    assert result.output(name, 1) == bytes([FILL]) * 48


@pytest.mark.parametrize("kind, expected", [
    ("strided", lambda a: a),                                   # Fortran-ordered array
    ("tuple", lambda a: a * 2),
    # NumPy makes float64 of the list; the output is configured float32, and so delivered
    ("nested", lambda a: np.array([[1.5, 2.5], [3.5, 4.5]], np.float32)),
])
def test_results_copied_in_c_order(tmp_path, stand_in, kind, expected):
    result, name, a = run_stand_in(tmp_path, stand_in, kind, 1, [96])
    assert result.codes("process") == [0]
    want = np.ascontiguousarray(expected(a)).tobytes()
    got = result.output(name, 0)
    assert got[:len(want)] == want
    assert got[len(want):] == bytes([FILL]) * (96 - len(want))


def test_a_public_run_of_python_code_sees_the_library_as_its_caller(tmp_path, stand_in):
    # The stand-in has only the public run, Python code: it runs beneath the library's frame
    # (a session's own run, C++, goes without one).
    result, name, a = run_stand_in(tmp_path, stand_in, "caller", 1, [48])
    assert result.codes("process") == [0], result.stdout + result.stderr
    assert result.output(name, 0) == (a + 1).tobytes()


def test_result_of_references_for_a_numeric_output(tmp_path, stand_in):
    # Object references are no float32 values: writing their addresses into the caller's
    # buffer would hand it pointers to objects that die with the call.
    result, name, a = run_stand_in(tmp_path, stand_in, "strided_objects", 1, [96])
    assert result.codes("process") == [-4]
    assert re.search(r"VEXA Error: \tresult cast failed , output o0 holds object elements, "
                     r"not float32\n", result.stdout)
    assert result.output(name, 0) == bytes([FILL]) * 96


def test_an_input_array_the_framework_keeps_is_never_refilled(tmp_path, stand_in):
    # Engines refill their input arrays from call to call; one the framework still holds is
    # left as it is, and the next call gets an array of its own.
    host = Host(tmp_path)
    host.init()
    host.new(stand_in_config(tmp_path, "keeps_input", 1))
    a = np.arange(12, dtype=np.float32).reshape(4, 3)
    first = host.process("@0", 0, 4, [a], [48])
    second = host.process("@0", 0, 4, [a + 100], [48])
    result = host.run({"PYTHONPATH": str(stand_in) + os.pathsep + os.environ.get("PYTHONPATH", "")})
    assert result.codes("process") == [0, 0], result.stdout + result.stderr
    assert result.output(first, 0) == a.tobytes()
    assert result.output(second, 0) == a.tobytes()


# ---- the room of every buffer: guarded buffers end where an inaccessible page begins, so a read
# or write past one kills the host instead of passing unseen

def one_stage(tmp_path, name, nodes, inputs, outputs, configured_in, configured_out):
    path = tmp_path / f"{name}.onnx"
    path.write_bytes(onnx_bytes(nodes, inputs, outputs))
    return onnx_config_text(path, configured_in, configured_out)


def wide_and_double(tmp_path):
    """wide: c = concat(a, a, a, a) is [N, 12]; double: d = float64(a) is [N, 3]; both configured
    as float32 [None, 3]."""
    from onnx import TensorProto, helper
    wide = one_stage(tmp_path, "wide", [helper.make_node("Concat", ["a"] * 4, ["c"], axis=1)],
                     [("a", np.float32, [None, 3])], [("c", np.float32, [None, 12])],
                     [("a", "float32", [None, 3])], [("c", "float32", [None, 3])])
    double = one_stage(tmp_path, "double", [helper.make_node("Cast", ["a"], ["d"], to=TensorProto.DOUBLE)],
                       [("a", np.float32, [None, 3])], [("d", np.float64, [None, 3])],
                       [("a", "float32", [None, 3])], [("d", "float32", [None, 3])])
    return wide, double


def test_results_are_held_to_the_configured_room_and_type(tmp_path):
    wide, double = wide_and_double(tmp_path)
    host = Host(tmp_path)
    host.init()
    host.new(wide)
    host.new(double)
    a = np.arange(6, dtype=np.float32).reshape(2, 3) - 2.5
    too_wide = host.process("@0", 0, 2, [a], [24], guard=True)
    converted = host.process("@1", 0, 2, [a], [24], guard=True)
    result = host.run()
    assert result.codes("process") == [-1, 0]
    assert "VEXA Error: \tsdk_process_cc output 0 (c) needs 96 bytes , its buffer holds 24\n" in result.stdout
    assert result.output(too_wide, 0) == bytes([FILL]) * 24
    assert result.output(converted, 0) == a.tobytes()      # float64 results, delivered as float32


def test_sized_call_for_a_free_dimension(tmp_path):
    from onnx import helper
    text = one_stage(tmp_path, "wide", [helper.make_node("Concat", ["a"] * 4, ["c"], axis=1)],
                     [("a", np.float32, [None, 3])], [("c", np.float32, [None, 12])],
                     [("a", "float32", [None, 3])], [("c", "float32", [None, None])])
    host = Host(tmp_path)
    host.init()
    host.new(text)
    a = np.arange(6, dtype=np.float32).reshape(2, 3)
    unsized = host.process("@0", 0, 2, [a], [96], guard=True)
    fits = host.sized("@0", 0, 2, [a], [100])
    short = host.sized("@0", 0, 2, [a], [95])
    host.sized("@0", 0, 2, [a], [96])
    result = host.run()
    assert result.codes("process") == [-1]
    assert ("VEXA Error: \tsdk_process_cc output 0 (c) has no room known for batch 2 and shape "
            "(-1,-1): a free dimension needs sdk_process_sized_cc\n") in result.stdout
    assert result.output(unsized, 0) == bytes([FILL]) * 96
    assert result.codes("sized") == [0, -1, 0]
    assert result.sizes == [[96], [96], [96]]
    assert result.output(fits, 0)[:96] == np.concatenate([a] * 4, axis=1).tobytes()
    assert result.output(fits, 0)[96:] == bytes([FILL]) * 4
    assert "VEXA Error: \tsdk_process_sized_cc output 0 (c) needs 96 bytes , its buffer holds 95\n" in result.stdout
    assert result.output(short, 0) == bytes([FILL]) * 95


NARROW = [("uint8", np.uint8), ("int8", np.int8), ("uint16", np.uint16), ("int16", np.int16),
          ("float16", np.float16), ("bool", np.bool_)]


def test_every_type_of_the_table_round_trips_from_c(tmp_path):
    from onnx import helper
    host = Host(tmp_path)
    host.init()
    calls = []
    for k, (name, dtype) in enumerate(NARROW):
        host.new(one_stage(tmp_path, name, [helper.make_node("Identity", ["x"], ["y"])],
                           [("x", dtype, [None, 4])], [("y", dtype, [None, 4])],
                           [("x", name, [None, 4])], [("y", name, [None, 4])]))
        x = (np.arange(4) % 2 == 1) if dtype is np.bool_ else (np.arange(4) * 3 - 4).astype(dtype)
        x = x.reshape(1, 4)
        calls.append((x, host.process(f"@{k}", 0, 1, [x], [x.nbytes], guard=True)))
    result = host.run()
    assert all(h > 0 for h in result.codes("new"))
    assert result.codes("process") == [0] * len(NARROW)
    for x, name in calls:
        assert result.output(name, 0) == x.tobytes()


def test_a_type_name_outside_the_table_refuses_the_engine(tmp_path, host_model):
    config = dict(host_model.config)
    graph = graph_section(host_model.stages)
    graph[1]["output"][0]["dtype"] = "complex64"
    config["graph"] = graph
    host = Host(tmp_path)
    host.init()
    host.new(repr(config))
    result = host.run()
    assert result.codes("new") == [0]
    assert ("VEXA Warn: \tGet_dtype_from_string get a dtype complex64 no support and set to "
            "int64\n") in result.stdout
    assert ("VEXA Error: \tsdk_new_cc stage 1 output node y: dtype complex64 is not supported "
            "here\n") in result.stdout


def test_every_failure_status_comes_with_an_error_line(tmp_path, host_model):
    """A type the framework refuses fails in onnxruntime, which prints its traceback on standard
    error only."""
    config = dict(host_model.config)
    graph = graph_section(host_model.stages)
    graph[0]["input"][0]["dtype"] = "int32"        # the model's a is float32
    config["graph"] = graph
    host = Host(tmp_path)
    host.init()
    host.new(repr(config))
    a, b = host_model.inputs(0, 1)
    host.process("@0", 0, 1, [a.view(np.int32), b], [12])
    host.process("0", 0, 1, [a, b], [12])
    result = host.run()
    assert result.codes("process") == [-1, -1]
    # The framework's own reason, on standard output where the host reads its log.
    assert re.search(r"VEXA Error: \tC_onnx_resource::OnProcess stage 0 failed , InvalidArgument: "
                     r"\[ONNXRuntimeError\] : 2 : INVALID_ARGUMENT : Unexpected input data type\. "
                     r"Actual: \(tensor\(int32\)\) , expected: \(tensor\(float\)\)\n", result.stdout)
    assert "VEXA Error: \tsdk_process_cc no engine: the handle is 0\n" in result.stdout


# ---- tensors that carry their own shapes: sdk_process_tensors_cc

def test_stages_and_their_nodes_as_configured(tmp_path, host_model):
    host = Host(tmp_path)
    host.init()
    host.lines.append("apiversion")
    host.new(host_model.config_text())
    unshaped = dict(host_model.config)
    unshaped["graph"] = graph_section(host_model.stages)
    del unshaped["graph"][1]["output"][1]["shape"]
    host.new(repr(unshaped))
    host.new(scalar_and_free_onnx(tmp_path / "scalar.onnx"))
    host.lines.append("stages @0")
    for stage, outputs in [(0, 0), (0, 1), (1, 0), (1, 1)]:
        host.nodes("@0", stage, outputs)
    host.nodes("@0", 1, 1, capacity=1)       # a record fewer than the nodes: the count still
    host.nodes("@0", 1, 1, capacity="null")  # and with no room at all
    host.nodes("@1", 1, 1)
    host.nodes("@2", 0, 0)
    host.lines.append("stages @2")
    result = host.run()

    assert "host: apiversion 2 2\n" in result.stdout
    assert result.codes("stages") == [2, 1]
    a, b = ("a", 11, 2, (-1, 3)), ("b", 11, 2, (-1, 3))
    y, z = ("y", 9, 2, (-1, 2)), ("z", 12, 2, (-1, 2))
    assert result.nodes == [
        (2, [a, b]), (1, [("c", 11, 2, (-1, 3))]), (1, [("x", 9, 2, (-1, 2))]), (2, [y, z]),
        (2, [y]), (2, []),
        (2, [y, ("z", 12, -1, ())]),                          # no shape configured
        (2, [("x", 11, 3, (2, -1, -1)), ("sr", 9, 0, ())]),  # a scalar has rank 0
    ]


def test_stage_questions_refused_with_their_error_text(tmp_path, host_model):
    host = Host(tmp_path)
    host.init()
    host.new(host_model.config_text())
    deep = dict(host_model.config)
    deep["graph"] = graph_section(host_model.stages)
    deep["graph"][0]["input"][1]["shape"] = [None] + [1] * 8
    host.new(repr(deep))
    cases = [  # (call, the Error line without its prefix)
        ("stages 0", "sdk_stage_count_cc no engine: the handle is 0"),
        ("stages 987654", "sdk_stage_count_cc bad handle 987654"),
        ("nodes 0 0 0 8", "sdk_stage_nodes_cc no engine: the handle is 0"),
        ("nodes @0 2 0 8", "sdk_stage_nodes_cc bad stage 2 , the engine has 2 stages"),
        ("nodes @0 -1 1 8", "sdk_stage_nodes_cc bad stage -1 , the engine has 2 stages"),
        ("nodes @0 0 2 8", "sdk_stage_nodes_cc outputs is 2 , 0 asks for the inputs and 1 for "
                           "the outputs"),
        ("nodes @0 0 0 -1", "sdk_stage_nodes_cc room for -1 nodes at a buffer"),
        ("nodes @0 0 0 null3", "sdk_stage_nodes_cc room for 3 nodes at null"),
        ("nodes @1 0 0 8", "sdk_stage_nodes_cc node b has 9 dimensions , a record holds at most 8"),
        ("delete @0", None),
        ("nodes @0 0 0 8", "sdk_stage_nodes_cc bad handle {handle}"),
        ("stages @0", "sdk_stage_count_cc bad handle {handle}"),
    ]
    for call, line in cases:
        host.lines.append(call)
        if line:
            host.last_error(4096)
    result = host.run()

    handle = result.codes("new")[0]
    assert handle > 0 and result.codes("new")[1] > 0
    assert result.codes("stages") == [-1, -1, -1]
    assert [count for count, _ in result.nodes] == [-1] * 8
    lines = [line.format(handle=handle) for _, line in cases if line]
    assert [text for _, text in result.errors] == lines
    for line in lines:
        assert "VEXA Error: \t" + line + "\n" in result.stdout


def test_pretrained_minilm_by_node_name_equals_onnxruntime_and_the_tensor_call(tmp_path):
    support = python_test_builders()
    MINILM_OUTPUT, MINILM_WIDTH = support.MINILM_OUTPUT, support.MINILM_WIDTH
    path = support.minilm_model()
    feeds = support.minilm_inputs(batch=2, sequence=9)
    room = 2 * 9 * MINILM_WIDTH * 4
    host = Host(tmp_path)
    host.init()
    host.new(repr(support.minilm_config(path, log_level=4)))
    named = host.named("@0", 0, dict(reversed(list(feeds.items()))), {MINILM_OUTPUT: room})
    positional = host.tensors("@0", 0, list(feeds.values()), [room])
    # A name the stage does not have leaves the host nothing to place.
    renamed = {"ids": feeds["input_ids"], "attention_mask": feeds["attention_mask"],
               "token_type_ids": feeds["token_type_ids"]}
    host.named("@0", 0, renamed, {MINILM_OUTPUT: room})
    result = host.run()

    assert result.codes("new")[0] > 0
    assert result.codes("tensors") == [0, 0]
    assert "host: named missing input_ids" in result.stdout
    assert result.reported[:2] == [[(11, 3, (2, 9, MINILM_WIDTH), room)]] * 2
    hidden = result.outputs[named][MINILM_OUTPUT]
    with open(hidden, "rb") as f:
        by_name = f.read()
    assert by_name == result.output(positional, 0)
    expected, = support.onnxruntime_outputs(path, feeds)
    np.testing.assert_allclose(np.frombuffer(by_name, np.float32).reshape(expected.shape),
                               expected, rtol=1e-5, atol=1e-5)


def test_tensors_of_any_rank_at_two_shapes_on_one_engine(tmp_path):
    model = tmp_path / "scalar.onnx"
    host = Host(tmp_path)
    host.init()
    host.new(scalar_and_free_onnx(model))
    calls = []
    for shape, rate in [((2, 3, 4), 3), ((2, 5, 1), -2)]:
        x = np.arange(np.prod(shape), dtype=np.float32).reshape(shape) - 4.5
        sr = np.array(rate, np.int64)
        # sr's type given as 0: the node's own
        name = host.tensors("@0", 0, [x, (sr, 0, 8, ())], [x.nbytes + 8, 8])
        calls.append((x, sr, name))
    host.lines.append("version")
    result = host.run()

    assert result.codes("tensors") == [0, 0]
    for (x, sr, name), reported in zip(calls, result.reported):
        assert reported == [(11, 3, x.shape, x.nbytes), (9, 0, (), 8)]
        y, t = onnxruntime_run(model.read_bytes(), {"x": x, "sr": sr})
        assert result.output(name, 0) == y.tobytes() + bytes([FILL]) * 8
        assert result.output(name, 1) == t.tobytes()
    assert re.search(r"host: version \d+\.\d+\.\d+\n", result.stdout)


def test_tensor_calls_refused_with_their_error_text(tmp_path):
    host = Host(tmp_path)
    host.init()
    host.new(scalar_and_free_onnx(tmp_path / "scalar.onnx"))
    host.last_error(64)                      # no error yet on this thread
    x = np.ones((2, 3, 4), np.float32)
    sr = np.array(2, np.int64)
    cases = [  # (inputs, rooms, status, the Error line without its prefix)
        ([x, sr], [92, 8], -1, "sdk_process_tensors_cc output 0 (y) needs 96 bytes , its buffer holds 92"),
        ([(x, 12, 96, x.shape), sr], [96, 8], -5,
         "sdk_process_tensors_cc input 0 (x) is given as type 12 , the node's type is 11 (float32)"),
        ([(x, 11, 92, x.shape), sr], [96, 8], -5,
         "sdk_process_tensors_cc input 0 (x) holds 92 bytes , its shape (2,3,4) of float32 needs 96"),
        ([(x, 11, 96, (2, 12)), (sr, 9, 8, (1,))], [96, 8], -1, None),   # the session's refusal
        ([(x, 11, 96, (1,) * 9), sr], [96, 8], -5,
         "sdk_process_tensors_cc input 0 (x) has rank 9 , a tensor holds 0 to 8 dimensions"),
        ([(x, 11, 0, (2, -3, 4)), sr], [96, 8], -5,
         "sdk_process_tensors_cc input 0 (x) has the shape (2,-3,4) , a dimension cannot be negative"),
        ([x], [96, 8], -1, "sdk_process_tensors_cc stage 0 takes 2 inputs , 1 given"),
        ([x, sr], [96], -1, "sdk_process_tensors_cc stage 0 gives 2 outputs , room for 1 given"),
    ]
    names = []
    for inputs, rooms, _, _ in cases:
        names.append(host.tensors("@0", 0, inputs, rooms))
        host.last_error(4096)
    host.last_error(12)                      # cut to 11 bytes and the NUL
    host.last_error(0)                       # only the length
    after = host.tensors("@0", 0, [x, sr], [96, 8])
    host.new(repr({"model_dir": str(tmp_path / "none.bin"), "engine": 3,
                   "graph": [{"input": [{"node": "t", "dtype": "str", "shape": [None]}],
                              "output": [{"node": "o", "dtype": "float32", "shape": [None, 2]}]}]}))
    host.last_error(4096)
    result = host.run()

    assert result.codes("tensors") == [status for _, _, status, _ in cases] + [0]
    assert result.errors[0] == ("0", "")
    for (inputs, rooms, _, line), name, (length, text) in zip(cases, names, result.errors[1:]):
        for k, room in enumerate(rooms):
            assert result.output(name, k) == bytes([FILL]) * room      # nothing written
        if line is None:
            line = ("C_onnx_resource::OnProcess stage 0 failed , InvalidArgument: [ONNXRuntimeError] "
                    ": 2 : INVALID_ARGUMENT : Invalid rank for input: x Got: 2 Expected: 3 Please "
                    "fix either the inputs/outputs or the model.")
        assert text == line and int(length) == len(line)
        assert "VEXA Error: \t" + line + "\n" in result.stdout
    # The result too large for its room still reports every output.
    assert result.reported[0] == [(11, 3, (2, 3, 4), 96), (9, 0, (), 8)]
    last = cases[-1][3]
    assert result.errors[len(cases) + 1] == (str(len(last)), last[:11])
    assert result.errors[len(cases) + 2] == (str(len(last)), "")
    assert result.output(after, 0) == (x * 2).tobytes()
    assert result.codes("new")[1] == 0
    fasttext = ("sdk_new_cc engine 3 (fastText) takes and gives texts: text engines run through "
                "the Python path (orlith.sdk_process), not through the C and Java calls")
    assert "VEXA Error: \t" + fasttext + "\n" in result.stdout
    assert result.errors[-1] == (str(len(fasttext)), fasttext)


def test_convolution_net_at_two_image_sizes_equals_onnxruntime(tmp_path):
    plain, text = conv_onnx(tmp_path / "conv.onnx")
    host = Host(tmp_path)
    host.init()
    host.new(text)
    rng = np.random.default_rng(5)
    calls = []
    for height, width in [(8, 6), (17, 32)]:
        image = rng.standard_normal((1, 3, height, width)).astype(np.float32)
        expected = onnxruntime_run(plain, {"image": image})[0]
        calls.append((image, expected, host.tensors("@0", 0, [image], [expected.nbytes])))
    result = host.run()
    assert result.codes("tensors") == [0, 0]
    for (image, expected, name), reported in zip(calls, result.reported):
        assert reported == [(11, 4, expected.shape, expected.nbytes)]
        assert result.output(name, 0) == expected.tobytes()


def test_key_file_in_the_c_host(tmp_path, host_model):
    good, shared = tmp_path / "model.key", tmp_path / "shared.key"
    for path, mode in ((good, 0o600), (shared, 0o644)):
        path.write_text(f"{KEY.hex()}\n{IV.hex()}\n")
        path.chmod(mode)
    host = Host(tmp_path)
    host.init()
    host.new(host_model.config_text(aes={"use": 1, "key_file": str(good)}))
    host.new(host_model.config_text(aes={"use": 1, "key_file": str(shared)}))
    host.last_error(4096)
    arrays = host_model.inputs(0, 2)
    name = host.process("@0", 0, 2, arrays, [24])
    result = host.run()
    assert result.codes("new")[1] == 0 and result.codes("process") == [0]
    assert result.output(name, 0) == host_model.expected(0, arrays)[0].tobytes()
    assert f"'key_file': '{good}'" in result.stdout       # the path is printed, it is no secret
    assert result.errors[0][1] == (f"vexa_py::Parse_aes_config key_file {shared} may be read by its "
                                   f"group or others (mode 0644): a key file must be readable by its "
                                   f"owner alone (chmod 600 {shared})")
    for secret in (KEY, IV):
        assert secret.hex() not in result.stdout and secret.decode() not in result.stdout

@pytest.mark.parametrize("encrypted", [False, True], ids=["plain", "encrypted"])
def test_tf_v1_saved_model_as_the_first_engine(tmp_path, encrypted):
    """TensorFlow's deprecation wrapper looks up its caller's frame: the first creation of a
    process on a 1.x saved model prints its notice from there."""
    config, x, expected = tf_v1_saved_model(tmp_path, encrypted)
    host = Host(tmp_path)
    host.init()
    host.new(config)
    name = host.process("@0", 0, 4, [x], [expected.nbytes])
    host.nodes("@0", 0, 0)
    host.delete("@0")
    host.uninit()
    result = host.run({"TF_CPP_MIN_LOG_LEVEL": "2"})
    assert result.codes("new")[0] > 0, result.stdout[-3000:] + result.stderr[-3000:]
    assert result.codes("process") == [0]
    assert result.output(name, 0) == expected.tobytes()
    # The engine knows the input by its graph tensor's name; a host by the configured one.
    assert result.nodes == [(1, [("features", 11, 2, (-1, 3))])]
    assert result.codes("uninit") == [0]
    assert TF_V1_LOADER_NOTICE in result.stderr
    assert "f_code" not in result.stderr


def test_configuration_text_is_evaluated_in_main(tmp_path, host_model):
    """The text sees the host's __main__ namespace, not the library's own frame it runs beneath."""
    host = Host(tmp_path)
    host.init()
    host.new(host_model.config_text()[:-1] + ", 'model_dir': __name__ + '.missing'}")
    result = host.run()
    assert result.codes("new") == [0]
    assert "VEXA Info: \tmodel_dir __main__.missing,engine 1," in result.stdout


# ---- promises at the edges

def test_sealed_only_settings_refuse_every_other_file(tmp_path):
    cases = sealed_only_refusals(tmp_path)
    host = Host(tmp_path)
    host.init()
    for text, _ in cases.values():
        host.new(text)
        host.last_error(4096)
    result = host.run({"TF_CPP_MIN_LOG_LEVEL": "2"})
    assert result.codes("new") == [0] * len(cases), result.stdout[-3000:]
    for (name, (_, line)), (_, text) in zip(cases.items(), result.errors):
        assert re.fullmatch(line, text), (name, text)
        assert re.search("VEXA Error: \t" + line + "\n", result.stdout), name


def test_every_failure_leaves_the_frameworks_reason_as_the_last_error(tmp_path, host_model, orlith):
    python_test_builders()
    from support import encrypt, keys_that_pass_the_padding
    noise = np.random.default_rng(25).bytes(3 << 20)
    files = {"noise.bin": noise, "noise.aes": encrypt(noise, KEY, IV),
             "noise.sealed": orlith.sealed_encode(noise, KEY, IV)}
    for name, data in files.items():
        (tmp_path / name).write_bytes(data)
    refusal = r"\w+: \[ONNXRuntimeError\] : \d+ : [A-Z_]+ : .+"
    stopped = "C_onnx_resource::onnx_Session_ex the framework stopped reading the model: "
    aes = {"use": 1, "key": KEY, "iv": IV}
    creations = [  # (configuration changes, the reason the last error must hold)
        ({"model_dir": str(tmp_path / "noise.bin"), "aes": {"use": 0}}, refusal),
        ({"model_dir": str(tmp_path / "noise.aes"), "aes": aes}, re.escape(stopped) + refusal),
        ({"model_dir": str(tmp_path / "noise.sealed"), "aes": aes}, re.escape(stopped) + refusal),
    ]
    with open(host_model.path, "rb") as f:
        encrypted = f.read()
    for key in keys_that_pass_the_padding(encrypted, 3, iv=IV):
        creations.append(({"aes": dict(aes, key=key)}, refusal))
    host = Host(tmp_path)
    host.init()
    for changes, _ in creations:
        host.new(host_model.config_text(**changes))
        host.last_error(4096)
    graph = graph_section(host_model.stages)
    graph[0]["input"][0]["dtype"] = "int32"        # the model's a is float32
    host.new(host_model.config_text(graph=graph))
    a, b = host_model.inputs(0, 2)
    host.process(f"@{len(creations)}", 0, 2, [a.view(np.int32), b], [24])
    host.last_error(4096)
    result = host.run()
    assert result.codes("new")[:len(creations)] == [0] * len(creations)
    assert result.codes("process") == [-1]
    for (changes, reason), (_, text) in zip(creations, result.errors):
        assert re.search(reason, text), (changes, text)
        assert "VEXA Error: \t" + text.splitlines()[0] + "\n" in result.stdout
    call = result.errors[-1][1]
    assert re.fullmatch(r"C_onnx_resource::OnProcess stage 0 failed , " + refusal, call), call


def test_an_input_with_a_free_dimension_is_sent_to_the_tensor_call(tmp_path, host_model):
    config = dict(host_model.config)
    graph = graph_section(host_model.stages)
    graph[0]["input"][1]["shape"] = [None, None]
    config["graph"] = graph
    host = Host(tmp_path)
    host.init()
    host.new(repr(config))
    a, b = host_model.inputs(0, 2)
    name = host.process("@0", 0, 2, [a, b], [24])
    host.last_error(4096)
    result = host.run()
    line = ("sdk_process_cc input 1 (b) has no size known for batch 2 and shape (-1,-1) (dimension "
            "1 is free): a free dimension needs the tensor call, sdk_process_tensors_cc "
            "(vexa.sdk_process_tensors in Java)")
    assert result.codes("process") == [-5]
    assert result.errors == [(str(len(line)), line)]
    assert "VEXA Error: \t" + line + "\n" in result.stdout
    assert result.output(name, 0) == bytes([FILL]) * 24
