"""Writes the protocol's service definition as a FileDescriptorSet, from the generated modules
that tritonclient ships (the ones the Python binding serves), dependencies first: the native
front end is generated from exactly the messages the Python side speaks.

    python write_descriptors.py OUTPUT
"""
import sys

from google.protobuf import descriptor_pb2
from tritonclient.grpc import service_pb2


def ordered(file, seen, out):
    if file.name in seen:
        return
    seen.add(file.name)
    for dependency in file.dependencies:
        ordered(dependency, seen, out)
    out.append(file)


def main(path):
    files = []
    ordered(service_pb2.DESCRIPTOR, set(), files)
    descriptors = descriptor_pb2.FileDescriptorSet()
    for file in files:
        descriptors.file.add().ParseFromString(file.serialized_pb)
    with open(path, "wb") as out:
        out.write(descriptors.SerializeToString())


if __name__ == "__main__":
    main(sys.argv[1])
