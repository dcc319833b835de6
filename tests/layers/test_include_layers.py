#!/usr/bin/env python3
"""The include check on the layered libraries, and on small trees made here
that show what it must refuse."""
import os
import sys
import tempfile
import textwrap
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import include_layers  # noqa: E402

SOURCE = os.environ.get("QV_SOURCE_DIR",
                        os.path.normpath(os.path.join(os.path.dirname(__file__), "..", "..")))
LAYERED = ["lib/xfs", "lib/btrfs"]


def make_tree(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(textwrap.dedent(text))


README = """\
# lib/demo
- `base/`: bottom
- `trees/`: middle
- `mount/`: top
"""


class LayeredLibraries(unittest.TestCase):
    def test_includes_point_down(self):
        for lib in LAYERED:
            with self.subTest(lib=lib):
                self.assertEqual(include_layers.check(os.path.join(SOURCE, lib)), [])


class Rules(unittest.TestCase):
    def check(self, files):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, {"README.md": README, **files})
            return [fault.replace(root + "/", "") for fault in include_layers.check(root)]

    def test_cases(self):
        cases = [
            ("own folder and below", {
                "base/a.h": "#pragma once\n",
                "trees/b.h": '#include "a.h"\n#include "../base/a.h"\n',
                "trees/b.cpp": '#include "b.h"\n#include "base/a.h"\n#include <vector>\n',
                "mount/m.cpp": '#include "trees/b.h"\n#include "other_lib.h"\n',
            }, []),
            ("a header from above, by its folder", {
                "mount/m.h": "#pragma once\n",
                "trees/b.cpp": '// one\n#include "mount/m.h"\n',
            }, ["trees/b.cpp:2: includes mount/m.h from mount/, a layer above trees/"]),
            ("a header from above, by a relative path", {
                "trees/t.h": "#pragma once\n",
                "base/a.cpp": '#include "../trees/t.h"\n',
            }, ["base/a.cpp:1: includes ../trees/t.h from trees/, a layer above base/"]),
            ("a folder the README does not list", {
                "extra/x.cpp": "int x;\n",
                "top.cpp": "int y;\n",
            }, ["extra/x.cpp: folder extra/ is not a layer of README.md",
                "top.cpp: the library's top folder is not a layer of README.md"]),
        ]
        for name, files, expected in cases:
            with self.subTest(name):
                self.assertEqual(sorted(self.check(files)), sorted(expected))

    def test_command_fails_naming_file_and_line(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, {"README.md": README, "mount/m.h": "", "base/a.h": '#include "mount/m.h"\n'})
            self.assertEqual(include_layers.main(["include_layers.py", root]), 1)
            make_tree(root, {"base/a.h": "#pragma once\n"})
            self.assertEqual(include_layers.main(["include_layers.py", root]), 0)


if __name__ == "__main__":
    unittest.main()
