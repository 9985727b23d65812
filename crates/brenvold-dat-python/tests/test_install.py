"""The module installs as users install it: pip into a fresh venv (offline, Debian's packages,
no build isolation) and `cmake --install`, and imports from there with /usr/bin/python3."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import SOURCE_ROOT

CHECK = ("import brenvold_dat, sys; a = brenvold_dat.open(sys.argv[1]); "
         "print(brenvold_dat.__file__); print(len(a), a.survey().region_count)")


def persistent_dir(name, fallback):
    """A directory under the build tree when CTest runs us (so that a second run rebuilds only
    what changed), else a temporary one."""
    base = os.environ.get("BRENVOLD_PY_WORK_DIR")
    path = Path(base) / name if base else fallback / name
    path.mkdir(parents=True, exist_ok=True)
    return path


def source_copy(tmp_path):
    """The project's sources copied out of the checkout: pip and setuptools write their build
    directory and egg-info beside setup.py, and nothing may write into the source tree."""
    copy = persistent_dir("pip-source", tmp_path)  # one place, so that the kept build stays valid
    shutil.rmtree(copy)
    shutil.copytree(SOURCE_ROOT, copy, ignore=shutil.ignore_patterns(
        ".git", "build", "build-*", "dats", "*.egg-info", "__pycache__"))
    return copy / "crates" / "brenvold-dat-python"


def test_pip_install_into_a_fresh_venv(sample, tmp_path):
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    env = dict(os.environ, BRENVOLD_PY_BUILD_DIR=str(persistent_dir("pip-build", tmp_path)), PIP_NO_INDEX="1")
    env.pop("PYTHONPATH", None)  # the build tree's package must not stand in for the installed one
    if shutil.which("ccache"):
        env.setdefault("CMAKE_CXX_COMPILER_LAUNCHER", "ccache")
    r = subprocess.run([str(venv / "bin" / "pip"), "install", "--no-build-isolation", "--no-index", str(source_copy(tmp_path))],
                       env=env, capture_output=True, text=True)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    r = subprocess.run([str(venv / "bin" / "python"), "-c", CHECK, str(sample)], env=env, capture_output=True,
                       text=True, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    installed, counts = r.stdout.splitlines()
    assert Path(installed).is_relative_to(venv) and counts == "14 4"
    package_dir = Path(installed).parent
    assert (package_dir / "py.typed").exists() and (package_dir / "__init__.pyi").exists()


def test_cmake_install_places_it_where_python_finds_it(sample, tmp_path):
    build = os.environ.get("BRENVOLD_BUILD_DIR")
    if not build:
        pytest.skip("BRENVOLD_BUILD_DIR is not set (run through CTest)")
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", build, "--prefix", str(prefix), "--component", "python"], check=True,
                   capture_output=True)
    version = f"python{sys.version_info.major}.{sys.version_info.minor}"
    site = prefix / "lib" / version / "dist-packages"
    env = dict(os.environ, PYTHONPATH=str(site))
    r = subprocess.run(["/usr/bin/python3", "-c", CHECK, str(sample)], env=env, capture_output=True, text=True,
                       cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    installed, counts = r.stdout.splitlines()
    assert Path(installed).is_relative_to(site) and counts == "14 4"
