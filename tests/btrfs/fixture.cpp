// Fixture images for the Btrfs tests (see fixture.h): recipes made once per
// build tree through the shared fixture cache.
#include "fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

namespace btrfs_fixture {

using fixture_cache::quote;
using fixture_cache::run;

// Maps a fixture name to a cached file: a recipe from a table becomes a shell command, and
// build_once gets a lambda that runs it on a temporary path. Both image and image_set obtain the
// source tree before they start their own build, because their commands copy from it. dump_tree
// stores its text in the same area, under a name derived from the image's path there. The second
// half hands out library handles: open_image goes through the library's own open call, while
// bare_handle fills in a zeroed struct by hand and is paired with free_bare_handle.
static const char area[] = "btrfs";

static void write_file(const std::string &path, const std::string &data) {
    std::ofstream f(path, std::ios::binary);
    f.write(data.data(), std::streamsize(data.size()));
}

// Draws eight bytes at a time and drops the surplus of the last draw: for n = 100, twelve draws
// are used whole and the thirteenth gives 4 bytes.
static std::string random_bytes(std::mt19937_64 &rng, size_t n) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; i += 8) {
        uint64_t v = rng();
        memcpy(&s[i], &v, n - i < 8 ? n - i : 8);
    }
    return s;
}

// A seeded tree: tiny and inline-sized files, larger random files, text that
// compresses, a symlink, a hard link, many small files and an empty directory.
static bool make_source_tree(const std::string &dir) {
    if (run("mkdir -p " + quote(dir + "/many") + " " + quote(dir + "/empty") + " " + quote(dir + "/deep/er/est")) != 0)
        return false;
    // The fixed seed makes the contents repeatable. One generator serves all files in turn, so
    // adding, resizing or reordering a file changes the bytes of those written after it.
    std::mt19937_64 rng(20240611);
    write_file(dir + "/small", random_bytes(rng, 100));
    write_file(dir + "/inline", random_bytes(rng, 3000));
    // 3 MiB is 3145728 bytes; loop_fill takes the first 3000000 of them with head, so this file
    // must not become smaller than that.
    write_file(dir + "/big", random_bytes(rng, 3 << 20));
    write_file(dir + "/deep/er/est/mid", random_bytes(rng, 300000));
    std::string text;
    while (text.size() < (1u << 20)) text += "the quick brown fox jumps over the lazy dog " + std::to_string(text.size()) + "\n";
    write_file(dir + "/text", text);
    // Sizes climb in steps of 7 from 50 bytes (f0) to 2143 bytes (f299).
    for (int i = 0; i < 300; i++) write_file(dir + "/many/f" + std::to_string(i), random_bytes(rng, 50 + i * 7));
    // The symlink target is relative, so it still resolves after the tree is copied into an image;
    // the hard link needs both full paths.
    return symlink("small", (dir + "/link").c_str()) == 0 && link((dir + "/small").c_str(), (dir + "/hardlink").c_str()) == 0;
}

static std::string source_tree() { return fixture_cache::build_once(area, "src", make_source_tree); }

// Shell recipes; IMG is the image being made, SRC the source tree.
struct recipe {
    // Looked up by image(), and also the stem of the cached file's name.
    const char *name;
    // Runs with IMG and SRC set and IMG already 256 MiB long; null selects a plain mkfs followed
    // by loop_fill.
    const char *script;
};

// The steps up to the last sync are chained with &&, so the first failure skips the rest, but the
// cleanup after the semicolon still runs. rc is saved first because umount would overwrite $?.
// Writing, syncing and then removing "deleted" leaves space that was once allocated and is free
// again.
static const char loop_fill[] =
    "M=$(mktemp -d) && L=$(losetup -f --show \"$IMG\") && mount -o compress=zstd $L $M && "
    "cp -a \"$SRC\"/. $M/ && btrfs -q subvolume create $M/sv >/dev/null && "
    "head -c 200000 \"$SRC\"/big > $M/sv/base && sync && "
    "for i in $(seq 60); do cp --reflink=always $M/sv/base $M/sv/c$i; done && "
    "btrfs -q subvolume snapshot $M/sv $M/snap >/dev/null && "
    "head -c 3000000 \"$SRC\"/big > $M/sv/deleted && sync && rm $M/sv/deleted && sync; "
    "rc=$?; umount $M; losetup -d $L; rmdir $M; exit $rc";

