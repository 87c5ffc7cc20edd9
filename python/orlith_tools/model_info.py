"""Model inspection: the inputs and outputs of a model, and a configuration that runs it.

Reads ONNX files (with onnx), TensorFlow frozen graphs and saved models (with tensorflow; every
signature is listed) and fastText models (from the model file's header). An encrypted or sealed
model is decrypted in memory with the module's own codec; nothing plain is written to disk.
"""
from __future__ import annotations

import argparse
import json
import os
import pprint
import struct
import sys
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Tuple

import orlith

from . import keys
from .backends import engine_number
from .datatypes import HOST_NAMES, LIBRARY_TYPE_NAMES, refusing_hosts
from .errors import ToolError
from .source_files import open_source_file

FASTTEXT_MAGIC = 793712314
FASTTEXT_SUPERVISED = 3

Shape = Optional[List[Optional[int]]]


@dataclass
class Tensor:
    """One input or output: its name in the model, element type and shape (None: unknown rank)."""
    name: str
    dtype: str
    shape: Shape

    def node(self) -> Dict[str, Any]:
        """The node entry of a configuration's graph section."""
        entry: Dict[str, Any] = {"node": self.name, "dtype": self.dtype}
        if self.shape is not None:
            entry["shape"] = list(self.shape)
        return entry


@dataclass
class Signature:
    """A named entry point of the model (a saved model's signature; "" for single-graph models)."""
    key: str
    inputs: List[Tensor]
    outputs: List[Tensor]
    tags: List[str] = field(default_factory=list)


@dataclass
class ModelInfo:
    """What inspection found, and the configuration that runs the chosen signature."""
    path: str
    kind: str
    signatures: List[Signature]
    config: Dict[str, Any]
    notes: List[str] = field(default_factory=list)


def config_dtype(name: str) -> str:
    """The configuration's name for a framework's element type name (texts are "str")."""
    return "str" if name in ("string", "object", "bytes") else name


# ---- reading ---------------------------------------------------------------------------------

def read_model_bytes(path: str, key: Optional[Tuple[bytes, bytes]]) -> bytes:
    """The plain bytes of a model file, decrypted in memory when a key is given."""
    try:
        with open_source_file(path) as f:
            data = f.read()
    except OSError as error:
        raise ToolError(f"{path}: {error.strerror}") from None
    if orlith.is_sealed(data[:16]):
        if key is None:
            raise ToolError(f"{path}: a sealed model file; give its key (--key-file or "
                            "--encrypted) to inspect the model in it")
        try:
            return orlith.sealed_decode(data, key[0], key[1], path)
        except ValueError as error:
            raise ToolError(str(error)) from None
    if key is None:
        return data
    status, plain = orlith.sdk_aes_encode_decode({"mode": 1, "data": data, "key": key[0],
                                                  "iv": key[1]})
    if status != 0 or plain is None:
        raise ToolError(f"{path}: cannot be decrypted with this key")
    return plain


def file_format(path: str, key: Optional[Tuple[bytes, bytes]]) -> str:
    """What form a model file (or a saved model's saved_model.pb) is stored in. Raises
    ToolError for what is not a regular file."""
    if os.path.isdir(path):
        path = os.path.join(path, "saved_model.pb")
    try:
        with open_source_file(path) as f:
            head = f.read(16)
    except OSError:
        return "unknown"
    if orlith.is_sealed(head):
        return "sealed"
    return "encrypted" if key is not None else "plain"


FORMAT_NOTES = {
    "sealed": "model file format: sealed (AES-128-GCM in chunks, authenticated: a wrong key or "
              "any change of the file is refused)",
    "encrypted": "model file format: encrypted (AES-128-CBC, not authenticated; `orlith rekey "
                 "--sealed` gives the sealed format)",
    "plain": "model file format: plain (not encrypted)",
}


def _stage(signature: Signature) -> Dict[str, Any]:
    return {"input": [t.node() for t in signature.inputs],
            "output": [t.node() for t in signature.outputs]}


def _aes_section(key_file: Optional[str]) -> Dict[str, Any]:
    # The key itself is never printed: the section names its key file (or relies on
    # $ORLITH_KEY), which orlith_tools.config_file resolves.
    section: Dict[str, Any] = {"use": 1}
    if key_file is not None:
        section["key_file"] = os.path.abspath(key_file)
    return section


def _onnx_tensor(value: Any, notes: List[str]) -> Tensor:
    from onnx import helper
    kind = value.type.WhichOneof("value")
    if kind != "tensor_type":
        notes.append(f"{value.name} is a {kind}, not a tensor")
        return Tensor(value.name, "int64", None)
    tensor = value.type.tensor_type
    dtype = config_dtype(helper.tensor_dtype_to_np_dtype(tensor.elem_type).name)
    shape: Shape = None
    if tensor.HasField("shape"):
        shape = [d.dim_value if d.HasField("dim_value") else None for d in tensor.shape.dim]
    return Tensor(value.name, dtype, shape)


