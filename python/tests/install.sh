#!/bin/sh
# The install component "python" put into a fresh virtual environment, and
# the package used from there, away from the build tree.
set -eu
cmake=$1 build=$2 python=$3
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
"$python" -m venv --without-pip "$t/venv"
"$cmake" --install "$build" --component python --prefix "$t/venv" >/dev/null
cd "$t"
env -u PYTHONPATH "$t/venv/bin/python" - <<'PY'
import sys
import iso2022cn
assert iso2022cn.__file__.startswith(sys.prefix + "/"), (iso2022cn.__file__, sys.prefix)
assert "中𠀋".encode("iso-2022-cn") == b"\x1b$)A\x0eVP\x1b$+I\x1bO!D\x0f"
assert b"\x1b$)A\x0eVP\x0f".decode("iso2022_cn_ext") == "中"
print("installed in", sys.prefix)
PY
