"""Prove that the binary wheel installs and passes the test suite on a machine without the
libraries it was built against, and that a source build without them fails with a hint.

    python tools/test_wheel.py --wheel-dir dist --sdist dist/zavorer-0.1.0.tar.gz --python python3.12

Every check runs in a private mount namespace (`unshare -m`) in which empty files and folders
are bind-mounted over the system's BLAS, LAPACK, OpenBLAS, gfortran and quadmath libraries,
Armadillo's library and headers, and, for the wheel, the C/C++ compilers and CMake. Nothing
changes outside the namespace. Needs root, or unprivileged user namespaces.

1. For each --python: a fresh virtual environment installs the wheel with its `test` extra
   (binary packages only), shows that the hidden libraries cannot be loaded, that `_ovik`
   comes from the environment with the OpenBLAS bundled in the wheel and that the package's
   own kernels (`zavorer._kernels`) come from it too, then runs tests from a copy of tests/
   (with the examples and data it reads) outside the source tree: by default those that load
   the compiled modules and run the whole analysis end to end (`--tests` takes pytest
   arguments instead, e.g. `--tests tests` for the whole suite).
2. With --sdist: building the sdist without Armadillo's headers, without the serial OpenBLAS,
   or without a C++ compiler fails with a message that names the Debian package to install.
"""

from __future__ import annotations

import argparse
import glob
import json
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
MULTIARCH = sysconfig.get_config_var("MULTIARCH") or "x86_64-linux-gnu"
LIB_DIRS = [f"/usr/lib/{MULTIARCH}", f"/lib/{MULTIARCH}", "/usr/lib64", "/usr/lib", "/lib64"]
BLAS_FOLDERS = ["openblas-serial", "openblas-pthread", "openblas-openmp", "blas", "lapack", "atlas"]
BLAS_FILES = ["libopenblas*.so*", "libblas.so*", "libcblas.so*", "liblapack.so*", "liblapacke.so*"]
RUNTIME_FILES = ["libgfortran.so*", "libquadmath.so*", "libarmadillo.so*"]
HEADERS = [
    "/usr/include/armadillo",
    "/usr/include/armadillo_bits",
    f"/usr/include/{MULTIARCH}/openblas*",
    "/usr/include/cblas*.h",
    "/usr/include/lapack*.h",
    f"/usr/include/{MULTIARCH}/cblas*.h",
]
COMPILERS = ["cc", "c++", "gcc", "g++", "clang", "clang++"]
# What the suite needs besides tests/: the examples it runs, the data they read, the bench tools
# whose generator and plain script it tests, the calibration study whose fixed-seed part it runs,
# and the README and documentation pages whose examples it checks.
SUITE_DIRS = ["tests", "examples", "data", "bench", "calibration", "docs"]
SUITE_FILES = ["README.md"]
# What the wheel can break is its binaries and what they load: the core's and the kernels' tests,
# the pages' examples and one analysis end to end by the installed console script. The rest of
# the suite is pure Python, run by `make test` against the same code.
WHEEL_TESTS = [
    "tests",
    "--ignore=tests/package",
    "tests/package/test_zavorer_kernels.py",
    "tests/package/test_zavorer_findings.py",
    "tests/package/test_zavorer_cli.py",
]


def say(message: str) -> None:
    print(f"test_wheel: {message}", flush=True)


def fail(message: str) -> None:
    print(f"test_wheel: FAILED: {message}", file=sys.stderr, flush=True)
    raise SystemExit(1)


# --- what to hide --------------------------------------------------------------------------


def existing(patterns: list[str]) -> list[str]:
    """Real paths of everything the glob patterns match, symlinks resolved, without repeats
    and without what lies inside another of them (a covered folder hides its files)."""
    found = {os.path.realpath(p) for pattern in patterns for p in glob.glob(pattern)}
    return outermost(p for p in found if os.path.exists(p))


