"""Tools around the orlith runtime: the `orlith` command, model inspection and serving.

Everything here uses only the public functions of the `orlith` extension module.
"""
