#!/usr/bin/env python3
"""quorvalin.ufs on UFS1 and UFS2 filesystems made by makefs: the module's
bitmap against the cylinder groups' free maps read here (sharing no code
with the module), round trips onto random bytes where every fragment those
maps call used, and every one holding data, must come back, the used count
against the super block's own summary, UFS1 file contents read back by a
guest kernel (a skip, not a pass, where no guest can run), and small
generated volumes for the group arithmetic (stagger, short last group), the
clean-state rules and the refusal of bad values read from disk."""
import hashlib
import os
import shutil
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "modules"))
import casetable  # noqa: E402
import e2e  # noqa: E402
import fixtures as fx  # noqa: E402
import guest  # noqa: E402
import oracle  # noqa: E402

PROGRAM = "quorvalin.ufs"
DRIVER = "ufsclone.cpp"
M = fx.MIB
UFS1_MAGIC, UFS2_MAGIC = 0x00011954, 0x19540119


def ufs_maker(*options):
    """makefs writes the whole image (free fragments become zeros) from a
    copy of the tree without the trash, which makefs cannot delete later."""
    def make(image, staging, trash):
        tree = image + ".tree"
        shutil.copytree(staging, tree, symlinks=True, ignore=shutil.ignore_patterns("trash"))
        try:
            size = os.path.getsize(image)
            fx.run(["makefs", "-t", "ffs", "-o", ",".join(options), "-s", str(size), image, tree])
        finally:
            shutil.rmtree(tree)
    return make


RECIPES = [
    fx.Recipe("ufs1_default", "ufs", 64 * M, ufs_maker("version=1"), seed=41, bulk=8 * M, symlinks=True),
    # 512-byte fragments: four groups, the last one short
    fx.Recipe("ufs1_frag512", "ufs", 48 * M, ufs_maker("version=1", "bsize=4096", "fsize=512"), seed=42,
              bulk=12 * M, symlinks=True),
    # 64 KiB blocks: the super block lives at 65536
    fx.Recipe("ufs1_block64k", "ufs", 48 * M, ufs_maker("version=1", "bsize=65536", "fsize=8192"), seed=43,
              bulk=4 * M),
    fx.Recipe("ufs2_default", "ufs", 64 * M, ufs_maker("version=2"), seed=44, bulk=8 * M, symlinks=True),
    # 4096-byte fragments in 16 KiB blocks
    fx.Recipe("ufs2_frag4k", "ufs", 48 * M, ufs_maker("version=2", "bsize=16384", "fsize=4096"), seed=45,
              bulk=6 * M, symlinks=True),
    # many inodes: most used fragments are zero-filled inode blocks
    fx.Recipe("ufs2_dense", "ufs", 48 * M, ufs_maker("version=2", "bsize=4096", "fsize=512", "density=2048"),
              seed=46, bulk=4 * M),
]
BY_NAME = {r.name: r for r in RECIPES}
# UFS1 volumes the guest kernel mounts (ufstype=44bsd; not UFS2 from makefs,
# whose super block sits at 8192, nor blocks above 32 KiB)
GUEST_READABLE = {"ufs1_default", "ufs1_frag512"}


def super_block(image):
    """The super block's bytes and its magic number."""
    with open(image, "rb") as f:
        for loc in (65536, 8192):
            f.seek(loc)
            sb = f.read(8192)
            magic = struct.unpack_from("<i", sb, 0x55C)[0]
            if magic in (UFS1_MAGIC, UFS2_MAGIC):
                return sb, magic
    raise AssertionError("no UFS super block")


