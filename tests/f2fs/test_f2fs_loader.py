#!/usr/bin/env python3
"""The F2FS library's file loader through the test driver's `load`: a host
tree (files of many sizes, holes, symbolic links, also ones pointing out of
the tree, hard links, empty directories, long names, a directory of many
names) loaded into fresh mkfs.f2fs volumes, judged by fsck.f2fs, by the
files dump.f2fs extracts, by the library reading the volume back and by
Debian's kernel in a qemu guest; casefolded directories (fsck.f2fs
recomputes their hashes, the kernel finds names in any case); compressed
clusters (LZ4), read back by decompressing what the library maps and by the
kernel."""
import os
import random
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "modules"))
import casetable  # noqa: E402
import fixtures as fx  # noqa: E402
import guest  # noqa: E402
import test_f2fs_library as lib  # noqa: E402

M = fx.MIB
BLOCK = 4096


def make_tree(root, seed):
    """Files at and around the inline limit and the node ranges, a sparse
    file, empty files and directories, links in and out of the tree, hard
    links, 255-byte names, a directory of many names and nested ones."""
    rng = random.Random(seed)
    os.makedirs(root)

    def write(rel, data):
        full = os.path.join(root, rel)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)

    for size in (0, 1, 3344, 3345, 3452, 4096, 8191, 100_000, 4 * M + 3):
        write(f"sizes/s{size}", rng.randbytes(size))
    write("indirect.bin", rng.randbytes(12 * M + 12345))
    with open(os.path.join(root, "holes.bin"), "wb") as f:
        f.write(rng.randbytes(5000))
        f.seek(3 * M + 7)
        f.write(rng.randbytes(9000))
        f.truncate(5 * M)
    for i in range(700):
        write(f"many/entry-{i:04d}-{'y' * (i % 60)}", rng.randbytes(i % 500))
    write("a/b/c/d/deep.txt", b"deep\n" * 1000)
    os.makedirs(os.path.join(root, "empty"))
    os.makedirs(os.path.join(root, "a/empty_too"))
    write("n" * 255, b"long name")
    os.makedirs(os.path.join(root, "d" * 255))
    write(os.path.join("d" * 255, "f" * 255), rng.randbytes(7000))
    os.symlink("sizes/s100000", os.path.join(root, "link_in"))
    os.symlink("t" * 3000, os.path.join(root, "link_long"))
    # links out of the tree are stored as links, never followed
    os.symlink("/etc/passwd", os.path.join(root, "escape_file"))
    os.symlink("/etc", os.path.join(root, "escape_dir"))
    os.symlink("../../..", os.path.join(root, "a", "escape_up"))
    os.link(os.path.join(root, "sizes/s8191"), os.path.join(root, "hard1"))
    os.link(os.path.join(root, "sizes/s8191"), os.path.join(root, "a/b/hard2"))
    os.link(os.path.join(root, "sizes/s1"), os.path.join(root, "hard_inline"))


def fresh_volume(size, *mkfs_options):
    image = os.path.join(casetable.work_dir(), "vol.img")
    with open(image, "wb") as f:
        f.truncate(size)
    fx.run(["mkfs.f2fs", "-f", "-q", *mkfs_options, image])
    return image


def load(image, tree, *options):
    return lib.run_driver(image, "load", tree, *options)


def check_loaded(image, tree, inline_max=0):
    lib.fsck_clean(image)
    lib.assert_same(lib.driver_manifest(image), lib.host_manifest(tree), "the library's reading")
    lib.dump_compare(image, tree, inline_max)


def check_tree(*mkfs_options, inline_max=0):
    tree = os.path.join(casetable.work_dir(), "tree")
    make_tree(tree, 91)
    image = fresh_volume(192 * M, *mkfs_options)
    load(image, tree)
    check_loaded(image, tree, inline_max)
    lib.assert_same(lib.guest_manifest(image), lib.host_manifest(tree, md5=True), "the kernel's reading")


