"""Builds the vavavo package: a C extension that compiles the library's core (every .cc file
of the library's src/, so new ones are picked up) with its public headers (include/).

The library's sources are those of the repository around this folder (../src, ../include);
an sdist carries a copy of them in library/, which is used where there is no repository.
The version is the library's own, read from include/vavavo_stream.h. The build happens out of
the source tree when the tree is read-only.

    python3 -m pip install ./python                                  # from the repository root
    python3 setup.py build_ext --build-lib DIR --build-temp DIR      # what the tests do
    python3 setup.py sdist                                           # carries the library
"""
import atexit
import glob
import os
import re
import shutil
import sys
import tempfile

from setuptools import Extension, setup
from setuptools.command.build import build
from setuptools.command.build_ext import build_ext
from setuptools.command.egg_info import egg_info
from setuptools.command.sdist import sdist

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.dirname(HERE)
CARRIED = os.path.join(HERE, "library")  # the library's sources as an sdist carries them


def library_root():
    for root in (REPOSITORY, CARRIED):
        if os.path.isfile(os.path.join(root, "include", "vavavo_stream.h")) and \
                os.path.isdir(os.path.join(root, "src")):
            return root
    sys.exit(f"setup.py: the library's sources are neither in {REPOSITORY} nor in {CARRIED}")


ROOT = library_root()
SRC = os.path.join(ROOT, "src")
INCLUDE = os.path.join(ROOT, "include")

# The shared library's own unit gives libvavavo.so a source file; it is not part of the core.
NOT_CORE = {os.path.join("api", "shared_library.cc")}


def library_version():
    with open(os.path.join(INCLUDE, "vavavo_stream.h"), encoding="utf-8") as header:
        found = re.search(r'^#define VAVAVO_VERSION_STRING "([^"]+)"', header.read(), re.M)
    if found is None:
        sys.exit("setup.py: include/vavavo_stream.h names no VAVAVO_VERSION_STRING")
    return found.group(1)


def core_sources():
    found = sorted(glob.glob(os.path.join(SRC, "**", "*.cc"), recursive=True))
    core = [path for path in found if os.path.relpath(path, SRC) not in NOT_CORE]
    if not core:
        sys.exit(f"setup.py: no library sources under {SRC}")
    return core


def relative(path):
    return os.path.relpath(path, HERE)


def out_of_tree():
    """A build directory outside a source tree that cannot be written (removed at exit);
    None where the tree is writable and the usual ./build serves."""
    if os.access(HERE, os.W_OK):
        return None
    directory = tempfile.mkdtemp(prefix="vavavo-build-")
    atexit.register(shutil.rmtree, directory, True)
    return directory


OUT_OF_TREE = out_of_tree()


class Build(build):
    def finalize_options(self):
        if self.build_base == "build" and OUT_OF_TREE is not None:
            self.build_base = os.path.join(OUT_OF_TREE, "build")
        super().finalize_options()


class EggInfo(egg_info):
    def finalize_options(self):
        if self.egg_base is None and OUT_OF_TREE is not None:
            self.egg_base = OUT_OF_TREE
        super().finalize_options()


class BuildExt(build_ext):
    """The core is C++20, the module C11: each source gets its language's standard. Release
    flags without debug information come last, so they win over the interpreter's own. Object
    files are named by their place under the library's root, so that sources outside this
    folder still land inside the build directory."""

    def build_extensions(self):
        compiler = self.compiler
        compile_one = compiler._compile
        object_filenames = compiler.object_filenames
        release = [] if os.environ.get("VAVAVO_PYTHON_DEBUG") else ["-O3", "-g0"]

        def _compile(obj, src, ext, cc_args, extra_postargs, pp_opts):
            extra = ["-std=c++20"] if src.endswith(".cc") else ["-std=c11"]
            compile_one(obj, src, ext, cc_args, list(extra_postargs) + extra + release, pp_opts)

        def named_in_repository(sources, strip_dir=0, output_dir=""):
            inside = [os.path.relpath(os.path.abspath(s), ROOT) for s in sources]
            return object_filenames(inside, strip_dir, output_dir)

        compiler._compile = _compile
        compiler.object_filenames = named_in_repository
        super().build_extensions()


class Sdist(sdist):
    """Carries the library's sources (src/, include/) in library/, beside the package."""

    def make_release_tree(self, base_dir, files):
        inside = [f for f in files if not os.path.relpath(f, HERE).startswith(os.pardir)]
        super().make_release_tree(base_dir, inside)
        for part in ("src", "include"):
            target = os.path.join(base_dir, "library", part)
            shutil.rmtree(target, ignore_errors=True)
            shutil.copytree(os.path.join(ROOT, part), target, ignore=not_a_source)


def not_a_source(directory, names):
    return [n for n in names if not n.endswith((".cc", ".h"))
            and not os.path.isdir(os.path.join(directory, n))]


# Worker threads (a stream opened with threads > 1).
link_args = ["-pthread"]
if sys.platform.startswith("linux"):
    # Only the module's entry point leaves the shared object: the library's own exported
    # names stay inside, so they cannot clash with a libvavavo.so loaded in the same process.
    link_args.append("-Wl,--version-script=" + os.path.join(HERE, "vavavo", "_vavavo.map"))

headers = glob.glob(os.path.join(SRC, "**", "*.h"), recursive=True)
headers += glob.glob(os.path.join(INCLUDE, "*.h"))

setup(
    name="vavavo",
    version=library_version(),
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
            # 64-bit file positions on 32-bit systems, as the library's own build has them.
            define_macros=[("VAVAVO_BUILDING", None), ("_FILE_OFFSET_BITS", "64")],
            extra_compile_args=["-fvisibility=hidden", "-pthread"],
            extra_link_args=link_args,
            depends=[relative(path) for path in headers],
            language="c++",
        )
    ],
    cmdclass={"build": Build, "build_ext": BuildExt, "egg_info": EggInfo, "sdist": Sdist},
)
