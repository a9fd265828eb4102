"""Builds the vavavo package: a C extension that compiles the library's core from the
repository's own sources (../src, every .cc file there, so new ones are picked up) with the
public headers of ../include.

    python3 -m pip install --no-build-isolation ./python            # from the repository root
    python3 setup.py build_ext --build-lib DIR --build-temp DIR     # what the tests do
"""
import glob
import os
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SRC = os.path.join(ROOT, "src")
INCLUDE = os.path.join(ROOT, "include")

# The shared library's own unit gives libvavavo.so a source file; it is not part of the core.
NOT_CORE = {os.path.join("api", "shared_library.cc")}


def core_sources():
    found = sorted(glob.glob(os.path.join(SRC, "**", "*.cc"), recursive=True))
    core = [path for path in found if os.path.relpath(path, SRC) not in NOT_CORE]
    if not core:
        sys.exit(f"setup.py: no library sources under {SRC}: build from the repository")
    return core


def relative(path):
    return os.path.relpath(path, HERE)


class BuildExt(build_ext):
    """The core is C++20, the module C11: each source gets its language's standard. Object
    files are named by their place in the repository, so that sources outside this folder
    still land inside the build directory."""

    def build_extensions(self):
        compiler = self.compiler
        compile_one = compiler._compile
        object_filenames = compiler.object_filenames

        def _compile(obj, src, ext, cc_args, extra_postargs, pp_opts):
            if src.endswith(".cc"):
                extra = ["-std=c++20", "-O3"]
            else:
                extra = ["-std=c11"]
            compile_one(obj, src, ext, cc_args, list(extra_postargs) + extra, pp_opts)

        def named_in_repository(sources, strip_dir=0, output_dir=""):
            inside = [os.path.relpath(os.path.abspath(s), ROOT) for s in sources]
            return object_filenames(inside, strip_dir, output_dir)

        compiler._compile = _compile
        compiler.object_filenames = named_in_repository
        super().build_extensions()


link_args = []
if sys.platform.startswith("linux"):
    # Only the module's entry point leaves the shared object: the library's own exported
    # names stay inside, so they cannot clash with a libvavavo.so loaded in the same process.
    link_args.append("-Wl,--version-script=" + os.path.join(HERE, "vavavo", "_vavavo.map"))

headers = glob.glob(os.path.join(SRC, "**", "*.h"), recursive=True)
headers += glob.glob(os.path.join(INCLUDE, "*.h"))

setup(
    name="vavavo",
    version="1.0.0",
    description="Fast gzip, zip and raw deflate decompression: file objects over the vavavo "
                "library",
    packages=["vavavo"],
    python_requires=">=3.10",
    ext_modules=[
        Extension(
            "vavavo._vavavo",
            sources=[relative(os.path.join(HERE, "vavavo", "_vavavo.c"))]
            + [relative(path) for path in core_sources()],
            include_dirs=[relative(INCLUDE), relative(SRC)],
            define_macros=[("VAVAVO_BUILDING", None)],
            extra_compile_args=["-fvisibility=hidden"],
            extra_link_args=link_args,
            depends=[relative(path) for path in headers],
            language="c++",
        )
    ],
    cmdclass={"build_ext": BuildExt},
)
