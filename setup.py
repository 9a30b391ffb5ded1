"""Builds the Python package pcaframes with the project's CMake build.

The CMake component pca_python_wheel (the package, its compiled module and the engine library
beside it) is built and installed into a staging folder, and the package is taken from there.

Environment:
    PCAFRAMES_BUILD_DIR: a CMake build folder to use (configured already, or configured
        here); by default one inside setuptools' build folder.
    CMAKE_BUILD_PARALLEL_LEVEL: build jobs (by default all processors).
    PCAFRAMES_CMAKE_ARGS: more arguments for configuring, separated by spaces.
"""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

HERE = Path(__file__).resolve().parent


def version() -> str:
    text = (HERE / "CMakeLists.txt").read_text(encoding="utf-8")
    return re.search(r"project\(\s*\w+\s+VERSION\s+([0-9.]+)", text).group(1)


class BuildWithCMake(build_py):
    def run(self):
        super().run()
        build = Path(os.environ.get("PCAFRAMES_BUILD_DIR") or
                     Path(self.get_finalized_command("build").build_temp) / "cmake").resolve()
        if not (build / "CMakeCache.txt").exists():
            args = ["cmake", "-S", str(HERE), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                    "-DPCA_BUILD_TESTS=OFF", "-DPCA_BUILD_BENCH=OFF",
                    f"-DPCA_PYTHON_EXECUTABLE={sys.executable}"]
            if shutil.which("ninja"):
                args += ["-G", "Ninja"]
            args += os.environ.get("PCAFRAMES_CMAKE_ARGS", "").split()
            subprocess.run(args, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        subprocess.run(["cmake", "--build", str(build), "--target", "pcaframes_python",
                        "--parallel", jobs], check=True)
        stage = Path(self.get_finalized_command("build").build_temp).resolve() / "stage"
        shutil.rmtree(stage, ignore_errors=True)
        subprocess.run(["cmake", "--install", str(build), "--component", "pca_python_wheel",
                        "--prefix", str(stage)], check=True)
        target = Path(self.build_lib) / "pcaframes"
        target.mkdir(parents=True, exist_ok=True)
        for old in list(target.glob("_pcaframes*")) + list(target.glob("libpcaframes*")):
            old.unlink()  # an earlier build's, under another name
        files = list((stage / "pcaframes").iterdir())
        # A library under its SONAME only (the link's name, the file's bytes), not twice.
        linked = {f.resolve() for f in files if f.is_symlink()}
        for f in files:
            if f.is_symlink() or f.resolve() not in linked:
                shutil.copy2(f, target / f.name, follow_symlinks=True)


class BinaryDistribution(Distribution):
    def has_ext_modules(self):
        return True  # the compiled module: a wheel for this platform and interpreter


# With a given build folder, setuptools' own files go there too, not into the sources.
OPTIONS = {}
if os.environ.get("PCAFRAMES_BUILD_DIR"):
    base = Path(os.environ["PCAFRAMES_BUILD_DIR"]).resolve() / "python-wheel"
    base.mkdir(parents=True, exist_ok=True)
    OPTIONS = {"build": {"build_base": str(base)}, "egg_info": {"egg_base": str(base)}}

setup(
    version=version(),
    options=OPTIONS,
    packages=["pcaframes"],
    package_dir={"pcaframes": "lib/entry/python/pcaframes"},
    package_data={"pcaframes": ["py.typed", "*.pyi"]},
    cmdclass={"build_py": BuildWithCMake},
    distclass=BinaryDistribution,
    zip_safe=False,
)
