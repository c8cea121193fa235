#!/usr/bin/env python3
"""Runs the commands of README.md as they are written there.

The README keeps its commands in indented blocks. Every block is one of:

- a session: its commands start with "$ "; the lines after a command, up to
  the next command, are what it prints on standard output. Each command runs
  from a folder that sees the source tree (and so build/release) and writes
  into a temporary folder; its output must be exactly the lines shown.
- a block without "$ ": each line is a command (a line ending in "\\"
  continues on the next). It must match a rule of BLOCKS below, which says
  how the test runs it, or which other test or CI job runs it and what this
  test checks of it instead. A block of od bytes after a command block that
  ends in od is that command's output, compared with the end of what it
  printed.

A block that matches no rule fails the test, with its line number: write it
as a session, or add a rule to BLOCKS.

usage: readme_commands.py SOURCE_DIR release|sanitize
  release   runs every block but the fuzz example, from SOURCE_DIR with the
            release build in SOURCE_DIR/build/release;
  sanitize  runs the fuzz example, bounded, with SOURCE_DIR/build/sanitize.
"""
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

OD_LINE = re.compile(r"^( [0-9a-f]{2})+$")


def blocks_of(text):
    """The README's indented blocks: (first line number, dedented lines)."""
    lines = text.split("\n")
    out = []
    i = 0
    while i < len(lines):
        line = lines[i]
        prev_blank = i == 0 or not lines[i - 1].strip()
        if prev_blank and line.startswith("    ") and line.strip():
            # List items continue with two spaces, so a block inside one is
            # indented by six (od's lines start with a space of their own).
            before = next((l for l in reversed(lines[:i]) if l.strip()), "")
            indent = 6 if before.startswith(("- ", "  ")) and line.startswith(" " * 6) else 4
            start = i
            body = []
            while i < len(lines) and (
                    not lines[i].strip() or lines[i].startswith(" " * indent)):
                body.append(lines[i][indent:])
                i += 1
            while body and not body[-1].strip():
                body.pop()
            out.append((start + 1, body))
        else:
            i += 1
    return out


def commands_of(body):
    """The commands of a block without prompts, continuation lines joined."""
    cmds, cur = [], ""
    for line in body:
        if not line.strip():
            continue
        cur += line
        if cur.endswith("\\"):
            cur = cur[:-1] + " "
            continue
        cmds.append(cur.strip())
        cur = ""
    if cur:
        cmds.append(cur.strip())
    return cmds


class Failure(Exception):
    pass