def _is_protobuf(data: bytes) -> bool:
    """Whether data is well-formed protocol buffer wire data (an ONNX model and a TensorFlow graph
    are), checked without importing TensorFlow."""
    from google.protobuf import empty_pb2
    from google.protobuf.message import DecodeError
    try:
        empty_pb2.Empty().ParseFromString(data)
    except (DecodeError, ValueError, RuntimeError):
        return False
    return True


def _read_onnx(data: bytes) -> Optional[Tuple[List[Signature], List[str]]]:
    import onnx
    from google.protobuf.message import DecodeError
    model = onnx.ModelProto()
    try:
        model.ParseFromString(data)
    except (DecodeError, ValueError, RuntimeError):
        return None
    if model.ir_version <= 0 or not model.HasField("graph") or not model.graph.output:
        return None
    notes: List[str] = []
    initialized = {t.name for t in model.graph.initializer}
    # Before IR version 4 every weight is listed as an input too; later, an input that is also
    # an initializer is a real input with a default.
    listed = [v for v in model.graph.input if model.ir_version >= 4 or v.name not in initialized]
    inputs = [_onnx_tensor(v, notes) for v in listed]
    notes.extend(f"input {v.name} has a default value" for v in listed if v.name in initialized)
    outputs = [_onnx_tensor(v, notes) for v in model.graph.output]
    return [Signature("", inputs, outputs)], notes


def _tf() -> Any:
    os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")
    import tensorflow as tf
    return tf


def _tf_tensor(name: str, info: Any, tf: Any) -> Tensor:
    dtype = config_dtype(tf.as_dtype(info.dtype).name)
    shape: Shape = None
    if not info.tensor_shape.unknown_rank:
        shape = [d.size if d.size >= 0 else None for d in info.tensor_shape.dim]
    return Tensor(name, dtype, shape)


def _read_graph_def(data: bytes) -> Optional[Signature]:
    tf = _tf()
    from google.protobuf.message import DecodeError
    graph_def = tf.compat.v1.GraphDef()
    try:
        graph_def.ParseFromString(data)
    except (DecodeError, ValueError, RuntimeError):
        return None
    if not graph_def.node or any(not node.op for node in graph_def.node):
        return None
    graph = tf.Graph()
    try:
        with graph.as_default():
            tf.compat.v1.import_graph_def(graph_def, name="")
    except (ValueError, TypeError) as error:
        raise ToolError(f"a TensorFlow graph that TensorFlow cannot import: {error}") from None

    def tensor(t: Any) -> Tensor:
        shape: Shape = None if t.shape.rank is None else list(t.shape.as_list())
        return Tensor(t.name, config_dtype(t.dtype.name), shape)

    consumed = {t.name for op in graph.get_operations() for t in op.inputs}
    not_results = {"Const", "Placeholder", "PlaceholderWithDefault", "NoOp", "Assert"}
    inputs = [tensor(op.outputs[0]) for op in graph.get_operations() if op.type == "Placeholder"]
    outputs = [tensor(t) for op in graph.get_operations() if op.type not in not_results
               for t in op.outputs if t.name not in consumed]
    return Signature("", inputs, outputs)


def _read_saved_model(folder: str,
                      key: Optional[Tuple[bytes, bytes]]) -> Tuple[List[Signature], int]:
    """Every signature of every meta graph, and the engine version that runs the model."""
    path = os.path.join(folder, "saved_model.pb")
    if not os.path.isfile(path):
        raise ToolError(f"{folder}: a folder without saved_model.pb is not a saved model")
    tf = _tf()
    from google.protobuf.message import DecodeError
    from tensorflow.core.protobuf import saved_model_pb2
    saved = saved_model_pb2.SavedModel()
    try:
        saved.ParseFromString(read_model_bytes(path, key))
    except DecodeError:
        hint = "" if key else " (an encrypted saved model needs --key-file)"
        raise ToolError(f"{path}: not a saved model{hint}") from None
    signatures = []
    engine_major = 1
    for meta_graph in saved.meta_graphs:
        tags = list(meta_graph.meta_info_def.tags)
        # Saved by tf.saved_model.save: an object graph, run through its signature functions.
        if meta_graph.object_graph_def.nodes:
            engine_major = 2
        for name in sorted(meta_graph.signature_def):
            if name.startswith("__"):  # TensorFlow's own, such as the initialisation op
                continue
            signature = meta_graph.signature_def[name]
            signatures.append(Signature(
                name, [_tf_tensor(k, v, tf) for k, v in sorted(signature.inputs.items())],
                [_tf_tensor(k, v, tf) for k, v in sorted(signature.outputs.items())], tags))
    if not signatures:
        raise ToolError(f"{folder}: the saved model has no signatures")
    return signatures, engine_major


