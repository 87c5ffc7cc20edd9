#!/usr/bin/env bash
# Builds the C host against the installed package (pkg-config) and runs it on an encrypted model.
set -euo pipefail
PYTHON=${PYTHON:-python3}
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$("$PYTHON" -c 'import sys; print(sys.prefix)')"
site="$("$PYTHON" -c 'import sysconfig; print(sysconfig.get_path("platlib"))')"
# The library carries no run path: the loader finds this interpreter's libpython here, not
# another of the same version that the system may have.
libdir="$("$PYTHON" -c 'import sysconfig; print(sysconfig.get_config_var("LIBDIR"))')"
export LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
"$PYTHON" "$here/make_model.py" "$work"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
cc "$here/add.c" -o "$work/add" $(pkg-config --cflags --libs orlith)
# The embedded interpreter sees the base installation's packages; add the environment's own.
PYTHONPATH="$site${PYTHONPATH:+:$PYTHONPATH}" "$work/add" "$work/config.txt"
