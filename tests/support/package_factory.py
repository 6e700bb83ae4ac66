"""Small distributions made on the spot, for installing real packages offline.

Wheels are written by hand (a wheel is a zip with METADATA, WHEEL and RECORD);
source distributions carry their own small build backend, whose build step
can be made to need another package, to fail, or to hang.  Tests point pip at the folder with
--no-index and --find-links.
"""

from __future__ import annotations

import base64
import hashlib
import io
import tarfile
import textwrap
import zipfile
from pathlib import Path
from typing import Dict, Iterable, Optional


def _record_hash(data: bytes) -> str:
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def make_wheel(
    folder: Path,
    name: str,
    version: str,
    requires: Iterable[str] = (),
    extras: Optional[Dict[str, Iterable[str]]] = None,
    summary: str = "",
) -> Path:
    """A pure-Python wheel holding the module `name` (VERSION set to the version)."""
    module = name.replace("-", "_")
    info = "%s-%s.dist-info" % (module, version)
    metadata = ["Metadata-Version: 2.1", "Name: " + name, "Version: " + version]
    if summary:
        metadata.append("Summary: " + summary)
    metadata += ["Requires-Dist: " + requirement for requirement in requires]
    for extra, requirements in (extras or {}).items():
        metadata.append("Provides-Extra: " + extra)
        metadata += ['Requires-Dist: %s ; extra == "%s"' % (requirement, extra) for requirement in requirements]
    files = {
        module + "/__init__.py": "VERSION = %r\n" % version,
        info + "/METADATA": "\n".join(metadata) + "\n",
        info + "/WHEEL": "Wheel-Version: 1.0\nGenerator: tests\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }
    path = folder / ("%s-%s-py3-none-any.whl" % (module, version))
    record = []
    with zipfile.ZipFile(path, "w") as archive:
        for member, text in files.items():
            data = text.encode()
            archive.writestr(member, data)
            record.append("%s,%s,%d" % (member, _record_hash(data), len(data)))
        record.append(info + "/RECORD,,")
        archive.writestr(info + "/RECORD", "\n".join(record) + "\n")
    return path


# The build backend of the made source distributions: pure Python, no build
# requirements (so pip needs neither setuptools nor wheel, with or without
# build isolation). Collecting metadata never runs the build step; building
# the wheel runs it first.
_BACKEND = '''\
import base64, hashlib, os, zipfile

NAME, VERSION, REQUIRES = {name!r}, {version!r}, {requires!r}
MODULE = NAME.replace("-", "_")
INFO = "%s-%s.dist-info" % (MODULE, VERSION)


def _metadata():
    lines = ["Metadata-Version: 2.1", "Name: " + NAME, "Version: " + VERSION]
    return "\\n".join(lines + ["Requires-Dist: " + r for r in REQUIRES]) + "\\n"


def get_requires_for_build_wheel(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    os.makedirs(os.path.join(metadata_directory, INFO))
    with open(os.path.join(metadata_directory, INFO, "METADATA"), "w") as handle:
        handle.write(_metadata())
    return INFO


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
{step}
    files = {{
        MODULE + "/__init__.py": "VERSION = %r\\n" % VERSION,
        INFO + "/METADATA": _metadata(),
        INFO + "/WHEEL": "Wheel-Version: 1.0\\nGenerator: tests\\nRoot-Is-Purelib: true\\nTag: py3-none-any\\n",
    }}
    wheel = "%s-%s-py3-none-any.whl" % (MODULE, VERSION)
    record = []
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel), "w") as archive:
        for member, text in files.items():
            data = text.encode()
            archive.writestr(member, data)
            digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            record.append("%s,sha256=%s,%d" % (member, digest, len(data)))
        record.append(INFO + "/RECORD,,")
        archive.writestr(INFO + "/RECORD", "\\n".join(record) + "\\n")
    return wheel
'''

_PYPROJECT = """\
[build-system]
requires = []
build-backend = "backend"
backend-path = ["."]
"""


def make_sdist(folder: Path, name: str, version: str, build_step: str, requires: Iterable[str] = ()) -> Path:
    """A source distribution whose build runs `build_step` (Python code) before making the wheel.

    Collecting its metadata does not run the build step, so pip resolves it
    like any other package; only building (installing) it does.
    """
    backend = _BACKEND.format(
        name=name, version=version, requires=list(requires),
        step=textwrap.indent(textwrap.dedent(build_step), " " * 4),
    )
    root = "%s-%s" % (name, version)
    files = {
        root + "/pyproject.toml": _PYPROJECT,
        root + "/backend.py": backend,
        root + "/PKG-INFO": "Metadata-Version: 2.1\nName: %s\nVersion: %s\n" % (name, version),
    }
    path = folder / (root + ".tar.gz")
    with tarfile.open(path, "w:gz") as archive:
        for member, text in files.items():
            data = text.encode()
            info = tarfile.TarInfo(member)
            info.size = len(data)
            archive.addfile(info, io.BytesIO(data))
    return path


def pip_works() -> bool:
    """Whether this interpreter can run pip at all (the real installation tests need it)."""
    import subprocess
    import sys

    try:
        done = subprocess.run([sys.executable, "-m", "pip", "--version"], capture_output=True, timeout=60)
    except (OSError, subprocess.SubprocessError):
        return False
    return done.returncode == 0


def use_package_manager(broker, monkeypatch, home: Path, distributions: Path):
    """A real PackageManager rooted in `home` (never the user's ~/.vexolt), whose pip installs offline from
    the made distributions in `distributions`, in place of the broker's `package_manager` for one test.

    The package module's handlers keep the package manager that `init_handlers`
    gave them, so it is replaced there too.
    """
    from vexolt_master.business_layer import packages
    from vexolt_master.business_layer.packages import PackageManager
    from vexolt_master.business_layer.settings_manager import SettingsManager

    settings = SettingsManager(home)
    settings.set("packages", {"find_links": [str(distributions)], "no_index": True})
    manager = PackageManager(base_dir=str(home), settings_manager=settings)
    monkeypatch.setattr(broker.quastor, "package_manager", manager)
    monkeypatch.setattr(packages, "package_manager", manager)
    return manager
