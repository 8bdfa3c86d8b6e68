#!/usr/bin/env python3
"""Zips an installed file tree into a wheel: the files at their paths in site-packages, and a
NAME-VERSION.dist-info with METADATA, WHEEL and RECORD (every file's sha256 and size), so that
`pip install --no-index WHEEL` installs it without a package index. Entries are sorted and dated
1980-01-01, so the same files give the same wheel.

usage: make_wheel.py TREE WHEEL NAME VERSION TAG SUMMARY
"""

import base64
import hashlib
import os
import sys
import zipfile
from pathlib import Path

DATE = (1980, 1, 1, 0, 0, 0)


def record_hash(data):
    digest = hashlib.sha256(data).digest()
    return "sha256=" + base64.urlsafe_b64encode(digest).rstrip(b"=").decode()


def entry(name, mode):
    info = zipfile.ZipInfo(name, DATE)
    info.external_attr = (0o100000 | mode) << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    return info


def main():
    tree, wheel, name, version, tag, summary = sys.argv[1:]
    tree, wheel = Path(tree), Path(wheel)
    dist_info = f"{name}-{version}.dist-info"
    metadata = {
        f"{dist_info}/METADATA": f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\nSummary: {summary}\n",
        f"{dist_info}/WHEEL": f"Wheel-Version: 1.0\nGenerator: make_wheel.py\nRoot-Is-Purelib: false\nTag: {tag}\n",
    }
    files = sorted(path for path in tree.rglob("*") if path.is_file())
    if not files:
        sys.exit(f"make_wheel.py: {tree} holds no files")
    wheel.parent.mkdir(parents=True, exist_ok=True)
    partial = wheel.with_name(wheel.name + ".partial")
    records = []
    with zipfile.ZipFile(partial, "w", compresslevel=6) as archive:
        for path in files:
            arcname = path.relative_to(tree).as_posix()
            data = path.read_bytes()
            archive.writestr(entry(arcname, os.stat(path).st_mode & 0o777), data)
            records.append(f"{arcname},{record_hash(data)},{len(data)}")
        for arcname, text in metadata.items():
            data = text.encode()
            archive.writestr(entry(arcname, 0o644), data)
            records.append(f"{arcname},{record_hash(data)},{len(data)}")
        records.append(f"{dist_info}/RECORD,,")
        archive.writestr(entry(f"{dist_info}/RECORD", 0o644), "\n".join(records) + "\n")
    # A build stopped half-way leaves no wheel that looks complete.
    partial.replace(wheel)


if __name__ == "__main__":
    main()
