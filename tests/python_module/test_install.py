"""An installed pybasecall imports from its prefix and finds the installed
plovan_client through its run path, not the build tree's."""

import os
import pathlib
import subprocess
import sys

import pytest

MODULE_FOLDER = pathlib.Path("lib", "python3.11", "dist-packages")


def test_installed_module_imports_with_the_installed_library(tmp_path):
    build = os.environ.get("PLOVAN_BUILD_DIR")
    if not build:
        pytest.fail("PLOVAN_BUILD_DIR does not name the build tree")
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", build, "--prefix", str(prefix)], check=True,
                   stdout=subprocess.DEVNULL)
    environment = dict(os.environ, PYTHONPATH=str(prefix / MODULE_FOLDER))
    script = (
        "import pybasecall\n"
        "print(pybasecall.__file__)\n"
        "print(*[line.split()[-1] for line in open('/proc/self/maps')"
        " if 'libplovan_client' in line][:1])\n"
    )
    # Run away from the build tree: "-c" puts the current folder first on the path.
    output = subprocess.run([sys.executable, "-c", script], env=environment, cwd=tmp_path, check=True,
                            capture_output=True, text=True).stdout.split("\n")
    assert pathlib.Path(output[0]).parent == prefix / MODULE_FOLDER
    assert pathlib.Path(output[1]).resolve().is_relative_to(prefix.resolve())