def _read_fasttext(data: bytes) -> Optional[Tuple[int, bool, List[str]]]:
    """(vector dimension, supervised, labels) from a fastText model's header and dictionary."""
    if len(data) < 8 or struct.unpack_from("<i", data)[0] != FASTTEXT_MAGIC:
        return None
    try:
        args = struct.unpack_from("<12id", data, 8)
        dim, model = args[0], args[7]
        offset = 8 + struct.calcsize("<12id")
        size, _, _, _, _ = struct.unpack_from("<iiiqq", data, offset)
        offset += struct.calcsize("<iiiqq")
        labels = []
        for _ in range(size):
            end = data.index(b"\0", offset)
            word = data[offset:end]
            entry_type = data[end + 9]
            offset = end + 10
            if entry_type == 1:
                labels.append(word.decode("utf-8", "replace"))
    except (struct.error, ValueError, IndexError):
        raise ToolError("a fastText model whose dictionary is cut short or damaged") from None
    return dim, model == FASTTEXT_SUPERVISED, labels


# ---- configurations --------------------------------------------------------------------------

def describe(path: str, key: Optional[Tuple[bytes, bytes]] = None, key_file: Optional[str] = None,
             signature_key: Optional[str] = None) -> ModelInfo:
    """Inspects the model at path (a file or a saved-model folder)."""
    model_dir = os.path.abspath(path)
    base: Dict[str, Any] = {"model_dir": model_dir}
    stored = file_format(path, key)
    if key is not None:
        base["aes"] = _aes_section(key_file)
        if stored == "sealed":
            base["aes"]["sealed"] = 1  # so that nobody can swap in a file of the old format
    info = _describe(path, key, base, signature_key)
    if stored in FORMAT_NOTES:
        info.notes.append(FORMAT_NOTES[stored])
    return info


def _describe(path: str, key: Optional[Tuple[bytes, bytes]], base: Dict[str, Any],
              signature_key: Optional[str]) -> ModelInfo:
    if os.path.isdir(path):
        signatures, engine_major = _read_saved_model(path, key)
        chosen = _choose(signatures, signature_key, path)
        config = dict(base, engine=engine_number("tf"), device_id=-1, tf={
            "engine_major": engine_major, "model_type": 0,
            "saved_model": {"use": 1, "signature_key": chosen.key, "tags": chosen.tags}},
            graph=[_stage(chosen)])
        return ModelInfo(path, f"TensorFlow {engine_major}.x saved model", signatures, config)
    if not os.path.exists(path):
        raise ToolError(f"{path}: no such file or folder")
    data = read_model_bytes(path, key)
    fasttext = _read_fasttext(data)
    if fasttext is not None:
        dim, supervised, labels = fasttext
        text = Tensor("text", "str", [None])
        if supervised:
            output = Tensor("labels", "float32", [None, 1])
            section = {"predict_label": 1, "k": 1, "threshold": 0.0}
        else:
            output = Tensor("vector", "float32", [None, dim])
            section = {"predict_label": 0}
        signature = Signature("", [text], [output])
        notes = [f"vector dimension {dim}, {len(labels)} labels"
                 + (f": {', '.join(labels[:20])}" + (" ..." if len(labels) > 20 else "")
                    if labels else "")]
        if supervised:
            notes.append("each output row: [label index, probability] pairs, best first; "
                         "the index points into sdk_labels(handle)")
        config = dict(base, engine=engine_number("fasttext"), fasttext=section, graph=[_stage(signature)])
        return ModelInfo(path, "fastText " + ("classifier" if supervised else "word vectors"),
                         [signature], config, notes)
    wire = _is_protobuf(data)
    onnx_model = _read_onnx(data) if wire else None
    if onnx_model is not None:
        signatures, notes = onnx_model
        config = dict(base, engine=engine_number("onnx"), device_id=-1, graph=[_stage(signatures[0])])
        return ModelInfo(path, "ONNX model", signatures, config, notes)
    graph = _read_graph_def(data) if wire else None
    if graph is not None:
        config = dict(base, engine=engine_number("tf"), device_id=-1, tf={"engine_major": 1, "model_type": 0},
                      graph=[_stage(graph)])
        return ModelInfo(path, "TensorFlow graph", [graph], config)
    hint = "" if key else "; an encrypted model needs --key-file"
    raise ToolError(f"{path}: not an ONNX model, a TensorFlow graph or saved model, or a fastText "
                    f"model{hint}")