def outermost(paths) -> list[str]:
    paths = sorted(set(paths))
    folders = [p for p in paths if os.path.isdir(p)]
    return [p for p in paths if not any(p.startswith(d + os.sep) for d in folders)]


def hidden_blas() -> list[str]:
    return existing([f"{d}/{f}" for d in LIB_DIRS for f in BLAS_FOLDERS + BLAS_FILES])


def hidden_serial_blas() -> list[str]:
    return existing([f"{d}/openblas-serial" for d in LIB_DIRS])


def hidden_libraries() -> list[str]:
    return outermost(
        hidden_blas()
        + existing([f"{d}/{f}" for d in LIB_DIRS for f in RUNTIME_FILES])
        + existing(HEADERS)
    )


def hidden_tools(names: list[str]) -> list[str]:
    paths = []
    for name in names:
        for d in os.environ.get("PATH", "").split(os.pathsep):
            candidate = Path(d) / name
            if candidate.exists():  # a pyenv shim and what it points to alike
                paths += [str(candidate), os.path.realpath(candidate)]
    return sorted(set(paths))


# --- the namespace -------------------------------------------------------------------------


def in_namespace(hide: list[str], command: list[str], absent: list[str] = (), **kw):
    """Run `command` in a new private mount namespace with `hide` covered by empty stand-ins
    and `absent` gone from its folder (which is replaced by a view without it)."""
    with tempfile.TemporaryDirectory(prefix="zavorer-hide-") as tmp:
        empty_dir = Path(tmp) / "dir"
        empty_file = Path(tmp) / "file"
        empty_dir.mkdir(mode=0o755)
        empty_file.touch(mode=0o644)  # not executable, so a covered program cannot run either
        mounts = [
            f"mount --bind {empty_dir if os.path.isdir(p) else empty_file} '{p}'" for p in hide
        ]
        parents = sorted({os.path.dirname(p) for p in absent})
        for k, parent in enumerate(parents):
            # A stand-in folder of links to the original, which stays reachable under `orig`.
            orig, view = Path(tmp) / f"orig{k}", Path(tmp) / f"view{k}"
            orig.mkdir()
            view.mkdir()
            for entry in os.listdir(parent):
                if os.path.join(parent, entry) not in absent:
                    (view / entry).symlink_to(orig / entry)
            mounts += [f"mount --bind '{parent}' {orig}", f"mount --bind {view} '{parent}'"]
        script = " && ".join(["set -e", *mounts]) + ' && exec "$@"'
        unshare = ["unshare", "--mount", "--propagation", "private"]
        if os.geteuid() != 0:
            unshare.insert(1, "--map-root-user")
        return subprocess.run([*unshare, "sh", "-c", script, "sh", *command], text=True, **kw)


# --- inside the namespace, in the fresh environment ----------------------------------------

