#!/usr/bin/env bash
# Builds the C host against the installed package (pkg-config) and runs it on an encrypted model.
set -euo pipefail
source "$(dirname "$0")/environment.sh"
"$PYTHON" "$here/make_model.py" "$work"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
cc "$here/add.c" -o "$work/add" $(pkg-config --cflags --libs orlith)
"$work/add" "$work/config.txt"
