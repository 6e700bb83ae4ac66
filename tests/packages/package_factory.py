"""Small distributions made on the spot, for installing real packages offline.

Wheels are written by hand (a wheel is a zip with METADATA, WHEEL and RECORD);
source distributions carry a setup.py whose build step can be made to need
another package, to fail, or to hang.  Tests point pip at the folder with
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


def make_sdist(folder: Path, name: str, version: str, build_step: str, requires: Iterable[str] = ()) -> Path:
    """A setuptools source distribution whose build runs `build_step` (Python code) first.

    Collecting its metadata does not run the build step, so pip resolves it
    like any other package; only building (installing) it does.
    """
    setup_py = textwrap.dedent(
        """\
        from setuptools import setup
        from setuptools.command.build_py import build_py


        class Build(build_py):
            def run(self):
        {step}
                super().run()


        setup(
            name={name!r},
            version={version!r},
            packages=[{module!r}],
            install_requires={requires!r},
            cmdclass={{"build_py": Build}},
        )
        """
    ).format(
        step=textwrap.indent(textwrap.dedent(build_step), " " * 8),
        name=name,
        version=version,
        module=name.replace("-", "_"),
        requires=list(requires),
    )
    root = "%s-%s" % (name, version)
    files = {
        root + "/setup.py": setup_py,
        root + "/PKG-INFO": "Metadata-Version: 1.0\nName: %s\nVersion: %s\n" % (name, version),
        root + "/%s/__init__.py" % name.replace("-", "_"): "VERSION = %r\n" % version,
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