PROOF = r"""
import ctypes, ctypes.util, json, os, shutil, subprocess, sys
hidden = json.loads(sys.argv[1])
# The system copies are there by name (the loader cache still lists them) but cannot be loaded.
for stem in ("openblas", "blas", "lapack", "gfortran", "quadmath", "armadillo"):
    soname = ctypes.util.find_library(stem)
    if soname:
        try:
            ctypes.CDLL(soname)
        except OSError:
            continue
        sys.exit(f"the system's {soname} can still be loaded")
for path in hidden:
    if os.path.isfile(path) and os.path.getsize(path) != 0:
        sys.exit(f"{path} is not hidden")
    if os.path.isdir(path) and os.listdir(path):
        sys.exit(f"{path} is not hidden")
if os.path.exists("/usr/include/armadillo_bits/config.hpp"):
    sys.exit("Armadillo's headers are visible")
for tool in ("cc", "c++", "gcc", "g++", "cmake"):
    if shutil.which(tool):
        try:
            ok = subprocess.run([tool, "--version"], capture_output=True).returncode == 0
        except OSError:
            ok = False
        if ok:
            sys.exit(f"{tool} still runs")

import numpy as np
import _ovik
import zavorer._kernels
for module in (_ovik, zavorer._kernels):
    if not module.__file__.startswith(sys.prefix + os.sep):
        sys.exit(f"{module.__name__} comes from {module.__file__}, not from {sys.prefix}")
c = np.array([0.0, 1.0])
_ovik.trajectory.integrated_distance(c, c, c[::-1].copy(), c)  # the quadrature rule: LAPACK's dsyevd
zavorer._kernels.arrangements(5, 0, 1, 0, 2)
with open("/proc/self/maps") as f:
    mapped = {line.split()[-1] for line in f if "/" in line}
native = sorted(p for p in mapped if any(k in os.path.basename(p) for k in ("blas", "lapack", "gfortran", "quadmath", "armadillo")))
outside = [p for p in native if not p.startswith(sys.prefix + os.sep)]
if outside:
    sys.exit(f"loaded from outside the environment: {outside}")
bundled = [p for p in native if "/zavorer.libs/" in p and "openblas" in os.path.basename(p)]
if not bundled:
    sys.exit(f"the bundled OpenBLAS is not loaded: {native}")
# Every bundled library is listed with the files that state its licence, and those are there.
import importlib.metadata
dist = importlib.metadata.distribution("zavorer")
files = {str(f): f for f in dist.files}
licenses = [n for n in files if "/licenses/bundled/" in n]
index_name = next(n for n in licenses if n.endswith("/index.txt"))
index = dict(line.split(": ", 1) for line in files[index_name].read_text().splitlines() if ": Debian package " in line)
libs = sorted(n.split("/", 1)[1] for n in files if n.startswith("zavorer.libs/"))
if not libs or sorted(index) != libs:
    sys.exit(f"bundled libraries {libs} but licences listed for {sorted(index)}")
for lib, where in index.items():
    for name in where.split("; ", 1)[1].split(", "):
        if not any(n.endswith("/licenses/bundled/" + name) for n in licenses):
            sys.exit(f"{name}, the licence of {lib}, is not installed")
print("_ovik:", _ovik.__file__)
print("zavorer._kernels:", zavorer._kernels.__file__)
print("bundled:", *(f"{k}: {v}" for k, v in index.items()), sep="\n  ")
print("BLAS/LAPACK/Fortran runtime in the process:", *native, sep="\n  ")
"""


def inside(args: argparse.Namespace) -> None:
    """Runs in the namespace: a fresh environment, the wheel, the proof, the suite."""

    def step(command: list[str], failure: str, **kw) -> None:
        if subprocess.run(command, **kw).returncode != 0:
            fail(f"{failure} ({args.python})")

    work = Path(args.work)
    venv = work / "venv"
    py = str(venv / "bin" / "python")
    step([args.python, "-m", "venv", str(venv)], "could not create a virtual environment")
    say(f"installing {Path(args.wheel).name}[test] into a fresh environment ({args.python})")
    step(
        [
            py,
            "-m",
            "pip",
            "install",
            "-q",
            "--disable-pip-version-check",
            "--only-binary=:all:",
            f"{args.wheel}[test]",
        ],
        "the wheel did not install",
    )
    step(
        [py, "-c", PROOF, json.dumps(args.hidden)],
        "the libraries are not hidden, or _ovik does not run on its own",
    )
    suite = work / "suite"
    for name in SUITE_DIRS:
        if (ROOT / name).is_dir():
            shutil.copytree(ROOT / name, suite / name, ignore=shutil.ignore_patterns("__pycache__"))
    for name in SUITE_FILES:
        shutil.copy2(ROOT / name, suite / name)
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    env["PATH"] = os.pathsep.join([str(venv / "bin"), env.get("PATH", "")])  # its console scripts
    env["VIRTUAL_ENV"] = str(venv)
    say(f"running the test suite from {suite}")
    step(
        [py, "-m", "pytest", "-q", "-ra", "-p", "no:cacheprovider", *args.tests],
        "the test suite failed against the installed wheel",
        cwd=suite,
        env=env,
    )


