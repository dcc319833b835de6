#!/usr/bin/env python3
"""Checks that a library's includes point down its layers.

A library with layers keeps them as folders and lists the folders in its
README.md from the bottom up, one list line each, starting "- `name/`".
A file may include headers of its own folder or of folders listed before
it; an include that reaches a folder listed after its own is reported with
the file and the line. Includes that do not name a file of the library
(system headers, other libraries) are not judged.

    include_layers.py lib/xfs lib/btrfs
"""
import os
import re
import sys

LAYER_LINE = re.compile(r"^- `([^`/]+)/`")
INCLUDE_LINE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE_SUFFIXES = (".h", ".cpp", ".c")


def layer_order(lib):
    """The folders of `lib` from the bottom up, as its README lists them."""
    readme = os.path.join(lib, "README.md")
    with open(readme, encoding="utf-8") as f:
        folders = [m.group(1) for m in map(LAYER_LINE.match, f) if m]
    if not folders:
        raise ValueError(f"{readme}: no layer lines (- `folder/`: ...)")
    return folders


def resolve(lib, including, name):
    """The library file an include names, as the compiler finds it: beside
    the including file first, then from the library's top folder."""
    for base in (os.path.dirname(including), lib):
        path = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(path):
            return path
    return None


def folder_of(lib, path):
    rel = os.path.relpath(path, lib)
    parts = rel.split(os.sep)
    return parts[0] if len(parts) > 1 and not rel.startswith("..") else None


def check(lib):
    """Every fault found in `lib`, as "file:line: text" lines."""
    lib = os.path.normpath(lib)
    order = layer_order(lib)
    rank = {name: i for i, name in enumerate(order)}
    faults = []
    for dirpath, dirnames, filenames in os.walk(lib):
        dirnames.sort()
        for filename in sorted(filenames):
            if not filename.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(dirpath, filename)
            own = folder_of(lib, path)
            if own not in rank:
                where = f"folder {own}/" if own else "the library's top folder"
                faults.append(f"{path}: {where} is not a layer of {lib}/README.md")
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE_LINE.match(line)
                    if not m:
                        continue
                    target = resolve(lib, path, m.group(1))
                    if target is None:
                        continue
                    other = folder_of(lib, target)
                    if other in rank and rank[other] > rank[own]:
                        faults.append(f"{path}:{number}: includes {m.group(1)} from {other}/,"
                                      f" a layer above {own}/")
    return faults


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    faults = []
    for lib in argv[1:]:
        faults += check(lib)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
