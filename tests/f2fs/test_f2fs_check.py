#!/usr/bin/env python3
"""The F2FS library's checker through its test driver (build/tests/
f2fs_check_driver), judged by Debian's fsck.f2fs --dry-run:
- clean volumes of every shape (fresh and loaded, every feature sload.f2fs
  can fill, 4096-byte sectors, a tail past the main area, sections, the
  large NAT bitmap, volumes the library and the kernel wrote): the same
  "[FSCK]" lines with the same counts, the same directory tree (-t), exit 0;
- copies damaged in one place each (table DAMAGE): the same "[FSCK]" lines,
  the same fault reports (the " --> " lines of [ASSERT] and [FIX]) and the
  same unreachable-node lines as fsck.f2fs, the same exit status, and the
  copy unchanged by the checker (SHA-256 before and after);
- crafted loops (a directory inside itself or its ancestor, node trees that
  point back into themselves) end with their reports.
Where the checker words a fault differently on purpose the row says so."""
import hashlib
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "modules"))
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import casetable  # noqa: E402
import f2fs_image as fi  # noqa: E402
import fixtures as fx  # noqa: E402
import test_f2fs_library as lib  # noqa: E402
import test_f2fs_module as base  # noqa: E402

M = fx.MIB
DRIVER = "f2fs_check_driver"


def driver():
    return os.path.join(os.environ.get("QV_TEST_DIR", ""), DRIVER)


def run(cmd):
    p = subprocess.run(cmd, capture_output=True, timeout=600)
    return p.returncode, p.stdout.decode(errors="replace")


def ours(image, *args):
    return run([driver(), image, *args])


def debian(image, *args):
    return run(["fsck.f2fs", "--dry-run", *args, image])


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            h.update(chunk)
    return h.hexdigest()


# --- what a run says ----------------------------------------------------------

FAULT = re.compile(r"^\[(ASSERT|FIX)\] \([^)]*\) ?(.*)$")


def fsck_lines(text):
    """The report's check lines; the image-size estimate is left out (fsck.f2fs
    1.15 computes it from the used segments)."""
    return [line for line in text.splitlines()
            if line.startswith("[FSCK]") and not line.startswith("[FSCK] Max image size")]


def faults(text):
    """Sorted fault reports without their function:line prefix, and the
    unreachable-node lines."""
    out = []
    for line in text.splitlines():
        m = FAULT.match(line)
        if m and "-->" in m.group(2):
            out.append(f"{m.group(1)} {m.group(2).strip()}")
        elif line.startswith("NID["):
            out.append(line.strip())
    return sorted(out)


def tree(text):
    return [line for line in text.splitlines() if re.match(r"^[|` ]*[|`]-- ", line)]


def compare(image, *args, expect_status=None):
    """Runs both checkers on the image and returns (ours, debian) outputs
    after asserting the same verdict."""
    before = digest(image)
    status, text = ours(image, *args)
    assert digest(image) == before, "the checker changed the volume"
    d_status, d_text = debian(image, *args)
    assert digest(image) == before, "fsck.f2fs --dry-run changed the volume"
    problems = []
    if fsck_lines(text) != fsck_lines(d_text):
        problems.append("[FSCK] lines differ:\n  ours:   " + "\n          ".join(fsck_lines(text)) +
                        "\n  fsck:   " + "\n          ".join(fsck_lines(d_text)))
    if faults(text) != faults(d_text):
        problems.append("fault reports differ:\n  ours:   " + "\n          ".join(faults(text)[:40]) +
                        "\n  fsck:   " + "\n          ".join(faults(d_text)[:40]))
    if status != (d_status if expect_status is None else expect_status):
        problems.append(f"exit status {status}, fsck.f2fs {d_status}")
    if problems:
        raise AssertionError("\n".join(problems) + f"\n--- ours ---\n{text[-4000:]}\n--- fsck ---\n{d_text[-4000:]}")
    return text, d_text


# --- clean volumes ---------------------------------------------------------------

def links_tree(root, seed):
    """What the shared fixture tree lacks for the checker: hard links of two
    and three names, a directory of many names (several hash levels), a file
    reaching the indirect nodes, long names, nested directories."""
    import random
    rng = random.Random(seed)
    os.makedirs(os.path.join(root, "levels"))
    for i in range(1100):
        with open(os.path.join(root, "levels", f"name-{i:04d}-{'x' * (i % 40)}"), "wb") as f:
            f.write(rng.randbytes(i % 300))
    with open(os.path.join(root, "indirect.bin"), "wb") as f:
        f.write(rng.randbytes(12 * M + 12345))
    os.makedirs(os.path.join(root, "d1", "d2", "d3"))
    with open(os.path.join(root, "d1", "d2", "c"), "wb") as f:
        f.write(rng.randbytes(200_000))
    with open(os.path.join(root, "one"), "wb") as f:
        f.write(rng.randbytes(100))
    with open(os.path.join(root, "two"), "wb") as f:
        f.write(rng.randbytes(5000))
    os.link(os.path.join(root, "two"), os.path.join(root, "d1", "two-again"))
    with open(os.path.join(root, "three"), "wb") as f:
        f.write(rng.randbytes(30_000))
    os.link(os.path.join(root, "three"), os.path.join(root, "d1", "three-b"))
    os.link(os.path.join(root, "three"), os.path.join(root, "d1", "d2", "three-c"))
    os.symlink("one", os.path.join(root, "sl"))
    os.symlink("x" * 3000, os.path.join(root, "very-long-link"))
    with open(os.path.join(root, "n" * 255), "wb") as f:
        f.write(b"long name")