# --- outside -------------------------------------------------------------------------------


def check_install(wheel: Path, python: str, keep: bool, tests: list[str]) -> None:
    hide = outermost(hidden_libraries() + hidden_tools(COMPILERS + ["cmake"]))
    say(f"hiding {len(hide)} system paths: " + ", ".join(hide))
    work = Path(tempfile.mkdtemp(prefix="zavorer-wheel-test-"))
    try:
        out = in_namespace(
            hide,
            [
                sys.executable,
                str(Path(__file__).resolve()),
                "--inside",
                "--work",
                str(work),
                "--wheel",
                str(wheel.resolve()),
                "--python",
                python,
                "--hidden",
                json.dumps(hide),
                f"--tests={json.dumps(tests)}",
            ],
        )
        if out.returncode != 0:
            fail(f"the wheel test with {python} failed")
    finally:
        if not keep:
            shutil.rmtree(work, ignore_errors=True)


def check_build_hint(
    sdist: Path, package: str, what: str, hide: list[str] = (), absent: list[str] = ()
) -> None:
    """Building the sdist without `what` fails, and the message names `package`."""
    with tempfile.TemporaryDirectory(prefix="zavorer-sdist-") as tmp:
        out = in_namespace(
            hide,
            [
                sys.executable,
                "-m",
                "pip",
                "wheel",
                "--no-deps",
                "--no-build-isolation",
                "--disable-pip-version-check",
                "-w",
                tmp,
                str(sdist.resolve()),
            ],
            absent=absent,
            capture_output=True,
        )
    text = out.stdout + out.stderr
    flat = " ".join(text.split())  # CMake wraps its messages
    if out.returncode == 0:
        fail(f"the sdist built although {what} was hidden")
    if f"apt-get install {package}" not in flat or "Traceback" in text:
        fail(
            f"building without {what} did not end with a hint to install {package}:\n{text[-3000:]}"
        )
    message = flat[flat.index("CMake Error") :].split(" -- Configuring incomplete")[0]
    say(f"without {what}, the source build stops with: {message}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--wheel-dir", type=Path, default=ROOT / "dist")
    parser.add_argument("--sdist", type=Path)
    parser.add_argument("--python", action="append", help="interpreter(s) to test the wheel with")
    parser.add_argument("--keep", action="store_true", help="keep the environments for inspection")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--work", help=argparse.SUPPRESS)
    parser.add_argument("--wheel", help=argparse.SUPPRESS)
    parser.add_argument("--hidden", type=json.loads, help=argparse.SUPPRESS)
    parser.add_argument(
        "--tests",
        type=lambda text: json.loads(text) if text.startswith("[") else text.split(),
        default=WHEEL_TESTS,
        help="pytest arguments for the suite run against the wheel (default: the compiled "
        "modules' tests and the analysis end to end; 'tests' for the whole suite)",
    )
    args = parser.parse_args()
    if args.inside:
        args.python = args.python[0]
        inside(args)
        return 0
    if shutil.which("unshare") is None:
        fail("needs unshare (util-linux)")
    wheels = sorted(args.wheel_dir.glob("zavorer-*-manylinux*.whl"))
    if len(wheels) != 1:
        fail(
            f"expected one manylinux wheel in {args.wheel_dir}, found {[w.name for w in wheels]}: run 'make wheel'"
        )
    for python in args.python or [sys.executable]:
        check_install(wheels[0], python, args.keep, args.tests)
    if args.sdist:
        # An empty stand-in would still satisfy a search for the header by name.
        check_build_hint(
            args.sdist,
            "libarmadillo-dev",
            "Armadillo's headers",
            absent=existing(["/usr/include/armadillo", "/usr/include/armadillo_bits"]),
        )
        check_build_hint(
            args.sdist, "libopenblas0-serial", "the serial OpenBLAS", hide=hidden_serial_blas()
        )
        check_build_hint(args.sdist, "g++", "a C++ compiler", hide=hidden_tools(COMPILERS))
    say("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
