"""zorrin: the TensorRT plug-in library of orlith.

The package holds zorrin_engine<major>.<minor>.so; orlith's TensorRT engine ("engine": 2) finds
it through this package's location. There is nothing to call from Python.
"""