class Runner:
    def __init__(self, src, mode):
        self.src = src
        self.mode = mode
        self.tmp = tempfile.mkdtemp(prefix="readme-commands.")
        # The folder the commands run from: every top-level entry of the
        # source tree linked in, so that build/release, samples/ and tools/
        # are where the README says, and whatever a command writes lands here.
        self.view = os.path.join(self.tmp, "view")
        os.mkdir(self.view)
        for name in os.listdir(src):
            if name != ".git":
                os.symlink(os.path.join(src, name), os.path.join(self.view, name))
        self.home = os.path.join(self.tmp, "home")
        os.mkdir(self.home)
        self.copy = None
        self.env = dict(os.environ, HOME=self.home, LANG="C.UTF-8", LC_ALL="C.UTF-8")
        for var in ("GCONV_PATH", "ICONV_CN_MODULE_DIR", "PYTHONPATH", "VIRTUAL_ENV"):
            self.env.pop(var, None)
        self.ran = []

    def close(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run(self, cmd, cwd, env=None, timeout=900):
        p = subprocess.run(["bash", "-o", "pipefail", "-c", cmd], cwd=cwd,
                           env=env or self.env, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=timeout)
        out = p.stdout.decode("utf-8", "replace")
        err = p.stderr.decode("utf-8", "replace")
        if p.returncode != 0:
            raise Failure(f"`{cmd}` exited with {p.returncode}\n"
                          f"stdout (end):\n{out[-2000:]}\nstderr (end):\n{err[-3000:]}")
        self.ran.append(cmd)
        return out, err

    def fresh_copy(self):
        """A copy of the sources without build trees, as a new user has it."""
        if self.copy is None:
            self.copy = os.path.join(self.tmp, "copy")
            shutil.copytree(self.src, self.copy, symlinks=True,
                            ignore=shutil.ignore_patterns(".git", "build"))
            # Its release build leaves out the tests and the benchmarks, which
            # the test command builds and runs anyway: the README's commands
            # then build what they install, and the presets' own settings
            # hold.
            os.makedirs(os.path.join(self.copy, "build", "release"))
            with open(os.path.join(self.copy, "build", "release", "CMakeCache.txt"), "w") as f:
                f.write("GI_TESTS:BOOL=OFF\nGI_BENCHMARKS:BOOL=OFF\n")
        return self.copy


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


# What the rules below do with a block: each gets the runner, the block's
# commands and the output block that follows it (or None), and returns a line
# saying where the block is covered.

def ci_packages(r, cmds, shown):
    """The packages line: CI's script installs the same list."""
    ci = read(os.path.join(r.src, ".ci", "run"))
    m = re.search(r"apt-get install -y --no-install-recommends \\\n(.*?)\n\n", ci, re.S)
    if not m:
        raise Failure(".ci/run has no apt-get install line")
    ci_pkgs = set(m.group(1).replace("\\", " ").split())
    readme_pkgs = set(cmds[0].split("apt-get install -y", 1)[1].split())
    if ci_pkgs != readme_pkgs:
        raise Failure(f"README installs {sorted(readme_pkgs - ci_pkgs)} that .ci/run does not, "
                      f".ci/run {sorted(ci_pkgs - readme_pkgs)} that the README does not")
    missing = [p for p in sorted(readme_pkgs)
               if subprocess.run(["dpkg-query", "-W", "-f=${Status}", p],
                                 capture_output=True, text=True).stdout != "install ok installed"]
    if missing:
        raise Failure(f"packages of the README not installed here: {missing}")
    return "not run here (needs root and the network): .ci/run installs the same packages; all are installed here"


def ci_test_command(r, cmds, shown):
    ci = read(os.path.join(r.src, ".ci", "run"))
    if cmds[0] not in ci.split("\n"):
        raise Failure(f".ci/run does not run `{cmds[0]}` as written")
    return "not run here (it runs this test): .ci/run runs it as written"


def expect_tail(out, shown, cmd):
    want = "\n".join(shown) + "\n"
    if not out.endswith(want):
        raise Failure(f"`{cmd}` printed, at the end:\n{out[-len(want) - 200:]}\nthe README shows:\n{want}")


def in_copy(r, cmds, shown):
    """Run in a fresh copy of the sources, with HOME a temporary folder."""
    copy = r.fresh_copy()
    env = dict(r.env)
    prefix = os.path.join(r.home, "cn")
    if any("pkg-config" in c for c in cmds):
        # The README's own advice for a prefix outside the system's; the
        # library's run-time path given as LD_LIBRARY_PATH instead of -rpath,
        # leaving the command as written.
        if not os.path.isdir(prefix):
            raise Failure("the kit's commands need the installation block before them")
        env["PKG_CONFIG_PATH"] = os.path.join(prefix, "lib", "pkgconfig")
        env["LD_LIBRARY_PATH"] = os.path.join(prefix, "lib")
    out = err = ""
    for c in cmds:
        out, err = r.run(c, copy, env)
    if shown is not None:
        # Shown output comes with nothing on standard error.
        expect_tail(out, shown, cmds[-1])
        if err:
            raise Failure(f"`{cmds[-1]}` printed on standard error:\n{err[-2000:]}")
    if any("CMAKE_INSTALL_PREFIX" in c for c in cmds):
        cn = os.path.join(prefix, "bin", "iconv-cn")
        if not os.access(cn, os.X_OK):
            raise Failure(f"the installation block installed no {cn}")
        got, _ = r.run(f"'{cn}' -f UCS-2LE samples/hello.ucs2le | od -An -tx1", copy)
        want, _ = r.run("build/release/src/cli/iconv-cn -f UCS-2LE samples/hello.ucs2le | od -An -tx1", copy)
        if got != want:
            raise Failure("the installed iconv-cn converts the sample otherwise than the build's")
    if any("a.out" in c for c in cmds):
        want, _ = r.run("build/release/src/cli/iconv-cn -f UCS-2LE samples/hello.ucs2le | od -An -tx1", copy)
        if out != want:
            raise Failure(f"the example printed\n{out}\niconv-cn prints\n{want}")
    return "run in a fresh copy of the sources"


def bridge(r, cmds, shown):
    """The bridge's iconv lines, on the sample in place of in.txt and in.cn."""
    # in.txt in the form the commands read it from.
    sample = "hello.txt" if any("-f UTF-8" in c for c in cmds) else "hello.ucs2le"
    shutil.copy(os.path.join(r.src, "samples", sample), os.path.join(r.view, "in.txt"))
    cn, _ = r.run("build/release/src/cli/iconv-cn -f UCS-2LE samples/hello.ucs2le", r.view)
    with open(os.path.join(r.view, "in.cn"), "w", encoding="utf-8") as f:
        f.write(cn)
    utf8 = read(os.path.join(r.src, "samples", "hello.txt"))
    for c in cmds:
        out, _ = r.run(c, r.view)
        if "-t ISO-2022-CN" in c and out != cn:
            raise Failure(f"`{c}` printed\n{out!r}\niconv-cn prints\n{cn!r}")
        if "-t UTF-8" in c and out != utf8:
            raise Failure(f"`{c}` printed\n{out!r}\nnot samples/hello.txt")
    return "run from the source tree, with the sample as in.txt and its conversion as in.cn"


def packaged_iconv(r, cmds, shown):
    """The system's iconv with the package installed: here with the
    package's configuration as the build tree has it."""
    env = dict(r.env, GCONV_PATH=os.path.join(r.src, "build", "release", "iconv", "gconv-package"))
    want, _ = r.run("build/release/src/cli/iconv-cn -f UTF-8 samples/hello.txt", r.view)
    for c in cmds:
        out, _ = r.run(c, r.view, env)
        if out != want:
            raise Failure(f"`{c}` printed\n{out!r}\niconv-cn prints\n{want!r}")
    return ("run with GCONV_PATH=build/release/iconv/gconv-package (the package's configuration); "
            "with the package installed and no GCONV_PATH by install_debian_package")


def debian_package(r, cmds, shown):
    script = read(os.path.join(r.src, "tests", "install_deb.sh"))
    if "packaging/build-deb.sh" not in script or "apt-get install" not in script:
        raise Failure("tests/install_deb.sh no longer builds with packaging/build-deb.sh and installs with apt-get")
    m = re.search(r"set\(GI_KIT_VERSION (\S+)\)", read(os.path.join(r.src, "packaging", "CMakeLists.txt")))
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
    for c in cmds:
        for deb in re.findall(r"\S+\.deb", c):
            name = os.path.basename(deb)
            if "*" not in name and m and name != f"iconv-cn_{m.group(1)}_{arch}.deb":
                raise Failure(f"the package is iconv-cn_{m.group(1)}_{arch}.deb, the README names {name}")
    return ("not run here (installs into the system): install_debian_package builds with "
            "packaging/build-deb.sh and installs with apt-get in an isolated root; the file name checked")


def in_view(r, cmds, shown):
    env = dict(r.env, VIRTUAL_ENV=os.path.join(r.tmp, "venv"))
    out = ""
    for c in cmds:
        out, _ = r.run(c, r.view, env)
    if shown is not None:
        expect_tail(out, shown, cmds[-1])
    if any("--component python" in c for c in cmds):
        found = [d for d, _, files in os.walk(env["VIRTUAL_ENV"]) if "__init__.py" in files
                 and d.endswith("iso2022cn")]
        if not found:
            raise Failure("the Python install put no iso2022cn package under VIRTUAL_ENV")
    return "run from the source tree"


def fuzz(r, cmds, shown):
    """The fuzz example, bounded: a few seconds, in a temporary folder, the
    coverage build in it too."""
    if r.mode != "sanitize":
        return None
    env = dict(r.env, GI_COVERAGE_BUILD=os.path.join(r.tmp, "coverage"))
    for c in cmds:
        c = re.sub(r"-max_total_time=\d+", "-max_total_time=5", c)
        r.run(c, r.view, env)
    return "run bounded (-max_total_time=5) from a temporary folder"


def pip_route(r, cmds, shown):
    return ("not run here (builds afresh into a virtual environment): Python.pip runs it "
            "with python/tests/pip_install.sh")


def illustration(r, cmds, shown):
    return "not a command: bytes shown with their meaning"


# (name, pattern on the block's first command, action, where it runs when the
# mode leaves it out)
BLOCKS = [
    ("packages", r"^apt-get update && apt-get install", ci_packages, None),
    ("quick start", r"^cmake --preset release && cmake --build --preset release", in_copy, None),
    ("test command", r"^cmake --workflow --preset release && cmake --workflow --preset sanitize",
     ci_test_command, None),
    ("installation", r"^cmake --preset release -DCMAKE_INSTALL_PREFIX=", in_copy, None),
    ("kit example", r"^cc .*examples/convert_file\.c", in_copy, None),
    ("kit example with CMake", r"^cmake -S examples ", in_copy, None),
    ("bridge", r"^GCONV_PATH=build/release/iconv/\S+ iconv ", bridge, None),
    ("Debian package", r"^packaging/build-deb\.sh", debian_package, None),
    ("packaged iconv", r"^iconv -f \S+ -t ISO-2022-CN-GI ", packaged_iconv, None),
    ("Python install", r"^cmake --install build/release --component python", in_view, None),
    ("exhaustive", r"^GI_EXHAUSTIVE_SHARE=all build/release/tests/test_exhaustive", in_view, None),
    ("fuzz example", r"^python3 tools/make_fuzz_seeds\.py ", fuzz, "readme_fuzz_example in the sanitize build"),
    # Any other command of the build tree's programs, alone or fed by
    # printf: run as it stands (its od bytes compared when shown).
    ("build tree program", r"^(printf '[^']*' \| )?build/release/\S+", in_view, None),
    ("bytes explained", r"^[0-9a-f]{2}  [0-9a-f]{2}", illustration, None),
    ("Python pip install", r"^pip install --no-build-isolation \./python$", pip_route, None),
]


def session(r, body):
    cmds = []  # (command, expected lines)
    for line in body:
        if line.startswith("$ "):
            cmds.append([line[2:], []])
        elif cmds and cmds[-1][0].endswith("\\") and not cmds[-1][1]:
            cmds[-1][0] = cmds[-1][0][:-1] + " " + line.strip()
        elif cmds:
            cmds[-1][1].append(line)
        else:
            raise Failure("a session must start with a command ($ ...)")
    for cmd, shown in cmds:
        out, _ = r.run(cmd, r.view)
        # A terminal shows output without a final line feed the same way.
        want = "\n".join(shown)
        if out not in (want, want + "\n") or (not want and out):
            raise Failure(f"`{cmd}` printed\n{out}\nthe README shows\n{want}")


def main():
    src, mode = os.path.abspath(sys.argv[1]), sys.argv[2]
    blocks = blocks_of(read(os.path.join(src, "README.md")))
    r = Runner(src, mode)
    failures = []
    report = []
    try:
        i = 0
        while i < len(blocks):
            line, body = blocks[i]
            i += 1
            try:
                if any(l.startswith("$ ") for l in body):
                    if mode == "release":
                        session(r, body)
                        report.append((line, "session", "run, output compared"))
                    continue
                cmds = commands_of(body)
                rule = next((b for b in BLOCKS if re.search(b[1], cmds[0])), None)
                if rule is None:
                    raise Failure(
                        f"a block this test does not know:\n    {cmds[0]}\n"
                        "Write its commands as '$ COMMAND' lines followed by what each prints "
                        "(run from the source tree, output compared), or add a rule for it to "
                        "BLOCKS in tests/readme_commands.py saying how it is run or which test "
                        "runs it.")
                shown = None
                if (i < len(blocks) and cmds[-1].rstrip().endswith("od -An -tx1")
                        and all(OD_LINE.match(l) for l in blocks[i][1])):
                    shown = blocks[i][1]
                    i += 1
                name, _, action, other = rule
                if mode == "sanitize" and action is not fuzz:
                    continue
                where = action(r, cmds, shown)
                report.append((line, name, where or f"run by {other}"))
            except (Failure, subprocess.TimeoutExpired) as e:
                failures.append(f"README.md:{line}: {e}")
    finally:
        r.close()
    for line, name, where in report:
        print(f"README.md:{line}: {name}: {where}")
    if mode == "sanitize" and not any(n == "fuzz example" for _, n, _ in report):
        failures.append("the README shows no fuzz example")
    for f in failures:
        print("FAIL:", f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
