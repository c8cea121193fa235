#!/bin/sh
# pip's route: pip install --no-build-isolation ./python into a fresh virtual
# environment (with the pip the interpreter bundles), nothing fetched from an
# index, nothing written outside the temporary directory; then the package
# used from there, away from the source tree.
set -eu
python=$1 source=$2
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
"$python" -m venv "$t/venv"
HOME=$t PIP_CONFIG_FILE=/dev/null PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 \
  PIP_NO_CACHE_DIR=1 PYTHONDONTWRITEBYTECODE=1 TMPDIR=$t \
  "$t/venv/bin/python" -m pip install -q --no-build-isolation "$source/python"
cd "$t"
env -u PYTHONPATH "$t/venv/bin/python" - <<'PY'
import sys
import iso2022cn
assert iso2022cn.__file__.startswith(sys.prefix + "/"), (iso2022cn.__file__, sys.prefix)
assert "中𠀋".encode("iso-2022-cn") == b"\x1b$)A\x0eVP\x1b$+I\x1bO!D\x0f"
assert b"\x1b$)A\x0eVP\x0f".decode("iso2022_cn_ext") == "中"
print("installed by pip in", sys.prefix)
PY
"$t/venv/bin/python" -m pip uninstall -q -y iso2022cn
