#!/usr/bin/env python3
"""Runs one case of a test table: `script.py --list` prints the case names
(CMake makes one CTest test of each), `script.py NAME` runs that case in a
fresh work directory, removed again when the case passes. A case is a
function of no arguments; it fails by raising.
"""
import os
import shutil
import sys
import tempfile
import traceback

SKIP = 77  # the status CTest reads as "skipped"


class Skip(Exception):
    pass


def program(name):
    return os.path.join(os.environ.get("QV_BIN_DIR", ""), name)


def driver(module_source):
    """The test driver built for a module source file: fatclone.cpp gives
    build/tests/fatclone_driver."""
    stem = module_source[:-len(".cpp")] if module_source.endswith(".cpp") else module_source
    return os.path.join(os.environ.get("QV_TEST_DIR", ""), stem + "_driver")


_work = None


def work_dir():
    return _work


def main(cases):
    global _work
    args = sys.argv[1:]
    if args == ["--list"]:
        print("\n".join(cases))
        return 0
    if len(args) != 1 or args[0] not in cases:
        print(f"usage: {sys.argv[0]} --list | CASE\ncases: {' '.join(cases)}", file=sys.stderr)
        return 2
    name = args[0]
    _work = os.environ.get("QV_WORK_DIR") or tempfile.mkdtemp(prefix=f"qv-{name}.")
    shutil.rmtree(_work, ignore_errors=True)
    os.makedirs(_work)
    try:
        cases[name]()
    except Skip as e:
        print(f"skipped: {e}")
        return SKIP
    except Exception:
        traceback.print_exc()
        print(f"work directory kept: {_work}", file=sys.stderr)
        return 1
    shutil.rmtree(_work, ignore_errors=True)
    print("ok")
    return 0
