"""Helpers of the plug-in tests: encrypted copies, broken plug-in packages in a temporary folder."""
import os
import shutil
import subprocess

import orlith

KEY = bytes(range(16))
IV = bytes(range(16, 32))


def encrypt_file(source, target, key=KEY, iv=IV):
    with open(source, "rb") as f:
        status, data = orlith.sdk_aes_encode_decode({"mode": 0, "data": f.read(), "key": key, "iv": iv})
    assert status == 0
    with open(target, "wb") as f:
        f.write(data)
    return str(target)


def aes_section(key=KEY, iv=IV):
    return {"use": 1, "key": key, "iv": iv}


def installed_package_dir(name):
    """Where pip put the plug-in package, found without importing it into this process."""
    import importlib.util
    return os.path.dirname(importlib.util.find_spec(name).origin)


def make_package(root, name, library=None, library_name=None, source=None, symbols=()):
    """A package `name` under root, optionally holding a library: a copy of `library`, or one
    built from C `source` exporting `symbols` (each an int-returning stub)."""
    package = root / name
    package.mkdir(parents=True, exist_ok=True)
    (package / "__init__.py").write_text("")
    if library:
        shutil.copy(library, package / library_name)
    if symbols:
        c_file = root / f"{name}_stub.c"
        c_file.write_text("".join(f"int {symbol}(void) {{ return 0; }}\n" for symbol in symbols))
        subprocess.run(["cc", "-shared", "-fPIC", "-o", str(package / library_name), str(c_file)],
                       check=True)
    return package
