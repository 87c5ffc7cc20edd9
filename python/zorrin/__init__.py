"""zorrin: the TensorRT plug-in library of orlith.

The package holds zorrin_engine<major>.<minor>.so; orlith's TensorRT engine ("engine": 2) finds
it through this package's location. There is nothing to call from Python.
"""

# The plug-in's entry points are a fixed binary contract that cannot carry the "trt" section's
# session_options. orlith's TensorRT engine leaves the onnxruntime.SessionOptions it made from
# them here, under the identity of the creating thread (threading.get_ident()), and the
# plug-in's creation on that thread takes them out again.
_session_options = {}
