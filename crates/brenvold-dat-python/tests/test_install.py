"""The module installs as users install it: pip into a fresh venv made by /usr/bin/python3 (offline,
Debian's packages, no build isolation), leaving nothing in the source tree, and `cmake --install`,
and imports from there with /usr/bin/python3. Another interpreter is refused with the fix."""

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


DEBIAN_PYTHON = "/usr/bin/python3"
FIX = f"{DEBIAN_PYTHON} -m venv --system-site-packages venv && venv/bin/pip install --no-build-isolation"


def source_copy(tmp_path):
    """The project's sources copied out of the checkout, for pip to build from as it would from the
    checkout itself (so that whatever an install might leave there is seen, not left)."""
    copy = persistent_dir("pip-source", tmp_path)  # one place, so that the kept build stays valid
    shutil.rmtree(copy)
    shutil.copytree(SOURCE_ROOT, copy, ignore=shutil.ignore_patterns(
        ".git", "build", "build-*", "dats", "*.egg-info", "__pycache__"))
    return copy / "crates" / "brenvold-dat-python"


def tree(path):
    return sorted(p.relative_to(path) for p in path.rglob("*"))


def pip_install(python, venv_options, tmp_path):
    """(pip's outcome, the venv, the files of the source tree before and after)."""
    venv = tmp_path / "venv"
    subprocess.run([python, "-m", "venv", *venv_options, str(venv)], check=True, capture_output=True)
    env = dict(os.environ, BRENVOLD_PY_BUILD_DIR=str(persistent_dir("pip-build", tmp_path)), PIP_NO_INDEX="1")
    env.pop("PYTHONPATH", None)  # the build tree's package must not stand in for the installed one
    env.pop("BRENVOLD_PY_ANY_PYTHON", None)
    if shutil.which("ccache"):
        env.setdefault("CMAKE_CXX_COMPILER_LAUNCHER", "ccache")
    source = source_copy(tmp_path)
    before = tree(source.parent.parent)
    r = subprocess.run([str(venv / "bin" / "pip"), "install", "--no-build-isolation", "--no-index", str(source)],
                       env=env, capture_output=True, text=True)
    return r, venv, before, tree(source.parent.parent)


def test_pip_install_into_a_fresh_venv(sample, tmp_path):
    r, venv, before, after = pip_install(DEBIAN_PYTHON, ["--system-site-packages"], tmp_path)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    assert after == before, "left in the source tree: " + ", ".join(map(str, sorted(set(after) - set(before))))
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    r = subprocess.run([str(venv / "bin" / "python"), "-c", CHECK, str(sample)], env=env, capture_output=True,
                       text=True, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    installed, counts = r.stdout.splitlines()
    assert Path(installed).is_relative_to(venv) and counts == "14 4"
    package_dir = Path(installed).parent
    assert (package_dir / "py.typed").exists() and (package_dir / "__init__.pyi").exists()


def other_python():
    """An interpreter on PATH that is not Debian's (pyenv's, say), or None."""
    found = shutil.which("python3")
    if not found:
        return None
    r = subprocess.run([found, "-c", "import sys; print(sys.base_prefix)"], capture_output=True, text=True)
    return found if r.returncode == 0 and r.stdout.strip() != "/usr" else None


@pytest.mark.parametrize("python,options", [
    pytest.param(DEBIAN_PYTHON, [], id="venv without the system's packages"),
    pytest.param(other_python(), ["--system-site-packages"], id="another interpreter",
                 marks=pytest.mark.skipif(other_python() is None, reason="no python3 on PATH but Debian's")),
])
def test_pip_install_from_another_interpreter_names_the_fix(tmp_path, python, options):
    r, _, before, after = pip_install(python, options, tmp_path)
    output = r.stdout + r.stderr
    assert r.returncode != 0 and FIX in output and "bdist_wheel" not in output, output[-3000:]
    assert after == before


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
