"""The package's build backend: the project's CMake build of the extension,
packed into a wheel by hand, so that pip needs nothing but this source tree
(pip install --no-build-isolation ./python).

The build runs in a temporary directory: CMake configures the whole project
(tests and benchmarks left out) for the interpreter pip runs under and builds
only the extension, with Ninja where there is one; CMAKE_BUILD_PARALLEL_LEVEL
sets its jobs (default: one per processor), and the
config setting "cmake-args" (pip's --config-settings cmake-args=...) adds
arguments to the configure step, -DGI_TRANSLIT_LIBRARY=... for one.
"""

import base64
import hashlib
import os
import shlex
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import tomllib
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PACKAGE = "iso2022cn"


def _project():
    with open(os.path.join(HERE, "pyproject.toml"), "rb") as f:
        return tomllib.load(f)["project"]


def _tag():
    impl = "cp%d%d" % sys.version_info[:2]
    abi = impl + getattr(sys, "abiflags", "")
    plat = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return "%s-%s-%s" % (impl, abi, plat)


def _metadata(project):
    return ("Metadata-Version: 2.1\nName: %s\nVersion: %s\nSummary: %s\nRequires-Python: %s\n"
            % (project["name"], project["version"], project["description"],
               project["requires-python"]))


def get_requires_for_build_wheel(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    project = _project()
    dist_info = "%s-%s.dist-info" % (project["name"], project["version"])
    os.makedirs(os.path.join(metadata_directory, dist_info), exist_ok=True)
    with open(os.path.join(metadata_directory, dist_info, "METADATA"), "w") as f:
        f.write(_metadata(project))
    return dist_info


def _build(build_dir, config_settings):
    extra = shlex.split((config_settings or {}).get("cmake-args", ""))
    configure = ["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                 "-DGI_TESTS=OFF", "-DGI_BENCHMARKS=OFF",
                 "-DPython3_EXECUTABLE=" + sys.executable] + extra
    if shutil.which("ninja"):
        configure += ["-G", "Ninja"]
    build = ["cmake", "--build", build_dir, "--target", "gi_python_codec"]
    if "CMAKE_BUILD_PARALLEL_LEVEL" not in os.environ:
        build += ["--parallel", str(os.cpu_count() or 1)]
    # The output goes to standard error: pip shows it with -v, or on failure.
    subprocess.run(configure, check=True, stdout=sys.stderr)
    subprocess.run(build, check=True, stdout=sys.stderr)
    pkg = os.path.join(build_dir, "python", PACKAGE)
    return [(os.path.join(pkg, name), PACKAGE + "/" + name) for name in sorted(os.listdir(pkg))
            if name.endswith((".py", ".so"))]


def _record_line(arcname, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d\n" % (arcname, digest, len(data))


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    project = _project()
    name, version, tag = project["name"], project["version"], _tag()
    dist_info = "%s-%s.dist-info" % (name, version)
    wheel_name = "%s-%s-%s.whl" % (name, version, tag)
    with tempfile.TemporaryDirectory() as build_dir:
        files = _build(build_dir, config_settings)
        meta = [(dist_info + "/METADATA", _metadata(project).encode()),
                (dist_info + "/WHEEL",
                 ("Wheel-Version: 1.0\nGenerator: %s build_backend\nRoot-Is-Purelib: false\n"
                  "Tag: %s\n" % (PACKAGE, tag)).encode())]
        licence = os.path.join(ROOT, "LICENSE")
        if os.path.exists(licence):
            with open(licence, "rb") as f:
                meta.append((dist_info + "/LICENSE", f.read()))
        record = ""
        path = os.path.join(wheel_directory, wheel_name)
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as whl:
            for src, arcname in files:
                with open(src, "rb") as f:
                    data = f.read()
                whl.writestr(arcname, data)
                record += _record_line(arcname, data)
            for arcname, data in meta:
                whl.writestr(arcname, data)
                record += _record_line(arcname, data)
            record += dist_info + "/RECORD,,\n"
            whl.writestr(dist_info + "/RECORD", record)
    return wheel_name
