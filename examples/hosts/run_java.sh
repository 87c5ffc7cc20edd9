#!/usr/bin/env bash
# Compiles the Java host against the installed vexa.jar and runs it on an encrypted model.
set -euo pipefail
source "$(dirname "$0")/environment.sh"
jar="$prefix/share/java/vexa.jar"
library="$("$PYTHON" -c 'import importlib.util; print(importlib.util.find_spec("orlith").origin)')"
"$PYTHON" "$here/make_model.py" "$work"
javac -cp "$jar" -d "$work" "$here/Add.java"
java -cp "$jar:$work" "-Dorlith.library=$library" Add "$work/config.txt"
