"""Shared fixtures: the built tool and executables (paths from CMake through the environment),
a sample archive made by `brenvold-dat sample`, and the archives of the C++ tests' corpus."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

SOURCE_ROOT = Path(os.environ.get("BRENVOLD_SOURCE_ROOT", Path(__file__).resolve().parents[3]))


def _executable(variable: str) -> Path:
    value = os.environ.get(variable)
    if not value or not Path(value).exists():
        pytest.skip(f"{variable} does not name a built executable")
    return Path(value)


@pytest.fixture(scope="session")
def work_dir(tmp_path_factory) -> Path:
    return tmp_path_factory.mktemp("brenvold")


@pytest.fixture(scope="session")
def tool() -> Path:
    return _executable("BRENVOLD_DAT_TOOL")


@pytest.fixture(scope="session")
def survey_exe() -> Path:
    return _executable("BRENVOLD_SURVEY_EXE")


def run_tool(tool: Path, *args, check: bool = True) -> subprocess.CompletedProcess:
    return subprocess.run([str(tool), *map(str, args)], capture_output=True, check=check)


@pytest.fixture(scope="session")
def sample(tool, work_dir) -> Path:
    """The small sample: a few Regions (some compressed) and files of other types."""
    path = work_dir / "small.dat"
    run_tool(tool, "sample", path, "--profile", "small", "--seed", "7")
    return path


@pytest.fixture(scope="session")
def corpus(work_dir) -> dict:
    """name -> path of every archive the C++ fuzz seeds hold: valid shapes and damaged ones
    (names starting with "bad-")."""
    make_corpus = _executable("BRENVOLD_MAKE_CORPUS")
    out = work_dir / "corpus"
    subprocess.run([str(make_corpus), str(out)], check=True)
    return {p.name: p for p in sorted((out / "fuzz_archive").iterdir())}
