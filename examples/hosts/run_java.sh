#!/usr/bin/env bash
# Compiles the Java host against the installed vexa.jar and runs it on an encrypted model.
set -euo pipefail
PYTHON=${PYTHON:-python3}
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
jar="$("$PYTHON" -c 'import sys; print(sys.prefix)')/share/java/vexa.jar"
library="$("$PYTHON" -c 'import importlib.util; print(importlib.util.find_spec("orlith").origin)')"
site="$("$PYTHON" -c 'import sysconfig; print(sysconfig.get_path("platlib"))')"
# The library carries no run path: the loader finds this interpreter's libpython here, not
# another of the same version that the system may have.
libdir="$("$PYTHON" -c 'import sysconfig; print(sysconfig.get_config_var("LIBDIR"))')"
export LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
"$PYTHON" "$here/make_model.py" "$work"
javac -cp "$jar" -d "$work" "$here/Add.java"
PYTHONPATH="$site${PYTHONPATH:+:$PYTHONPATH}" \
  java -cp "$jar:$work" "-Dorlith.library=$library" Add "$work/config.txt"
