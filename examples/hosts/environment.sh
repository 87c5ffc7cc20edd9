# Sourced by the host examples: the interpreter's paths, a work folder removed on exit, and the
# environment a C or Java program needs to use the installed library.
PYTHON=${PYTHON:-python3}
here="$(cd "$(dirname "${BASH_SOURCE[1]}")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$("$PYTHON" -c 'import sys; print(sys.prefix)')"
site="$("$PYTHON" -c 'import sysconfig; print(sysconfig.get_path("platlib"))')"
# The library carries no run path: the loader finds this interpreter's libpython here, not
# another of the same version that the system may have.
libdir="$("$PYTHON" -c 'import sysconfig; print(sysconfig.get_config_var("LIBDIR"))')"
export LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
# The embedded interpreter sees the base installation's packages; add the environment's own.
export PYTHONPATH="$site${PYTHONPATH:+:$PYTHONPATH}"