static const recipe recipes[] = {
    {"single", "mkfs.btrfs -q -f --rootdir \"$SRC\" \"$IMG\""},
    {"dup", "mkfs.btrfs -q -f -m dup -d dup --rootdir \"$SRC\" \"$IMG\""},
    // Free space cache version 1 as the kernel writes it: groups of 100 MiB
    // and more (a 4 GiB image), no free space tree, a mount with space_cache=v1.
    {"v1-cache",
     "truncate -s 4G \"$IMG\" && mkfs.btrfs -q -f -R ^free-space-tree --rootdir \"$SRC\" \"$IMG\" && "
     "M=$(mktemp -d) && L=$(losetup -f --show \"$IMG\") && mount -o space_cache=v1 $L $M && mkdir $M/copy && "
     "cp -a \"$SRC\"/. $M/copy/ && sync; rc=$?; umount $M; losetup -d $L; rmdir $M; exit $rc"},
    // Room for a DUP data chunk of the smallest data stripe (64 MiB) twice.
    {"dup-roomy", "truncate -s 512M \"$IMG\" && mkfs.btrfs -q -f -m dup -d dup --rootdir \"$SRC\" \"$IMG\""},
    {"csum-crc32c", "mkfs.btrfs -q -f --csum crc32c --rootdir \"$SRC\" \"$IMG\""},
    {"csum-xxhash", "mkfs.btrfs -q -f --csum xxhash --rootdir \"$SRC\" \"$IMG\""},
    {"csum-sha256", "mkfs.btrfs -q -f --csum sha256 --rootdir \"$SRC\" \"$IMG\""},
    {"csum-blake2", "mkfs.btrfs -q -f --csum blake2 --rootdir \"$SRC\" \"$IMG\""},
    {"node-4k", "mkfs.btrfs -q -f -n 4096 --rootdir \"$SRC\" \"$IMG\""},
    {"node-64k", "mkfs.btrfs -q -f -n 65536 --rootdir \"$SRC\" \"$IMG\""},
    {"mixed", "mkfs.btrfs -q -f -M --rootdir \"$SRC\" \"$IMG\""},
    {"no-fst", "mkfs.btrfs -q -f -R ^free-space-tree --rootdir \"$SRC\" \"$IMG\""},
    {"holes", "mkfs.btrfs -q -f -O ^no-holes --rootdir \"$SRC\" \"$IMG\""},
    {"quota", "mkfs.btrfs -q -f -R quota --rootdir \"$SRC\" \"$IMG\""},
    {"reflink", nullptr},
    // 64 KiB nodes with room for a tree of more than 2000 leaves: the kernel
    // adds a large metadata chunk while small files fill the first one.
    {"node-64k-roomy",
     "truncate -s 4G \"$IMG\" && mkfs.btrfs -q -f -n 65536 --rootdir \"$SRC\" \"$IMG\" && M=$(mktemp -d) && "
     "L=$(losetup -f --show \"$IMG\") && mount $L $M && python3 -c 'import os, sys; d = sys.argv[1]; os.mkdir(d); "
     "[open(\"%s/f%d\" % (d, i), \"wb\").write(os.urandom(2000)) for i in range(12000)]' $M/fill && sync && "
     "rm -rf $M/fill && sync; rc=$?; umount $M; losetup -d $L; rmdir $M; exit $rc"},
};