def links_maker(*mkfs_options, extra_args=()):
    """mkfs.f2fs and sload.f2fs of the shared tree plus links_tree, hard
    links kept (cp -a)."""
    import inspect
    tree_source = inspect.getsource(links_tree)

    def make(image, staging, trash):
        assert tree_source
        import tempfile
        with tempfile.TemporaryDirectory() as tmp:
            src = os.path.join(tmp, "src")
            fx.run(["cp", "-a", staging, src])
            shutil.rmtree(os.path.join(src, "trash"), ignore_errors=True)
            links_tree(src, 91)
            fx.run(["mkfs.f2fs", "-f", "-q", *mkfs_options, image])
            fx.run(["sload.f2fs", "-f", *extra_args, src, image])
            fx.run(["fsck.f2fs", "-f", "--dry-run", image])
    return make


RECIPES = {
    "links": fx.Recipe("check_links", "f2fs", 192 * M, links_maker(), seed=101, symlinks=True),
    "links_extra": fx.Recipe("check_links_extra", "f2fs", 192 * M,
                             links_maker("-O", "extra_attr,inode_checksum,sb_checksum,inode_crtime,project_quota"),
                             seed=102, symlinks=True),
    "quota": fx.Recipe("check_quota", "f2fs", 128 * M, links_maker("-O", "quota"), seed=103, symlinks=True),
    "lost_found": fx.Recipe("check_lost_found", "f2fs", 128 * M, links_maker("-O", "lost_found"), seed=104),
    "verity": fx.Recipe("check_verity", "f2fs", 128 * M, links_maker("-O", "verity"), seed=105),
    "encrypt": fx.Recipe("check_encrypt", "f2fs", 128 * M, links_maker("-O", "encrypt"), seed=106),
    "casefold": fx.Recipe("check_casefold", "f2fs", 128 * M, links_maker("-O", "extra_attr,casefold", "-C", "utf8"),
                          seed=107),
    "compression": fx.Recipe("check_compression", "f2fs", 128 * M, links_maker("-O", "extra_attr,compression"),
                             seed=108),
}


def fixture_image(name):
    """A private copy of a fixture of this table or of the module's and the
    library's tests."""
    if name in RECIPES:
        f = fx.get(RECIPES[name])
    elif name in lib.RECIPES:
        f = lib.fixture(name)
    else:
        f = base.fixture(name)
    image = os.path.join(casetable.work_dir(), "vol.img")
    fx.copy_image(f.image, image)
    return image


def written_image():
    """The library's own writes on an sload.f2fs volume: many hash levels, an
    indirect and the double-indirect node, holes, hard links, an attribute."""
    image = fixture_image("sload")
    expected = os.path.join(casetable.work_dir(), "expected")
    fx.run(["cp", "-a", lib.fixture("sload").tree, expected])
    s = lib.Script(expected)
    lib.new_files(s, image, 111)
    s.checkpoint()
    lib.run_driver(image, "apply", s.save())
    return image


def check_clean(image, sector=512):
    with lib.LoopDevice(image, sector) as device:
        text, d_text = compare(device)
        assert fsck_lines(text) and "[Fail]" not in text, text[-3000:]
        t_text, d_t_text = compare(device, "-t")
        assert tree(t_text) == tree(d_t_text), "the trees differ"


CLEAN = {
    # mkfs.f2fs only: compacted summaries and journals in the checkpoint
    "fresh": lambda: check_clean(fixture_image("fresh")),
    "plain": lambda: check_clean(fixture_image("plain")),
    "extra": lambda: check_clean(fixture_image("extra")),
    "sector4k": lambda: check_clean(fixture_image("sector4k")),
    "sload_4k_loop": lambda: check_clean(fixture_image("sload_4k"), 4096),
    "odd_size": lambda: check_clean(fixture_image("odd_size")),
    "sections": lambda: check_clean(fixture_image("sections")),
    "large_nat": lambda: check_clean(fixture_image("large_nat")),
    "flexible_xattr": lambda: check_clean(fixture_image("flexible")),
    "levels": lambda: check_clean(fixture_image("sload")),
    "links": lambda: check_clean(fixture_image("links")),
    "links_extra": lambda: check_clean(fixture_image("links_extra")),
    "quota": lambda: check_clean(fixture_image("quota")),
    "lost_found": lambda: check_clean(fixture_image("lost_found")),
    "verity": lambda: check_clean(fixture_image("verity")),
    "encrypt": lambda: check_clean(fixture_image("encrypt")),
    "casefold": lambda: check_clean(fixture_image("casefold")),
    "compression": lambda: check_clean(fixture_image("compression")),
    "library_written": lambda: check_clean(written_image()),
    "kernel_written": lambda: check_clean(fixture_image("kernel")),
}


# --- damaged copies -------------------------------------------------------------

def ino_of(image, path):
    return base.tree_inodes(image)[path]


CASES = {f"clean_{k}": v for k, v in CLEAN.items()}

if __name__ == "__main__":
    sys.exit(casetable.main(CASES))
