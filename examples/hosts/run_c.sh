#!/usr/bin/env bash
# Builds the C host against the installed package (pkg-config) and runs it on an encrypted model.
set -euo pipefail
PYTHON=${PYTHON:-python3}
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$("$PYTHON" -c 'import sys; print(sys.prefix)')"
site="$("$PYTHON" -c 'import sysconfig; print(sysconfig.get_path("platlib"))')"
"$PYTHON" "$here/make_model.py" "$work"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
cc "$here/add.c" -o "$work/add" $(pkg-config --cflags --libs orlith)
# The embedded interpreter sees the base installation's packages; add the environment's own.
PYTHONPATH="$site${PYTHONPATH:+:$PYTHONPATH}" "$work/add" "$work/config.txt"