def read_super(image):
    """The super block's geometry and its own summary of free space."""
    sb, magic = super_block(image)
    i32 = lambda o: struct.unpack_from("<i", sb, o)[0]  # noqa: E731
    total = i32(0x24) if magic == UFS1_MAGIC else struct.unpack_from("<q", sb, 0x438)[0]
    _, nbfree, _, nffree = struct.unpack_from("<4q", sb, 0x3F0)
    bsize, fsize = i32(0x30), i32(0x34)
    return {"fsize": fsize, "total": total, "ncg": i32(0x2C),
            "free": nbfree * (bsize // fsize) + nffree}


CG_MAGIC = 0x090255


def cg_used(image):
    """Bits of the fragments the cylinder groups' free maps call used (bit
    set = free, bit j of group c = fragment c * fpg + j for j below the
    group's data count); fragments no group describes stay used."""
    sb, magic = super_block(image)
    i32 = lambda o: struct.unpack_from("<i", sb, o)[0]  # noqa: E731
    total = i32(0x24) if magic == UFS1_MAGIC else struct.unpack_from("<q", sb, 0x438)[0]
    bsize, fpg = i32(0x30), i32(0xBC)
    bits = oracle.Bits(total, all_used=True)
    with open(image, "rb") as f:
        for c in range(i32(0x2C)):
            f.seek(group_block_offset(image, c))
            cg = f.read(bsize)
            assert struct.unpack_from("<i", cg, 0x04)[0] == CG_MAGIC, f"no cylinder group {c}"
            ndata, freeoff = struct.unpack_from("<i", cg, 0x14)[0], struct.unpack_from("<i", cg, 0x60)[0]
            free_map = cg[freeoff:freeoff + (ndata + 7) // 8]
            for j in range(min(ndata, total - c * fpg)):
                if free_map[j >> 3] >> (j & 7) & 1:
                    bits.set_range(c * fpg + j, 1, used=False)
    return bits


def group_block_offset(image, c):
    """Byte position of cylinder group c's block (UFS1 staggers it)."""
    sb, magic = super_block(image)
    i32 = lambda o: struct.unpack_from("<i", sb, o)[0]  # noqa: E731
    cblkno, cgoffset, cgmask, fsize, fpg = i32(0x0C), i32(0x18), i32(0x1C), i32(0x34), i32(0xBC)
    start = c * fpg + (cgoffset * (c & ~cgmask) if magic == UFS1_MAGIC else 0)
    return (start + cblkno) * fsize


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        h.update(f.read())
    return h.hexdigest()


def compare_fragments(source, target, bits, fsize):
    """Every fragment that the free maps call used (bits) or that holds any
    non-zero byte in the source (makefs leaves free space zero) must be on
    the target. makefs sets one byte in the image's last fragment, which the
    filesystem counts free; that fragment is judged by the maps alone."""
    with open(source, "rb") as f:
        src = f.read()
    with open(target, "rb") as f:
        tgt = f.read()
    zero = bytes(fsize)
    bad = []
    for n in range(bits.total):
        a = src[n * fsize:(n + 1) * fsize]
        if (bits.test(n) or (a != zero and n != bits.total - 1)) and tgt[n * fsize:(n + 1) * fsize] != a:
            bad.append(n)
    assert not bad, f"{len(bad)} fragments differ, first {bad[:10]}"


def guest_compare(image, tree):
    """Mounts a UFS1 image read-only in the guest and compares the files."""
    script = ("set -e\nmount -t ufs -o ro,ufstype=44bsd /dev/vda /mnt\ncd /mnt\n"
              "find . -type f | while read -r p; do echo \"F $(md5sum \"$p\")\"; done\n"
              "find . -type l | while read -r p; do echo \"L $p -> $(readlink \"$p\")\"; done\n"
              "cd /\numount /mnt\n")
    text = guest.run(script, [image], modules=["ufs"])
    got = {}
    for line in text.splitlines():
        if line.startswith("F "):
            digest, path = line[2:].split(None, 1)
            got[os.path.normpath(path)] = digest
        elif line.startswith("L "):
            path, target = line[2:].split(" -> ", 1)
            got[os.path.normpath(path)] = "->" + target
    want = {}
    for base, dirs, files in os.walk(tree):
        for name in files + [d for d in dirs if os.path.islink(os.path.join(base, d))]:
            full = os.path.join(base, name)
            rel = os.path.relpath(full, tree)
            if os.path.islink(full):
                want[rel] = "->" + os.readlink(full)
            else:
                with open(full, "rb") as f:
                    want[rel] = hashlib.md5(f.read()).hexdigest()
    assert got == want, (sorted(set(got.items()) ^ set(want.items())))[:10]


def fixture(name):
    return fx.get(BY_NAME[name])


def run_road(f, road, work, seed=5):
    target = os.path.join(work, "target.img")
    fx.fill_random(target, os.path.getsize(f.image), seed)
    before = sha256(f.image)
    if road == "loop":
        with e2e.loop_device(f.image, read_only=True) as src, e2e.loop_device(target) as tgt:
            e2e.copy_through(PROGRAM, src, tgt, road, work)
    else:
        e2e.copy_through(PROGRAM, f.image, target, road, work)
    assert sha256(f.image) == before, "the source changed"
    return target


def round_trip(name, roads=("file",)):
    def case():
        f = fixture(name)
        facts, bits = oracle.run_driver(casetable.driver(DRIVER), f.image)
        sb = read_super(f.image)
        assert facts["fs"] == "UFS" and facts["block_size"] == sb["fsize"], facts
        assert facts["totalblock"] == sb["total"] and facts["device_size"] == sb["total"] * sb["fsize"], facts
        assert facts["usedblocks"] == facts["reported_usedblocks"] == sb["total"] - sb["free"], (facts, sb)
        expected = cg_used(f.image)
        oracle.assert_same(bits, expected, name)
        for road in roads:
            work = os.path.join(casetable.work_dir(), road)
            os.makedirs(work)
            target = run_road(f, road, work)
            compare_fragments(f.image, target, expected, sb["fsize"])
            if name in GUEST_READABLE and road == roads[0] and guest.available():
                guest_compare(target, f.tree)
        if name in GUEST_READABLE and not guest.available():
            raise casetable.Skip("no guest can run here to read the restored files back (the fragments matched)")
    return case


# --- generated volumes ----------------------------------------------------------

CG_BLOCK = 80  # fragment of each group's block, past the super block at 65536 even with 1 KiB fragments


def synth(path, version=1, fsize=1024, bsize=8192, fpg=2048, ncg=3, total=None, sb_loc=None, loc_field=None,
          cgoffset=0, cgmask=-1, clean=1, old_flags=0x80, flags=0, free=(), ndata=None, freeoff=0x100,
          map_offsets=None, size=None):
    """Writes only what the module reads: a super block and each group's
    block (data fragment count, free-map offset, free map). `free` lists
    absolute fragments; fragment c * fpg + j is bit j of group c."""
    total = total if total is not None else ncg * fpg
    shift = max(0, (fsize // 512).bit_length() - 1)
    sb = bytearray(8192)
    p32 = lambda o, v: struct.pack_into("<i", sb, o, v)  # noqa: E731
    p32(0x08, CG_BLOCK - 8)
    p32(0x0C, CG_BLOCK)
    p32(0x18, cgoffset)
    p32(0x1C, cgmask)
    p32(0x24, total if version == 1 and -2**31 <= total < 2**31 else 0)
    p32(0x2C, ncg)
    p32(0x30, bsize)
    p32(0x34, fsize)
    p32(0x64, shift)
    p32(0x90, 0x1234)
    p32(0xBC, fpg)
    sb[0xD1] = clean
    sb[0xD3] = old_flags
    sb_loc = sb_loc if sb_loc is not None else (8192 if version == 1 else 65536)
    struct.pack_into("<q", sb, 0x3E8, loc_field if loc_field is not None else sb_loc)
    struct.pack_into("<q", sb, 0x438, total if version == 2 else 0)
    p32(0x520, flags)
    p32(0x55C, UFS1_MAGIC if version == 1 else UFS2_MAGIC)
    groups = {}
    for c in range(max(0, min(ncg, 64))):
        start = c * fpg + (cgoffset * (c & ~cgmask) if version == 1 else 0)
        cg = bytearray(bsize)
        struct.pack_into("<i", cg, 0x04, 0x090255)
        n = ndata[c] if ndata else min(fpg, max(0, total - c * fpg))
        struct.pack_into("<i", cg, 0x14, n)
        off = map_offsets[c] if map_offsets and c in map_offsets else freeoff
        struct.pack_into("<i", cg, 0x60, off)
        for frag in free:
            if c * fpg <= frag < (c + 1) * fpg:
                j = frag - c * fpg
                cg[freeoff + j // 8] |= 1 << (j % 8)
        groups[(start + CG_BLOCK) * fsize] = cg
    end = max([sb_loc + 8192] + [a + len(g) for a, g in groups.items()])
    with open(path, "wb") as f:
        f.truncate(max(end, min(total, 1 << 24) * fsize))
        for at, g in groups.items():
            f.seek(at)
            f.write(g)
        f.seek(sb_loc)
        f.write(sb)
        if size is not None:
            f.truncate(size)
    return path


def expected(total, free):
    bits = oracle.Bits(total, all_used=True)
    for frag in free:
        if frag < total:
            bits.set_range(frag, 1, used=False)
    return bits


def free_in_groups(fpg, ncg, seed=3):
    import random
    rng = random.Random(seed)
    return sorted({c * fpg + rng.randrange(40, fpg) for c in range(ncg) for _ in range(300)})


FREE3 = free_in_groups(2048, 3)
SYNTH_MAPS = {
    "ufs1_three_groups": dict(version=1, free=FREE3),
    # group c keeps its header cgoffset * (c & 3) fragments further on; the
    # free map still counts from c * fpg
    "ufs1_stagger": dict(version=1, ncg=6, cgoffset=64, cgmask=-4, free=free_in_groups(2048, 6, 9)),
    # the last group is short: map bits past the end are ignored
    "ufs1_short_last_group": dict(version=1, total=2 * 2048 + 700, free=FREE3 + [2 * 2048 + 699, 2 * 2048 + 900]),
    "ufs2_three_groups": dict(version=2, free=FREE3),
    "ufs2_frag4k_blocks16k": dict(version=2, fsize=4096, bsize=16384, free=FREE3),
    "ufs2_frag512": dict(version=2, fsize=512, bsize=4096, free=FREE3),
    # the smallest block size the search accepts
    "block_1376": dict(version=1, bsize=1376, free=FREE3),
    # a free map that ends exactly at the end of the group block
    "map_at_block_end": dict(version=1, freeoff=8192 - 256, free=FREE3),
    # not clean, but neither unclean nor needing a check: imaged
    "not_clean_no_flags": dict(version=2, clean=0, old_flags=0x80, flags=0, free=FREE3),
    # with bit 7 of the old flags byte the 32-bit flags decide, the old byte's bit 0 is ignored
    "old_byte_unclean_but_extended": dict(version=1, clean=0, old_flags=0x81, flags=0, free=FREE3),
    # without bit 7 the 32-bit flags are not looked at
    "extended_flags_unused": dict(version=1, clean=0, old_flags=0x00, flags=0x05, free=FREE3),
    # a clean volume is imaged whatever its flags say
    "clean_with_needsfsck": dict(version=2, clean=1, flags=0x04, free=FREE3),
}


def synth_case(spec, env=None, log=None):
    def case():
        image = synth(os.path.join(casetable.work_dir(), "v.img"), **spec)
        facts, bits = run_driver_logged(image, env, log)
        total = spec.get("total", spec.get("ncg", 3) * spec.get("fpg", 2048))
        want = expected(total, spec["free"])
        assert facts["totalblock"] == total and facts["block_size"] == spec.get("fsize", 1024), facts
        oracle.assert_same(bits, want)
        assert facts["reported_usedblocks"] == want.count(), facts
    return case


def run_driver_logged(image, env=None, log=None):
    env = dict(env or {})
    if log:
        env["QV_DEBUG"] = "1"
    with_log = dict(os.environ, **env)
    facts, bits = oracle.run_driver(casetable.driver(DRIVER), image, env)
    if log:
        p = subprocess.run([casetable.driver(DRIVER), image], capture_output=True, env=with_log)
        assert log in p.stderr.decode(), p.stderr.decode()
    return facts, bits


REFUSALS = {
    "needsfsck": (dict(version=2, clean=0, flags=0x04), "UFS flag FS_UNCLEAN or FS_NEEDSFSCK"),
    "unclean_old_byte": (dict(version=1, clean=0, old_flags=0x01), "UFS flag FS_UNCLEAN or FS_NEEDSFSCK"),
    "ufs2_location_mismatch": (dict(version=2, sb_loc=262144, loc_field=65536),
                               "{image} holds no UFS file system: no usable known superblock found\n"),
    "block_1375": (dict(version=1, bsize=1375), "{image} holds no UFS file system"),
    "block_65537": (dict(version=1, bsize=65537), "{image} holds no UFS file system"),
    "short_device": (dict(version=1, size=70000),
                     "UFS open fail for {image}: non-existent or truncated superblock: unexpected end of input\n"),
    # the device ends before the last group's block
    "group_past_device": (dict(version=1, free=FREE3, size=3 << 20),
                          "Failed to read cylinder group 2: unexpected end of input.\n"),
    "fragment_3000": (dict(version=1, fsize=3000), "Invalid block size detected in superblock: 3000."),
    "fragment_256": (dict(version=1, fsize=256), "Invalid block size detected in superblock: 256."),
    "ufs1_total_zero": (dict(version=1, total=0), "zero total blocks (UFS1) detected: 0."),
    "ufs1_total_negative": (dict(version=1, total=-5), "zero total blocks (UFS1) detected: -5."),
    "ufs2_total_huge": (dict(version=2, total=(1 << 40) + 1),
                        "zero total blocks (UFS2) detected: 1099511627777. Max allowed: 1099511627776"),
    "ncg_zero": (dict(version=1, ncg=0, total=4096), "number of cylinder groups detected: 0."),
    "ncg_huge": (dict(version=2, ncg=0x1000001, total=4096), "number of cylinder groups detected: 16777217."),
    "ndata_zero": (dict(version=1, ndata=[2048, 0, 2048]), "blocks in cylinder group detected: 0."),
    "ndata_huge": (dict(version=2, ndata=[2048, 0x100001, 2048]),
                   "blocks in cylinder group detected: 1048577. Max allowed: 1048576"),
    "fpg_zero": (dict(version=1, fpg=0, total=4096), "Invalid fragments per cylinder group detected: 0."),
    # the free map's place comes from disk: it must lie inside the group block
    "map_offset_negative": (dict(version=1, map_offsets={1: -64}),
                            "Free fragment map of cylinder group 1 out of bounds (offset -64"),
    "map_past_block": (dict(version=2, map_offsets={2: 8192 - 255}),
                       "Free fragment map of cylinder group 2 out of bounds (offset 7937, 256 bytes"),
    "map_far_past_block": (dict(version=1, map_offsets={0: 0x7FFFFFF0}),
                           "Free fragment map of cylinder group 0 out of bounds (offset 2147483632"),
}


def forced_clone_past_a_bad_free_map(name):
    """Under -F a makefs volume whose group 1 places its free map far past
    its group block is imaged all the same (every fragment from that group
    on kept used): the image must be one the checker and a restore accept,
    its header holding the device size the module could not give."""
    def case():
        f = fixture(name)
        work = casetable.work_dir()
        image = os.path.join(work, "damaged.img")
        fx.copy_image(f.image, image)
        with open(image, "r+b") as g:
            g.seek(group_block_offset(image, 1) + 0x60)
            g.write(struct.pack("<i", 0x7FFFFFF0))
        target = os.path.join(work, "target.img")
        fx.fill_random(target, os.path.getsize(image), 12)
        e2e.copy_through(PROGRAM, image, target, "file", work, clone_args=("-F",))
        compare_fragments(image, target, cg_used(f.image), read_super(image)["fsize"])
        with open(os.path.join(work, "clone.log")) as log:
            assert "taken from the device" in log.read()
    return case


def refusal_case(spec, message):
    def case():
        image = synth(os.path.join(casetable.work_dir(), "v.img"), **spec)
        p = subprocess.run([casetable.driver(DRIVER), image], capture_output=True)
        err = p.stderr.decode(errors="replace")
        assert p.returncode == 1, (p.returncode, err)
        assert message.format(image=image) in err, err
    return case


CASES = {}
for r in RECIPES:
    CASES[f"{r.name}_round_trip"] = round_trip(r.name)
CASES["ufs2_default_every_road"] = round_trip("ufs2_default", ("pipe", "stdout", "device", "loop"))
CASES["ufs1_frag512_pipe"] = round_trip("ufs1_frag512", ("pipe",))
for name, spec in SYNTH_MAPS.items():
    CASES[f"map_{name}"] = synth_case(spec)
CASES["map_not_clean_warns"] = synth_case(SYNTH_MAPS["not_clean_no_flags"], log="ufsclone: FS CLEAN not set!(0)")
CASES["map_needsfsck_ignored"] = synth_case(dict(version=2, clean=0, flags=0x04, free=FREE3),
                                            env={"QV_IGNORE_FSCHK": "1"},
                                            log="ufsclone: ufsclone: Ignore filesystem check")
for name in ("ufs1_default", "ufs2_default"):
    CASES[f"{name}_forced_clone"] = forced_clone_past_a_bad_free_map(name)
for name, (spec, message) in REFUSALS.items():
    CASES[f"refuse_{name}"] = refusal_case(spec, message)
CASES["refuse_other_filesystem"] = lambda: e2e.refuses_other_filesystem(
    PROGRAM, casetable.work_dir(), ["ufsclone: ERROR: {source} holds no UFS file system: no usable known superblock "
                                    "found\n"], ["No such file or directory"])

if __name__ == "__main__":
    sys.exit(casetable.main(CASES))