std::string image(const std::string &name) {
    std::string script;
    for (const recipe &r : recipes)
        if (name == r.name) script = r.script ? r.script : std::string("mkfs.btrfs -q -f \"$IMG\" && ") + loop_fill;
    // Every table entry yields a non-empty script, so an empty one means that no name matched.
    if (script.empty()) throw std::runtime_error("unknown fixture " + name);
    std::string src = source_tree();
    return fixture_cache::build_once(area, name + ".img", [&](const std::string &tmp) {
        // The parentheses keep a recipe's cleanup, which follows a semicolon, from running when
        // truncate fails. They also confine its "exit $rc" to a subshell and let the redirection
        // cover the whole recipe.
        return run("IMG=" + quote(tmp) + "; SRC=" + quote(src) + "; truncate -s 256M \"$IMG\" && (" + script +
                   ") >/dev/null 2>&1") == 0;
    });
}

struct set_recipe {
    const char *name;
    int members;
    // Pasted unquoted into the mkfs command, so the shell splits it into separate options.
    const char *profiles;
};

static const set_recipe set_recipes[] = {
    {"raid1", 2, "-m raid1 -d raid1"},
    {"raid10", 4, "-m raid10 -d raid10"},
    {"raid5", 3, "-m raid5 -d raid5"},
    {"raid6", 4, "-m raid6 -d raid6"},
};

static std::string member_name(int i) { return "m" + std::to_string(i) + ".img"; }

// A set is a folder of member files, made together.
std::vector<std::string> image_set(const std::string &name) {
    const set_recipe *r = nullptr;
    for (const set_recipe &s : set_recipes)
        if (name == s.name) r = &s;
    if (!r) throw std::runtime_error("unknown fixture set " + name);
    std::string src = source_tree();
    std::string dir = fixture_cache::build_once(area, name, [&](const std::string &tmp) {
        // Members are attached as loop devices so that mkfs and mount see a
        // set; the kernel forgets them again before the loops are detached.
        std::string cmd = "SRC=" + quote(src) + "; M=$(mktemp -d); LOOPS=''; mkdir " + quote(tmp) + "; ";
        // Loop devices are appended in member order, so the first one in LOOPS belongs to m0.img.
        for (int i = 0; i < r->members; i++) {
            std::string p = quote(tmp + "/" + member_name(i));
            cmd += "truncate -s 512M " + p + "; LOOPS=\"$LOOPS $(losetup -f --show " + p + ")\"; ";
        }
        // LOOPS starts with a space; the unquoted echo drops it, otherwise cut would return an
        // empty first field. Mounting FIRST alone is enough because the device scan has told the
        // kernel about the other members.
        cmd += std::string("FIRST=$(echo $LOOPS | cut -d' ' -f1); (mkfs.btrfs -q -f ") + r->profiles +
               " $LOOPS && btrfs device scan $LOOPS && mount -o compress=zstd $FIRST $M && cp -a \"$SRC\"/. $M/ && "
               "sync); rc=$?; umount $M; btrfs device scan --forget $LOOPS; for l in $LOOPS; do losetup -d $l; done; "
               "rmdir $M; exit $rc";
        return run("(" + cmd + ") >/dev/null 2>&1") == 0;
    });
    // Paths are rebuilt from the member names, not collected in the builder, which does not run
    // when the set is already cached.
    std::vector<std::string> paths;
    for (int i = 0; i < r->members; i++) paths.push_back(dir + "/" + member_name(i));
    return paths;
}

std::string scratch_copy(const std::string &name, const std::string &tag) {
    return fixture_cache::copy_of(image(name), tag);
}

