"""Builds the extension with the project's own CMake build (the library and the module only) and
places it in the package. Used by `pip install --no-build-isolation crates/brenvold-dat-python`.

BRENVOLD_PY_BUILD_DIR, when set, is the CMake build directory to use (kept between installs, so
that a second install only rebuilds what changed); otherwise one under setuptools' build_temp."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent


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


setup(ext_modules=[Extension("brenvold_dat._brenvold_dat", sources=[])], cmdclass={"build_ext": CMakeBuild})