def check_special_files_skipped():
    """Device nodes, FIFOs and sockets are not loaded; the rest is."""
    tree = os.path.join(casetable.work_dir(), "tree")
    os.makedirs(tree)
    with open(os.path.join(tree, "kept"), "wb") as f:
        f.write(b"kept" * 2000)
    os.mkfifo(os.path.join(tree, "fifo"))
    image = fresh_volume(128 * M)
    p = load(image, tree)
    assert b"fifo skipped" in p.stderr, p.stderr
    os.unlink(os.path.join(tree, "fifo"))
    check_loaded(image, tree)


# --- casefolding ------------------------------------------------------------------

CASEFOLD_NAMES = ["MiXeD", "ÄÖÜ straße", "ΣΊΣΥΦΟΣ", "Ångström", "한국어", "ﬃ", "ǅemal", "x\u0301\u0323",
                  "emoji 😀", "plain", "K", "Soft\u00adHyphen", "zero\u200bwidth", "vs\ufe0f16"]
# The same names as the kernel should find them: another case or form.
CASEFOLD_LOOKUPS = {"MiXeD": "mixed", "ÄÖÜ straße": "äöü STRASSE", "ΣΊΣΥΦΟΣ": "σίσυφοσ",
                    "Ångström": "A\u030angstro\u0308m", "ﬃ": "FFI", "ǅemal": "ǆEMAL", "plain": "PLAIN", "K": "k",
                    # default ignorable characters do not count
                    "Soft\u00adHyphen": "softhyphen", "zero\u200bwidth": "ZEROWIDTH", "vs\ufe0f16": "VS16"}

GUEST_LOOKUP = r"""
mount -t f2fs -o ro /dev/vda /mnt || exit 1
while IFS= read -r name; do
    printf 'QVC|%s|%s\n' "$name" "$(cat "/mnt/cf/$name" 2>&1)"
done < /payload/names
umount /mnt
"""


def check_casefold():
    tree = os.path.join(casetable.work_dir(), "tree")
    os.makedirs(os.path.join(tree, "cf", "sub"))
    os.makedirs(os.path.join(tree, "plain"))
    for name in CASEFOLD_NAMES:
        for d in ("cf", "plain"):
            with open(os.path.join(tree, d, name), "w") as f:
                f.write(name)
    for i in range(300):  # several hash levels of folded names
        with open(os.path.join(tree, "cf", f"Name-{i:03d}-ÉÈ"), "w") as f:
            f.write(str(i))
    image = fresh_volume(128 * M, "-O", "casefold", "-C", "utf8")
    load(image, tree, "casefold=cf")
    # fsck.f2fs recomputes every entry's hash with the directory's folding
    check_loaded(image, tree)
    names = os.path.join(casetable.work_dir(), "names")
    with open(names, "w") as f:
        f.write("".join(f"{n}\n" for n in CASEFOLD_LOOKUPS.values()))
    copy = os.path.join(casetable.work_dir(), "guest.img")
    fx.copy_image(image, copy)
    try:
        out = guest.run(GUEST_LOOKUP, disks=[copy], files={"names": names}, modules=lib.GUEST_MODULES, timeout=600)
    except guest.GuestUnavailable as e:
        raise casetable.Skip(f"no guest: {e}")
    found = dict(line.split("|")[1:3] for line in out.splitlines() if line.startswith("QVC|"))
    for stored, asked in CASEFOLD_LOOKUPS.items():
        assert found.get(asked) == stored, f"the kernel's lookup of {asked!r}: {found.get(asked)!r}"


