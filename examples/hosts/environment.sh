# Sourced by the host examples: the interpreter's prefix and a work folder removed on exit.
PYTHON=${PYTHON:-python3}
here="$(cd "$(dirname "${BASH_SOURCE[1]}")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$("$PYTHON" -c 'import sys; print(sys.prefix)')"
# Nothing else: the library finds its interpreter's libpython by its run path, and the embedded
# interpreter sees the packages of the environment the library is installed in.
