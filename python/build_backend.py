"""The package's build backend: setuptools's own, except that where the `wheel` package is
missing (setuptools before 70.1 makes wheels through it) the wheel is written here. A wheel
is a zip of the built package and a .dist-info folder (METADATA, WHEEL, RECORD); setuptools
still builds everything that goes in it (`setup.py build`, `egg_info` for the metadata)."""
import base64
import hashlib
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import zipfile

from setuptools import build_meta as _setuptools
from setuptools.build_meta import build_sdist, get_requires_for_build_sdist  # noqa: F401

HAVE_WHEEL = importlib.util.find_spec("wheel") is not None


def _tag():
    """interpreter-abi-platform of the running interpreter, as pip expects for a build."""
    version = "".join(map(str, sys.version_info[:2]))
    if sys.implementation.name == "cpython":
        interpreter = abi = "cp" + version
    else:
        interpreter = sys.implementation.name[:2] + version
        abi = re.sub(r"[-.]", "_", "-".join(sysconfig.get_config_var("SOABI").split("-")[:2]))
    platform = re.sub(r"[-.]", "_", sysconfig.get_platform())
    return f"{interpreter}-{abi}-{platform}"


def _record_line(path, archive_name):
    with open(path, "rb") as f:
        data = f.read()
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{archive_name},sha256={digest},{len(data)}"


def _wheel_without_wheel(wheel_directory):
    work = tempfile.mkdtemp(prefix="vavavo-wheel-")
    try:
        lib = os.path.join(work, "lib")
        subprocess.run([sys.executable, "setup.py", "--quiet", "build", "--build-base",
                        os.path.join(work, "build"), "--build-lib", lib, "egg_info",
                        "--egg-base", work], check=True)
        with open(os.path.join(work, "vavavo.egg-info", "PKG-INFO"), encoding="utf-8") as f:
            metadata = f.read()
        name = re.search(r"^Name: (.+)$", metadata, re.M).group(1).strip()
        version = re.search(r"^Version: (.+)$", metadata, re.M).group(1).strip()
        tag = _tag()
        dist_info = f"{name}-{version}.dist-info"
        meta_dir = os.path.join(lib, dist_info)
        os.makedirs(meta_dir)
        with open(os.path.join(meta_dir, "METADATA"), "w", encoding="utf-8") as f:
            f.write(metadata)
        with open(os.path.join(meta_dir, "WHEEL"), "w", encoding="utf-8") as f:
            f.write(f"Wheel-Version: 1.0\nGenerator: vavavo build_backend\n"
                    f"Root-Is-Purelib: false\nTag: {tag}\n")
        wheel_name = f"{name}-{version}-{tag}.whl"
        record, files = [], []
        for directory, _, names in os.walk(lib):
            for n in sorted(names):
                path = os.path.join(directory, n)
                files.append((path, os.path.relpath(path, lib).replace(os.sep, "/")))
        for path, archive_name in files:
            record.append(_record_line(path, archive_name))
        record.append(f"{dist_info}/RECORD,,")
        with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w",
                             zipfile.ZIP_DEFLATED) as wheel:
            for path, archive_name in files:
                wheel.write(path, archive_name)
            wheel.writestr(f"{dist_info}/RECORD", "\n".join(record) + "\n")
        return wheel_name
    finally:
        shutil.rmtree(work, ignore_errors=True)


if HAVE_WHEEL:
    from setuptools.build_meta import (  # noqa: F401
        build_wheel, get_requires_for_build_wheel, prepare_metadata_for_build_wheel)
else:
    def get_requires_for_build_wheel(config_settings=None):
        return []

    def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
        return _wheel_without_wheel(wheel_directory)