def check_casefold_folded_names():
    """In a casefolded directory names that fold equal are one name (the
    kernel reaches each by the other): the loader and the file creator
    refuse a second one (-17) with the volume unchanged, and take a name
    that folds differently."""
    tree = os.path.join(casetable.work_dir(), "tree")
    os.makedirs(os.path.join(tree, "cf"))
    for name in ("abc", "\u00e9", "Straße"):
        with open(os.path.join(tree, "cf", name), "w") as f:
            f.write(name)
    image = fresh_volume(128 * M, "-O", "casefold", "-C", "utf8")
    load(image, tree, "casefold=cf")
    digest = fx.run(["md5sum", image]).stdout
    for name in ("ABC", "\u00c9", "STRASSE"):
        s = lib.Script(os.path.join(casetable.work_dir(), "unused"))
        s.lines.append(f"file\t/cf/{name}\t644\t{s._blob(b'second')}")
        s.checkpoint()
        p = lib.run_driver(image, "apply", s.save(), ok=(17,))
        assert b"error -17" in p.stderr, (name, p.stderr)
        assert fx.run(["md5sum", image]).stdout == digest, f"refusing {name!r} changed the volume"
    s = lib.Script(os.path.join(tree))
    s.file("/cf/abd", b"another name")
    s.checkpoint()
    lib.run_driver(image, "apply", s.save())
    check_loaded(image, tree)
    # the loader meets the second name in the host directory
    clash = os.path.join(casetable.work_dir(), "clash")
    os.makedirs(os.path.join(clash, "cf"))
    for name in ("NAME", "Name"):
        with open(os.path.join(clash, "cf", name), "w") as f:
            f.write(name)
    image = fresh_volume(128 * M, "-O", "casefold", "-C", "utf8")
    p = lib.run_driver(image, "load", clash, "casefold=cf", ok=(17,))
    assert b"cf/Name: error -17" in p.stderr, p.stderr


# A name that is not UTF-8, and the guest's view of it (a strict volume's
# kernel refuses to make it in a casefolded directory).
BAD_NAME = b"bad-\xff\xfe"
GUEST_STRICT = r"""
n=$(printf 'bad-\377\376')
mount -t f2fs /dev/vda /mnt || exit 1
printf 'QVS|plain|%s\n' "$(cat "/mnt/plain/$n" 2>&1)"
printf 'QVS|made|%s\n' "$(touch "/mnt/cf/$n" 2>&1 && echo yes)"
umount /mnt
mount -t f2fs /dev/vdb /mnt || exit 1
printf 'QVS|relaxed|%s\n' "$(cat "/mnt/cf/$n" 2>&1)"
umount /mnt
"""


def strict_tree(name, where):
    tree = os.path.join(casetable.work_dir(), name)
    for d in ("cf", "plain"):
        os.makedirs(os.path.join(tree, d))
        with open(os.path.join(tree, d, "fine"), "w") as f:
            f.write("fine")
    with open(os.path.join(tree.encode(), where.encode(), BAD_NAME), "wb") as f:
        f.write(b"bad")
    return tree


def check_casefold_strict():
    """A volume whose casefolding is strict (mkfs.f2fs -C utf8:strict) takes
    no name that is not UTF-8 into a casefolded directory, as its kernel
    takes none: the loader refuses it (-22) and commits nothing, the file
    creator refuses it with the volume unchanged. Other directories take
    it, and so does a casefolded directory of a volume that is not strict;
    fsck.f2fs and the kernel read both."""
    image = fresh_volume(128 * M, "-O", "casefold", "-C", "utf8:strict")
    versions = lib.pack_versions(image)
    p = lib.run_driver(image, "load", strict_tree("refused", "cf"), "casefold=cf", ok=(22,))
    assert b"bad-\xff\xfe: error -22" in p.stderr, p.stderr
    assert lib.pack_versions(image) == versions, "the refused load was committed"
    lib.fsck_clean(image)
    load(image, strict_tree("taken", "plain"), "casefold=cf")
    lib.fsck_clean(image)
    digest = fx.run(["md5sum", image]).stdout
    script = os.path.join(casetable.work_dir(), "script")
    blob = lib.save_blob(os.path.join(casetable.work_dir(), "blob"), b"more")
    with open(script, "wb") as f:
        f.write(b"file\t/cf/" + BAD_NAME + b"\t644\t" + blob.encode() + b"\ncheckpoint\n")
    p = lib.run_driver(image, "apply", script, ok=(22,))
    assert b"error -22" in p.stderr, p.stderr
    assert fx.run(["md5sum", image]).stdout == digest, "refusing the name changed the volume"
    relaxed = os.path.join(casetable.work_dir(), "relaxed.img")
    with open(relaxed, "wb") as f:
        f.truncate(128 * M)
    fx.run(["mkfs.f2fs", "-f", "-q", "-O", "casefold", "-C", "utf8", relaxed])
    load(relaxed, strict_tree("relaxed", "cf"), "casefold=cf")
    lib.fsck_clean(relaxed)
    try:
        out = guest.run(GUEST_STRICT, disks=[image, relaxed], modules=lib.GUEST_MODULES, timeout=600)
    except guest.GuestUnavailable as e:
        raise casetable.Skip(f"no guest: {e}")
    seen = dict(line.split("|")[1:3] for line in out.splitlines() if line.startswith("QVS|"))
    assert seen.get("plain") == "bad" and seen.get("relaxed") == "bad", seen
    assert "Invalid argument" in seen.get("made", ""), seen