std::string dump_tree(const std::string &args, const std::vector<std::string> &images) {
    std::string key;
    // Gives a key fit for a file name: "-t root" becomes "_t_root", so the dump of single.img is
    // cached as "single.img.dump._t_root". The cast keeps negative char values out of isalnum.
    for (char c : args) key += isalnum(uint8_t(c)) ? c : '_';
    std::string top = fixture_cache::dir(area) + "/";
    // Only the first image names the cache entry, and at() throws on an empty list. For a set this
    // is its first member, so the dump lands inside the set's folder.
    const std::string &base = images.at(0);
    if (base.compare(0, top.size(), top) != 0) throw std::runtime_error("not a cached image: " + base);
    std::string cached = fixture_cache::build_once(area, base.substr(top.size()) + ".dump." + key, [&](const std::string &tmp) {
        std::string cmd = "btrfs inspect-internal dump-tree " + args;
        for (const std::string &i : images) cmd += " " + quote(i);
        std::string out;
        // On failure nothing is written to tmp, so partial output is not stored as a dump.
        if (run(cmd + " 2>/dev/null", &out) != 0) return false;
        write_file(tmp, out);
        return true;
    });
    std::ifstream f(cached);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace btrfs_fixture

#include "base/checksum.h"
#include "kernel-shared/fs-handle.h"
#include "kernel-shared/open-close.h"
#include "kernel-shared/super.h"
#include "utils/device-scan.h"

namespace btrfs_fixture {

// Needs at least one member, since members[0] is opened in every case. The argv pointers borrow
// the strings' storage, which the caller keeps alive during the call.
btrfs_fs_handle *open_image(const std::vector<std::string> &members, unsigned flags) {
    std::vector<char *> argv;
    for (const std::string &m : members) argv.push_back(const_cast<char *>(m.c_str()));
    if (members.size() > 1 && scan_argument_devices(0, int(argv.size()), argv.data())) return nullptr;
    // A lone member of a set is opened with the system-wide scan.
    unsigned extra = members.size() > 1 ? open_ctree_no_devices : 0;
    ctree_open_args args = {members[0].c_str(), 0, 0, 0, flags | extra};
    return open_ctree_with_args(&args);
}

// Fields not set here stay zero or null from calloc.
btrfs_fs_handle *bare_handle(const std::string &image_for_super) {
    btrfs_fs_handle *fs = static_cast<btrfs_fs_handle *>(calloc(1, sizeof(btrfs_fs_handle)));
    fs->super_block_copy = static_cast<uint8_t *>(calloc(1, btrfs_super_info_size));
    if (!image_for_super.empty()) {
        std::vector<uint8_t> sb = fixture_cache::read_at(image_for_super, btrfs_super_info_offset, btrfs_super_info_size);
        memcpy(fs->super_block_copy, sb.data(), sb.size());
    }
    const uint8_t *sb = fs->super_block_copy;
    // A zeroed super block gives 0 here, so the defaults of 16384 and, below, 4096 step in.
    fs->nodesize = sb_u32(sb, sb_off_nodesize) ? sb_u32(sb, sb_off_nodesize) : 16384;
    fs->sectorsize = sb_u32(sb, sb_off_sectorsize) ? sb_u32(sb, sb_off_sectorsize) : 4096;
    fs->csum_type = sb_u16(sb, sb_off_csum_type);
    fs->csum_size = uint16_t(super_csum_size(sb));
    fs->nr_global_roots = 1;
    fs->last_committed = fs->generation = sb_u64(sb, sb_off_generation);
    extent_buffer_cache_init(&fs->eb_cache, 1 << 30);
    extent_io_tree_setup(fs, &fs->dirty_buffers, 0);
    extent_io_tree_setup(fs, &fs->pinned_extents, 0);
    extent_io_tree_setup(fs, &fs->free_space_cache, 0);
    extent_io_tree_setup(fs, &fs->extent_ins, 0);
    list_init(&fs->recow_ebs);
    list_init(&fs->space_info);
    // The zero left by calloc would be a valid descriptor, standard input.
    fs->fd = -1;
    return fs;
}

// Takes handles from bare_handle, not null and not ones from open_image. The buffer cache goes
// first, while the handle it is given and the extent trees still exist; the struct itself goes
// last.
void free_bare_handle(btrfs_fs_handle *fs) {
    extent_buffer_cache_cleanup(fs);
    extent_io_tree_empty(&fs->dirty_buffers);
    extent_io_tree_empty(&fs->pinned_extents);
    free(fs->super_block_copy);
    free(fs);
}

}  // namespace btrfs_fixture