def _choose(signatures: List[Signature], key: Optional[str], path: str) -> Signature:
    wanted = key or "serving_default"
    for signature in signatures:
        if signature.key == wanted:
            return signature
    if key:
        raise ToolError(f"{path}: no signature {key!r} (it has "
                        f"{', '.join(s.key for s in signatures)})")
    return signatures[0]


def _shape_text(shape: Shape) -> str:
    if shape is None:
        return "unknown rank"
    return "[" + ", ".join("None" if d is None else str(d) for d in shape) + "]"


def listing(info: ModelInfo) -> List[str]:
    """The inputs and outputs of every signature, as lines for people."""
    lines = [f"{info.path}: {info.kind}"]
    for signature in info.signatures:
        if signature.key:
            tags = ", ".join(signature.tags) or "none"
            lines.append(f"signature {signature.key!r} (tags {tags})")
        for role, tensors in (("input", signature.inputs), ("output", signature.outputs)):
            for tensor in tensors:
                shape = _shape_text(tensor.shape)
                lines.append(f"  {role:7}{tensor.name}  {tensor.dtype}  {shape}")
    types = {t.dtype for s in info.signatures for t in s.inputs + s.outputs}
    for dtype in sorted(types):
        refused = refusing_hosts(dtype)
        if not refused:
            continue
        hosts = " and ".join(HOST_NAMES[host] for host in refused)
        if dtype.lower() in LIBRARY_TYPE_NAMES:
            lines.append(f"note: {dtype} nodes run from Python callers (and orlith serve) only: "
                         f"{hosts} calls cannot carry them")
        else:
            lines.append(f"note: {dtype} is a type orlith does not know: the library reads it "
                         f"as int64, {hosts} hosts refuse the engine")
    lines.extend(f"note: {note}" for note in info.notes)
    return lines


def stage_comment(number: int) -> str:
    """What the line above a stage says: the engine takes inputs by position, and two inputs
    of one type and shape given in the wrong order would run without a complaint."""
    return (f"stage {number}: callers pass the inputs in the order listed here (by position, "
            "not by name)")


WIDTH = 100


def _indented(text: str, by: int) -> str:
    return text.replace("\n", "\n" + " " * by)


def _literal(value: Any, column: int) -> str:
    return _indented(pprint.pformat(value, width=WIDTH - column, sort_dicts=False), column)


def format_config(config: Dict[str, Any], as_json: bool) -> str:
    """The configuration as a Python literal, each stage under its stage_comment line, or as
    JSON (which has no comments: the listing carries those lines)."""
    if as_json:
        return json.dumps(config, indent=2)
    entries = []
    for key, value in config.items():
        if key == "graph" and isinstance(value, list):
            stages = [f"    # {stage_comment(number)}\n    {_literal(stage, 4)}"
                      for number, stage in enumerate(value)]
            entries.append(f"{key!r}: [\n" + ",\n".join(stages) + "]")
        else:
            column = len(repr(key)) + 3
            entries.append(f"{key!r}: {_literal(value, column)}")
    return "{" + ",\n ".join(entries) + "}"


# ---- the sub-command -------------------------------------------------------------------------

def _inspect(args: argparse.Namespace) -> int:
    key = keys.load_key(args.key_file) if args.key_file or args.encrypted else None
    info = describe(args.model, key, args.key_file, args.signature)
    comments = [f"# {line}" for line in listing(info)]
    if args.json:
        comments.extend(f"# {stage_comment(number)}"
                        for number in range(len(info.config.get("graph", []))))
        print("\n".join(comments), file=sys.stderr)
        print(format_config(info.config, True))
    else:
        print("\n".join(comments + [format_config(info.config, False)]))
    return 0


def add_parser(subparsers: "argparse._SubParsersAction[Any]") -> None:
    """Registers inspect."""
    sub = subparsers.add_parser(
        "inspect", help="list a model's inputs and outputs and print a configuration for it",
        description="Reads an ONNX model, a TensorFlow frozen graph or saved-model folder (every "
                    "signature) or a fastText model and prints its inputs and outputs as comment "
                    "lines, then a configuration that sdk_new accepts, as a Python literal (a "
                    "file orlith run reads). With --json the configuration is JSON on standard "
                    "output and the listing goes to standard error. An encrypted model is "
                    "decrypted in memory; its configuration names the key file, never the key.")
    sub.add_argument("model", metavar="MODEL", help="model file or saved-model folder")
    sub.add_argument("--key-file", metavar="F", help="the model is encrypted with this key file")
    sub.add_argument("--encrypted", action="store_true",
                     help="the model is encrypted with the key in $ORLITH_KEY")
    sub.add_argument("--signature", metavar="KEY",
                     help="saved models: the signature to configure (default serving_default)")
    sub.add_argument("--json", action="store_true", help="print the configuration as JSON")
    sub.set_defaults(func=_inspect)