# --- compression --------------------------------------------------------------------

def compressible_tree(root, seed):
    rng = random.Random(seed)
    os.makedirs(root)
    words = [rng.randbytes(6).hex().encode() for _ in range(50)]
    text = b" ".join(rng.choice(words) for _ in range(400_000))
    files = {
        "text.txt": text,                                  # every cluster compresses
        "random.bin": rng.randbytes(300_000),              # none does
        "mixed.bin": b"".join(rng.randbytes(16384) if i % 3 == 0 else bytes(16384) for i in range(60)) + b"tail",
        "small": b"inline" * 100,
        "exact": bytes(16384 * 4),
    }
    for name, data in files.items():
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)
    os.symlink("text.txt", os.path.join(root, "link"))


def check_compressed(option, log):
    tree = os.path.join(casetable.work_dir(), "tree")
    compressible_tree(tree, 93)
    image = fresh_volume(128 * M, "-O", "extra_attr,compression")
    load(image, tree, option)
    lib.fsck_clean(image)
    # the driver decompresses the clusters the library maps
    lib.assert_same(lib.driver_manifest(image), lib.host_manifest(tree), "the library's reading")
    counts = {}
    for name in ("text.txt", "random.bin", "mixed.bin", "exact"):
        out = lib.run_driver(image, "clusters", "/" + name).stdout.decode()
        counts[name] = int(out.split()[1])
    cluster = BLOCK << log
    assert counts["random.bin"] == 0, counts
    assert counts["text.txt"] >= os.path.getsize(os.path.join(tree, "text.txt")) // cluster * 3 // 4, counts
    assert counts["exact"] == 16384 * 4 // cluster, counts
    # one cluster a chunk: the zero chunks compress, the random ones not
    assert counts["mixed.bin"] == (40 if log == 2 else 60 * 16384 // cluster), counts
    lib.assert_same(lib.guest_manifest(image), lib.host_manifest(tree, md5=True), "the kernel's reading")


CASES = {
    "tree": check_tree,
    "tree_extra_attr": lambda: check_tree("-O", "extra_attr,inode_checksum,sb_checksum,inode_crtime",
                                          inline_max=3452),
    "special_files_skipped": check_special_files_skipped,
    "casefold": check_casefold,
    "casefold_folded_names": check_casefold_folded_names,
    "casefold_strict": check_casefold_strict,
    "compressed": lambda: check_compressed("compress=2:1", 2),
    "compressed_large_clusters": lambda: check_compressed("compress=4:2", 4),
    # clusters that give their saved blocks back (no NEW tags, released inode)
    "compressed_released": lambda: check_compressed("compress=2:1:ro", 2),
}

if __name__ == "__main__":
    sys.exit(casetable.main(CASES))
