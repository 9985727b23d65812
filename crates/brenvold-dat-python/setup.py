"""Builds the extension with the project's own CMake build (the library and the module only) and
places it in the package. Used by `pip install --no-build-isolation crates/brenvold-dat-python`
from a venv made by Debian's interpreter:

    /usr/bin/python3 -m venv --system-site-packages venv
    venv/bin/pip install --no-build-isolation --no-index crates/brenvold-dat-python

The module is built for the interpreter running this, against Debian's pybind11 (found by CMake)
and used with Debian's numpy; setuptools' wheel command comes from Debian's python3-wheel. Another
interpreter (pyenv's, a venv without the system's packages) is refused here, with the line to run
instead, rather than failing later with "invalid command 'bdist_wheel'" or a module that cannot
load. BRENVOLD_PY_ANY_PYTHON=1 builds for it anyway.

Nothing is written into the source tree: setuptools' build directory and egg-info go to a
temporary directory. BRENVOLD_PY_BUILD_DIR, when set, is the CMake build directory to use (kept
between installs, so that a second install only rebuilds what changed); otherwise one under that
temporary directory."""

import atexit
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
DEBIAN_PYTHON = "/usr/bin/python3"
INSTALL = (f"{DEBIAN_PYTHON} -m venv --system-site-packages venv && "
           "venv/bin/pip install --no-build-isolation --no-index crates/brenvold-dat-python")


def refuse_other_interpreters() -> None:
    """Stops with a message naming the fix when this interpreter is not the one the module is
    built for, or lacks the system's packages the build and the module need."""
    if os.environ.get("BRENVOLD_PY_ANY_PYTHON") == "1":
        return
    missing = [name for name in ("wheel", "numpy") if importlib.util.find_spec(name) is None]
    if sys.base_prefix == "/usr" and not missing:
        return
    if sys.base_prefix != "/usr":
        why = (f"{sys.executable} is Python {sys.version.split()[0]} from {sys.base_prefix}, not Debian's "
               f"{DEBIAN_PYTHON}, for which the module is built (with Debian's pybind11 and numpy)")
    else:
        why = (f"{sys.executable} cannot import {' and '.join(missing)}: the venv was made without "
               "--system-site-packages, which brings Debian's python3-wheel and python3-numpy into it")
    sys.exit(f"brenvold-dat: cannot build the Python module here: {why}.\n"
             f"Install it from a venv made by {DEBIAN_PYTHON} with the system's packages:\n    {INSTALL}\n"
             "(BRENVOLD_PY_ANY_PYTHON=1 builds for this interpreter anyway.)")


def scratch_dir() -> Path:
    """A directory outside the source tree for setuptools' build files, removed at exit."""
    path = Path(tempfile.mkdtemp(prefix="brenvold-dat-python-"))
    atexit.register(shutil.rmtree, path, ignore_errors=True)
    return path


class CMakeBuild(build_ext):
    def build_extension(self, ext: Extension) -> None:
        build_dir = Path(os.environ.get("BRENVOLD_PY_BUILD_DIR") or Path(self.build_temp).resolve() / "cmake")
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build_dir),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DBRENVOLD_BUILD_TESTS=OFF",
            "-DBRENVOLD_BUILD_CLI=OFF",
            "-DBRENVOLD_BUILD_PYTHON=ON",
            # The interpreter running this build is the one the module must match.
            f"-DPython_EXECUTABLE={sys.executable}",
        ]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        subprocess.check_call(configure)
        subprocess.check_call(["cmake", "--build", str(build_dir), "--target", "_brenvold_dat",
                               "-j", str(os.cpu_count() or 1)])
        built = sorted((build_dir / "python" / "brenvold_dat").glob("_brenvold_dat*.so"))
        if not built:
            raise RuntimeError(f"the CMake build in {build_dir} made no _brenvold_dat extension")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(built[0], target)


refuse_other_interpreters()
SCRATCH = scratch_dir()
setup(
    ext_modules=[Extension("brenvold_dat._brenvold_dat", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    # Defaults only: a command line's --build-base or --egg-base still wins.
    options={"build": {"build_base": str(SCRATCH / "build")}, "egg_info": {"egg_base": str(SCRATCH)}},
)
