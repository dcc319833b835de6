// Printers: every tree block of real filesystems (every profile, checksum
// type and node size of the shared fixtures, plus local fixtures with quota
// groups, received and deleted subvolumes, compression of every codec,
// extended references, free-space bitmaps, a device replace and a dirty log
// tree) printed by btrfs_print_driver and compared block by block with
// `btrfs inspect-internal dump-tree`, and every super block copy with
// `dump-super`: the same numbers, flags and names. Where Debian's tool lays
// a line out differently from this library, both sides are brought to one
// form by the few rules in normalise_*(). Hand-made blocks cover damage.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/checksum.h"
#include "base/endian.h"
#include "kernel-shared/accessors.h"
#include "kernel-shared/ctree-items.h"
#include "kernel-shared/ctree.h"
#include "kernel-shared/extent_io.h"
#include "kernel-shared/fs-handle.h"
#include "kernel-shared/open-close.h"
#include "kernel-shared/print-tree.h"
#include "kernel-shared/super.h"
#include "kernel-shared/tree-block-io.h"
#include "kernel-shared/tree-checker.h"
#include "fixture.h"

using fixture_cache::quote;
using fixture_cache::run;

namespace {

// Loop-mounted recipes beyond the shared ones; IMG is the image, SRC the
// shared source tree.
const char printer_recipe[] = R"sh(set -e
truncate -s 300M "$IMG"; truncate -s 256M "$IMG.a"
A=$(losetup -f --show "$IMG.a"); B=$(losetup -f --show "$IMG"); M=$(mktemp -d)
trap 'umount $M 2>/dev/null; losetup -d $A $B; rmdir $M; rm -f "$IMG.a"' EXIT
mkfs.btrfs -q -f $A
mount -o compress=zstd,max_inline=2048 $A $M
cp -a "$SRC"/. $M/
btrfs -q quota enable $M
btrfs -q subvolume create $M/sv
head -c 200000 "$SRC"/big > $M/sv/base; sync
for i in $(seq 20); do cp --reflink=always $M/sv/base $M/sv/c$i; done
btrfs -q subvolume snapshot $M/sv $M/snap
echo changed >> $M/sv/c1
btrfs -q subvolume snapshot -r $M/sv $M/ro
btrfs -q qgroup create 1/100 $M; btrfs -q qgroup assign --no-rescan 0/256 1/100 $M; btrfs -q qgroup limit 100M $M/sv
mount -o remount,compress=lzo $M; head -c 300000 "$SRC"/text > $M/lzo
mount -o remount,compress=zlib $M; head -c 300000 "$SRC"/text > $M/zlib
fallocate -l 1M $M/prealloc
python3 -c "import os; os.setxattr('$M/small', 'user.note', b'hello world')"
mkdir $M/links; for i in $(seq 160); do ln $M/small $M/links/$(printf 'x%.0s' $(seq 120))$i; done
btrfs -q subvolume create $M/gone; touch $M/gone/f
btrfs send -q -f $M/ro.send $M/ro; mkdir $M/recv; btrfs receive -q -f $M/ro.send $M/recv; rm $M/ro.send
mkdir $M/frag; for i in $(seq 600); do head -c 8192 /dev/urandom > $M/frag/$i; done; sync; rm $M/frag/*[13579]; sync
btrfs replace start -B 1 $B $M >/dev/null
btrfs -q subvolume delete $M/gone
)sh";

// A log tree left by fsync: the image is copied while still mounted. A sync
// run by any other process between the fsync and the copy commits the
// transaction and drops the log, so the copy is checked for its directory
// log items and made again when they are gone.
const char log_recipe[] = R"sh(set -e
for attempt in 1 2 3 4 5; do
truncate -s 256M "$IMG.live"
L=$(losetup -f --show "$IMG.live"); M=$(mktemp -d)
trap 'umount $M 2>/dev/null; losetup -d $L; rmdir $M; rm -f "$IMG.live"' EXIT
mkfs.btrfs -q -f $L
mount -o commit=300 $L $M
mkdir $M/d; echo base > $M/d/keep; sync
for i in 1 2 3; do echo "line $i" > $M/d/f$i; done
mv $M/d/keep $M/d/moved; rm $M/d/f2
python3 -c "import os
for p in ('$M/d/f1', '$M/d/f3', '$M/d'):
    fd = os.open(p, os.O_RDONLY); os.fsync(fd); os.close(fd)"
cp --sparse=always "$IMG.live" "$IMG"
umount $M; losetup -d $L; rmdir $M; rm -f "$IMG.live"; trap - EXIT
if btrfs inspect-internal dump-tree "$IMG" 2>/dev/null | grep -q DIR_LOG_INDEX; then exit 0; fi
done
exit 1
)sh";

// A metadata UUID differing from the filesystem UUID.
const char muuid_recipe[] = R"sh(set -e
cp --sparse=always "$SINGLE" "$IMG"; btrfstune -m "$IMG"
)sh";

// Builds an image from one of the recipes above, or takes the cached one. The script sees the
// target path as IMG, the source tree as SRC and the shared single-device image as SINGLE. Tests
// that pass the same name and recipe, as with printer.img, share one image.
std::string local_image(const std::string &name, const char *script) {
    std::string src = fixture_cache::dir("btrfs") + "/src";
    btrfs_fixture::image("single");  // makes the source tree too
    std::string single = btrfs_fixture::image("single");
    // The script works on the path handed to the lambda, and its exit status alone decides
    // success; its output is discarded, so a failing recipe has to be run by hand to see why.
    return fixture_cache::build_once("btrfs", name, [&](const std::string &tmp) {
        return run("(IMG=" + quote(tmp) + " SRC=" + quote(src) + " SINGLE=" + quote(single) + " bash -c " +
                   quote(script) + ") >/dev/null 2>&1") == 0;
    });
}

// Path of the printing tool, expected in the same directory as the running test binary, so the two
// must be built side by side.
std::string driver() {
    char self[4096];
    // readlink writes no terminator, so one byte of the buffer is held back for the zero stored
    // next.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    // On failure n is -1 and the string becomes empty; the result is then /btrfs_print_driver.
    self[n > 0 ? n : 0] = 0;
    std::string dir(self);
    return dir.substr(0, dir.rfind('/')) + "/btrfs_print_driver";
}

// Runs a command and returns its standard output. The exit status and the error stream are
// dropped, so a failed command shows up as short or empty text; callers guard against that with
// minimum sizes. TZ is set for the command so that times agree between the two tools.
std::string output_of(const std::string &command) {
    std::string out;
    run("TZ=UTC " + command + " 2>/dev/null", &out);
    return out;
}

// Every path gets a leading space, so the result can be appended straight to a command and an
// empty list adds nothing.
std::string images_arg(const std::vector<std::string> &images) {
    std::string s;
    for (const std::string &i : images) s += " " + quote(i);
    return s;
}

// Known layout differences between Debian's dump tools (6.2) and this
// library: the tools append "|single" to single-profile types, name
// checksum type 3 "blake2", print no encryption field, no type and hash
// before inline references, no body for a device-replace item, and xattr
// data unescaped.
std::string normalise_reference(const std::string &line) {
    // Anchored to the end of the line, so a flag list such as DATA|single becomes DATA while the
    // same word elsewhere is kept.
    static const std::regex single(R"(\|single$)");
    // Matches the whole checksum type line, so the word blake2 in a file name or another field is
    // not rewritten.
    static const std::regex blake(R"(^csum_type\t\t3 \(blake2\)$)");
    return std::regex_replace(std::regex_replace(line, single, ""), blake, "csum_type\t\t3 (blake2b)");
}
// Brings one line of the driver's output to the reference form, in place. Returns false when the
// line has no counterpart there and must be dropped. The flag behind in_replace_item is carried by
// the caller from line to line, so lines must come in printed order.
bool normalise_ours(std::string &line, bool *in_replace_item) {
    static const std::regex encryption_line(R"(^\t\textent encryption \d+$)");
    static const std::regex inline_encryption(R"(^(\t\tinline extent data size .*) encryption \d+$)");
    static const std::regex ref_prefix(R"(^\t\t\(\d+ 0x[0-9a-f]+\) )");
    // Each item line sets the flag anew, so the dropping of body lines ends at the item after
    // DEV_REPLACE.
    if (line.rfind("\titem ", 0) == 0) *in_replace_item = line.find(" DEV_REPLACE ") != std::string::npos;
    // Item bodies are indented by two tabs or more. Item lines have one tab and block headers
    // none, so they survive even while the flag is set.
    if (*in_replace_item && line.rfind("\t\t", 0) == 0) return false;
    // The reference has no such line for regular extents, so it goes entirely; for inline extents
    // the field is the tail of a shared line and is cut off below.
    if (std::regex_match(line, encryption_line)) return false;
    line = std::regex_replace(line, inline_encryption, "$1");
    // Turns "(184 0x8000) shared data backref" into "shared data backref", keeping the indent.
    line = std::regex_replace(line, ref_prefix, "\t\t");
    if (line.rfind("\t\tdata ", 0) == 0) line = std::regex_replace(line, std::regex(R"(\\ )"), " ");
    return true;
}

// "leaf N items ..." or "node N level ...", the first line of a block.
bool is_block_head(const std::string &line) {
    // rfind with position 0 tests for a prefix without searching the rest of the line.
    if (line.rfind("leaf ", 0) != 0 && line.rfind("node ", 0) != 0) return false;
    // Both prefixes are five characters long, so the address starts at index 5.
    size_t end = line.find_first_not_of("0123456789", 5);
    // An end of 5 means there is no digit after the prefix, and npos means the line stops inside
    // the number; neither is a head.
    if (end == 5 || end == std::string::npos) return false;
    // Both words with their spaces are seven characters. Another line that begins with "leaf" and
    // an address but goes on differently belongs to the block already open.
    return line.compare(end, 7, " items ") == 0 || line.compare(end, 7, " level ") == 0;
}

// One printed block after normalisation, as kept in the maps keyed by block address.
struct block_text {
    // The head line and the lines after it, each ended by a newline, ready to be compared as one
    // string.
    std::string text;
    int order;
};

// Blocks by address: a header line, then every line that belongs to it.
std::map<uint64_t, block_text> blocks_of(const std::string &dump, bool ours, std::vector<uint64_t> *order = nullptr) {

    // Reads the dump line by line with cur as the open block, or null between blocks. A head opens
    // a block, and a line that fits no known block line closes it.
    std::map<uint64_t, block_text> out;
    std::istringstream in(dump);
    std::string line;
    // Points into the map. std::map keeps its elements in place when others are inserted, so the
    // pointer stays valid as blocks are added.
    block_text *cur = nullptr;
    int n = 0;
    bool in_replace_item = false;
    while (std::getline(in, line)) {
        if (is_block_head(line)) {
            uint64_t at = std::stoull(line.substr(5));
            cur = &out[at];
            // A block printed twice in one dump keeps its last text instead of two copies joined
            // together.
            cur->text.clear();
            cur->order = n++;
            // Takes the address of each head as it comes, repeats included, so a walk that visits
            // a block twice is seen by the order check, though the map holds it once.
            if (order) order->push_back(at);
        } else if (!cur || !(line[0] == '\t' || line.rfind("leaf ", 0) == 0 || line.rfind("node ", 0) == 0 ||
                             line.rfind("fs uuid ", 0) == 0 || line.rfind("chunk uuid ", 0) == 0)) {
            // Titles and summaries between trees, and empty lines, end the block; what follows is
            // ignored until the next head.
            cur = nullptr;
            continue;
        }
        // Dropped lines leave no trace in the text, not even an empty line.
        if (ours && !normalise_ours(line, &in_replace_item)) continue;
        cur->text += (ours ? line : normalise_reference(line)) + "\n";
    }
    return out;
}

// Every tree the reference dump prints: the root and chunk trees, every tree
// a root item names (log trees included), the log root tree.
std::vector<uint64_t> tree_tops(const std::string &dump, const std::string &super) {
    // Addresses may repeat when the dump and the super block name the same tree. That costs a
    // second driver run but does no harm, because the caller stores blocks by address.
    std::vector<uint64_t> tops;
    // The body line of a root item; the captured number is the address of that tree's top block.
    static const std::regex items(R"(\t\tgeneration \d+ root_dirid \d+ bytenr (\d+) )");
    for (auto it = std::sregex_iterator(dump.begin(), dump.end(), items); it != std::sregex_iterator(); ++it)
        tops.push_back(std::stoull((*it)[1]));
    // Tabs must follow the name directly, which keeps out longer names such as chunk_root_level.
    static const std::regex roots(R"((?:^|\n)(?:root|chunk_root|log_root)\t+(\d+)\n)");
    // An address of 0 means that the tree does not exist, as for log_root on a cleanly unmounted
    // filesystem, and gives the driver nothing to print.
    for (auto it = std::sregex_iterator(super.begin(), super.end(), roots); it != std::sregex_iterator(); ++it)
        if (std::stoull((*it)[1])) tops.push_back(std::stoull((*it)[1]));
    return tops;
}

// The first line where two texts differ, with the line before it.
std::string first_difference(const std::string &got, const std::string &want) {
    // Walks both texts in step and returns an empty string when they end together without a
    // difference.
    std::istringstream a(got), b(want);
    std::string la, lb, prev;
    while (true) {
        // Both reads are done before either result is tested, so the two streams stay on the same
        // line number.
        bool ha = bool(std::getline(a, la)), hb = bool(std::getline(b, lb));
        if (!ha && !hb) return "";
        // When one text is longer, the shorter side is shown as <end>.
        if (!ha || !hb || la != lb)
            return "  after: " + prev + "\n  ours:  " + (ha ? la : "<end>") + "\n  dump:  " + (hb ? lb : "<end>");
        // Here both lines are equal, so one variable can serve as the context line for either
        // side.
        prev = la;
    }
}

// Compares and returns the key types the blocks hold.
std::set<std::string> compare_all_blocks(const std::string &name, const std::vector<std::string> &images,
                                         const std::string &options) {
    // The same options go to the reference tool and to the driver; an option given to one side
    // alone would make blocks differ.
    std::string ref = output_of("btrfs inspect-internal dump-tree " + options + images_arg(images));
    // The super block of the first image is enough even for several devices, since the tree
    // addresses in it are those of the whole filesystem.
    std::string super = output_of("btrfs inspect-internal dump-super" + images_arg({images[0]}));
    std::map<uint64_t, block_text> want = blocks_of(ref, false);
    std::set<std::string> types;
    // A failed run of the reference tool gives an empty map, and the comparison below would then
    // find nothing to complain about.
    EXPECT_GT(want.size(), 3u) << name;
    std::map<uint64_t, block_text> got;
    for (uint64_t top : tree_tops(ref, super)) {
        // The driver prints one top block and, with --follow, what lies below it, so one run is
        // needed per tree.
        std::string ours = output_of(driver() + " --follow " + options + " block " + std::to_string(top) +
                                     images_arg(images));
        // Trees that share blocks, such as a subvolume and its snapshot, deliver the same address
        // more than once; the later copy replaces the earlier one.
        for (auto &b : blocks_of(ours, true)) got[b.first] = b.second;
    }
    for (const auto &b : got) {
        std::istringstream lines(b.second.text);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.rfind("\titem ", 0) != 0) continue;
            // Skips the six characters of " key (" and reads two words. For "key (257 INODE_REF
            // 256)" these are 257 and INODE_REF, and the second is the type collected.
            std::istringstream words(line.substr(line.find(" key (") + 6));
            std::string objectid, type;
            words >> objectid >> type;
            types.insert(type);
        }
    }
    // The loop below goes through the reference blocks, so a block that the driver prints in
    // excess would be caught by this count alone.
    EXPECT_EQ(got.size(), want.size()) << name;
    int differ = 0;
    for (const auto &w : want) {
        auto g = got.find(w.first);
        if (g == got.end()) {
            // The count of differing blocks leaves these out; each missing block is reported by
            // itself.
            ADD_FAILURE() << name << ": block " << w.first << " not printed";
        } else if (g->second.text != w.second.text && differ++ < 3) {
            // The first three differing blocks are shown in detail. The counter goes on beyond
            // that, so the final check still gives the full number without flooding the log.
            ADD_FAILURE() << name << ": block " << w.first << " differs:\n" << first_difference(g->second.text, w.second.text);
        }
    }
    EXPECT_EQ(differ, 0) << name << ": blocks that differ";
    return types;
}

}  // namespace

// Compares the dumps of every fixture listed, then checks that the key types below turned up
// somewhere, so a fixture that loses an item type fails instead of quietly narrowing the test.
TEST(BtrfsPrint, EveryBlockOfEveryFixtureMatchesDumpTree) {
    setenv("TZ", "UTC", 1);
    struct {
        std::string name;
        // One path per device; raid1 needs its whole set on the command line of both tools.
        std::vector<std::string> images;
    } fixtures[] = {
        {"single", {btrfs_fixture::image("single")}},
        {"dup", {btrfs_fixture::image("dup")}},
        {"mixed", {btrfs_fixture::image("mixed")}},
        {"node-4k", {btrfs_fixture::image("node-4k")}},
        {"node-64k", {btrfs_fixture::image("node-64k")}},
        {"no-fst", {btrfs_fixture::image("no-fst")}},
        {"csum-xxhash", {btrfs_fixture::image("csum-xxhash")}},
        {"csum-sha256", {btrfs_fixture::image("csum-sha256")}},
        {"csum-blake2", {btrfs_fixture::image("csum-blake2")}},
        {"reflink", {btrfs_fixture::image("reflink")}},
        {"raid1", btrfs_fixture::image_set("raid1")},
        {"printer", {local_image("printer.img", printer_recipe)}},
        {"log", {local_image("printer-log.img", log_recipe)}},
    };
    std::set<std::string> seen;
    for (const auto &f : fixtures) {
        // Both flags ask for checksum output, in the block headers and in the checksum items, so
        // these values are compared as well.
        std::set<std::string> types = compare_all_blocks(f.name, f.images, "--csum-headers --csum-items");
        seen.insert(types.begin(), types.end());
    }
    // Several types hang on one step of a recipe: DIR_LOG_INDEX on the copy taken while mounted,
    // INODE_EXTREF on the 160 long hard links, and the QGROUP items on quotas being enabled.
    // Changing a recipe can therefore fail here.
    for (const char *type : {"INODE_ITEM", "INODE_REF", "INODE_EXTREF", "XATTR_ITEM", "ORPHAN_ITEM", "DIR_LOG_INDEX",
                             "DIR_ITEM", "DIR_INDEX", "EXTENT_DATA", "EXTENT_CSUM", "ROOT_ITEM", "ROOT_BACKREF",
                             "ROOT_REF", "EXTENT_ITEM", "METADATA_ITEM", "EXTENT_DATA_REF", "SHARED_DATA_REF",
                             "BLOCK_GROUP_ITEM", "FREE_SPACE_INFO", "FREE_SPACE_EXTENT", "FREE_SPACE_BITMAP",
                             "DEV_EXTENT", "DEV_ITEM", "CHUNK_ITEM", "QGROUP_STATUS", "QGROUP_INFO", "QGROUP_LIMIT",
                             "QGROUP_RELATION", "PERSISTENT_ITEM", "DEV_REPLACE", "UUID_KEY_SUBVOL",
                             "UUID_KEY_RECEIVED_SUBVOL"})
        EXPECT_TRUE(seen.count(type)) << type << " is in no fixture";
}

TEST(BtrfsPrint, HiddenNamesAndWalkOrders) {
    setenv("TZ", "UTC", 1);
    std::string img = local_image("printer.img", printer_recipe);
    // The set of key types it returns is not needed; the comparison reports failures itself.
    compare_all_blocks("hidden", {img}, "--hide-names");
    // Debian's tool prints no body for the device-replace item; the replace
    // that made this image finished without errors.
    std::string dev_tree = output_of(driver() + " tree dev " + quote(img));
    EXPECT_NE(dev_tree.find("\t\tstate FINISHED write errors 0 uncorrectable read errors 0\n"), std::string::npos)
        << dev_tree.substr(0, 2000);
    // The order of blocks in both walks, on a tree of two levels.
    for (const char *order : {"--bfs", "--dfs"}) {
        // Tree 5 is the top-level file tree, which the driver is asked for by the same number.
        std::string ref = output_of(std::string("btrfs inspect-internal dump-tree ") + order + " -t 5 " + quote(img));
        std::string ours = output_of(driver() + " " + order + " tree 5 " + quote(img));
        std::vector<uint64_t> want, got;
        // Only the order vectors are used here; the texts of the blocks were compared above.
        blocks_of(ref, false, &want);
        blocks_of(ours, true, &got);
        // With an empty or one-block dump the equality below would say nothing about the order.
        EXPECT_GT(want.size(), 2u);
        EXPECT_EQ(got, want) << order;
    }
}

// Compares the full super block dump of each image for two copies. The list adds the second raid1
// device, a filesystem with a log tree and one with a separate metadata UUID to the plain checksum
// types.
TEST(BtrfsPrint, SuperBlocksMatchDumpSuper) {
    setenv("TZ", "UTC", 1);
    std::vector<std::string> images = {btrfs_fixture::image("single"), btrfs_fixture::image("csum-xxhash"),
                                       btrfs_fixture::image("csum-sha256"), btrfs_fixture::image("csum-blake2"),
                                       btrfs_fixture::image("mixed"), btrfs_fixture::image_set("raid1")[1],
                                       local_image("printer.img", printer_recipe),
                                       local_image("printer-log.img", log_recipe),
                                       local_image("printer-muuid.img", muuid_recipe)};
    for (const std::string &img : images) {
        // Copy 0 lies at 64 KiB and copy 1 at 64 MiB. The third would lie at 256 GiB, far past the
        // end of the images made by the recipes above.
        for (int mirror : {0, 1}) {
            std::string args = " -f -s " + std::to_string(mirror) + " " + quote(img);
            std::string want = output_of("btrfs inspect-internal dump-super" + args);
            std::string got = output_of(driver() + " super" + args);
            // Stops the test if the reference tool failed, since its errors are discarded and its
            // text would be nearly empty.
            ASSERT_GT(want.size(), 1000u) << img;
            // Without the metadata UUID feature Debian's tool shows the
            // filesystem UUID in that line; the field itself holds zeros.
            std::vector<uint8_t> sb = fixture_cache::read_at(img, btrfs_sb_offset(mirror), 4096);
            // The raw flags decide which form is expected, so the check does not depend on either
            // tool's own printing of them.
            if (!(sb_u64(sb.data(), sb_off_incompat_flags) & btrfs_incompat_metadata_uuid)) {
                std::regex line(R"(metadata_uuid\t\t[0-9a-f-]+\n)");
                // The driver's line is checked on its own before it is removed from both texts.
                EXPECT_NE(got.find("metadata_uuid\t\t00000000-0000-0000-0000-000000000000\n"), std::string::npos);
                want = std::regex_replace(want, line, "");
                got = std::regex_replace(got, line, "");
            }
            // The stream holds its own copy of the text, so want can be cleared and rebuilt from
            // it line by line.
            std::istringstream lines(want);
            std::string line;
            want.clear();
            while (std::getline(lines, line)) want += normalise_reference(line) + "\n";
            EXPECT_EQ(got, want) << img << " mirror " << mirror;
        }
    }
}

// Hand-made blocks: every item body by its layout, and damage.
namespace {

using bytes = std::vector<uint8_t>;

// One item for a hand-made leaf: its key and its raw body in on-disk byte order.
struct item {
    tree_key key;
    bytes data;
};

// One little-endian number inside an item body. The width is 1, 2, 4 or 8 bytes; make_bytes writes
// nothing for other widths.
struct field {
    size_t off;
    int width;
    uint64_t value;
};

// Builds a body of the given size from zeros and the listed fields, so unlisted fields read as 0.
// The caller must keep off + width within size. For example {40, 4, 1} stores 01 00 00 00 at bytes
// 40 to 43.
bytes make_bytes(size_t size, std::initializer_list<field> fields) {
    bytes b(size, 0);
    for (const field &f : fields) {
        if (f.width == 8) put_le64(b.data() + f.off, f.value);
        if (f.width == 4) put_le32(b.data() + f.off, uint32_t(f.value));
        if (f.width == 2) put_le16(b.data() + f.off, uint16_t(f.value));
        if (f.width == 1) b[f.off] = uint8_t(f.value);
    }
    return b;
}

// Places text at an offset and grows the body when it does not fit; it does not shrink it. A body
// of 11 bytes with "x" at 10 keeps its size, and an empty one with "hello" at 0 becomes 5 bytes
// long.
bytes with_text(bytes b, size_t off, const std::string &text) {
    if (b.size() < off + text.size()) b.resize(off + text.size());
    memcpy(b.data() + off, text.data(), text.size());
    return b;
}

// The 17 bytes of a key on disk: objectid in 8, type in 1 and offset in 8.
bytes disk_key_bytes(tree_key k) {
    disk_key d;
    cpu_key_to_disk(&d, &k);
    return bytes(d.bytes, d.bytes + 17);
}

// A directory entry or xattr: a 30-byte header, then the name, then the data. A nonzero
// claimed_name_len is stored in place of the true name length, to build entries that run past
// their item.
bytes dir_entry(tree_key location, uint8_t type, const std::string &name, const std::string &data = "",
                uint16_t claimed_name_len = 0) {
    bytes b = disk_key_bytes(location);
    b.resize(30, 0);
    // A fixed transaction number, which the expected texts show as "transid 9".
    put_le64(b.data() + 17, 9);
    put_le16(b.data() + 25, uint16_t(data.size()));
    // Zero stands for "use the real length", so this helper cannot make an entry that claims an
    // empty name while holding one.
    put_le16(b.data() + 27, claimed_name_len ? claimed_name_len : uint16_t(name.size()));
    b[29] = type;
    b.insert(b.end(), name.begin(), name.end());
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// Joins records packed into one item: the inode refs of 11 and 12 bytes below give a 23-byte body
// holding two names.
bytes operator+(bytes a, const bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Makes leaves in memory on a bare handle, with the node size of the single fixture. The handle
// goes away with this object, so leaves must be released with put_extent_buffer before that.
struct leaf_maker {
    btrfs_fs_handle *fs = btrfs_fixture::bare_handle(btrfs_fixture::image("single"));
    ~leaf_maker() { btrfs_fixture::free_bare_handle(fs); }
    extent_buffer *leaf(const std::vector<item> &items) {
        // 30 << 20 is 31457280, the block address in the expected messages of the tests below.
        extent_buffer *eb = alloc_private_extent_buffer(fs, 30 << 20, fs->nodesize);
        // Fields that are not set below, such as the generation and the level, must read as 0; the
        // expected headers rely on it.
        memset(eb->data, 0, eb->len);
        btrfs_set_header_bytenr(eb, eb->start);
        btrfs_set_header_owner(eb, 5);
        btrfs_set_header_flags(eb, btrfs_header_flag_written | (uint64_t(1) << 56));
        btrfs_set_header_nritems(eb, uint32_t(items.size()));
        // Item bodies are laid from the end of the data area downwards while the item headers grow
        // upwards. With 16283 bytes of data area, two bodies of 160 bytes start at 16123 and
        // 15963. Nothing checks for a collision, so the items passed in must fit.
        uint32_t end = btrfs_leaf_data_size(fs->nodesize);
        for (size_t i = 0; i < items.size(); i++) {
            disk_key k;
            cpu_key_to_disk(&k, &items[i].key);
            btrfs_set_item_key(eb, &k, int(i));
            end -= uint32_t(items[i].data.size());
            btrfs_set_item_offset(eb, int(i), end);
            btrfs_set_item_size(eb, int(i), uint32_t(items[i].data.size()));
            // Item offsets count from the end of the block header, whereas the copy takes a
            // position in the whole block, hence the added header size.
            copy_to_extent_buffer(eb, items[i].data.data(), btrfs_header_size + end, items[i].data.size());
        }
        return eb;
    }
};

// What a printer writes to its stream, and what the library reports on the
// standard error stream meanwhile.
template <typename F> std::string printed(F print, std::string *errors = nullptr) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    // Googletest allows one capture of the error stream at a time, so calls of this helper cannot
    // be nested.
    testing::internal::CaptureStderr();
    print(out);
    // Closing the stream brings buf and len up to date; reading them earlier could miss buffered
    // output.
    fclose(out);
    // Fetched even when the caller does not want it, because this call also ends the capture.
    std::string err = testing::internal::GetCapturedStderr();
    if (errors) *errors = err;
    // Built from the length, so a zero byte written by a printer would stay visible to the
    // comparison.
    std::string text(buf, len);
    // The buffer of open_memstream belongs to the caller and outlives fclose.
    free(buf);
    return text;
}

// Prints the body of one item by putting it alone into a leaf, at slot 0. The text has no header
// or item line, just what print_item_body writes.
std::string body_of(leaf_maker &m, const item &it, unsigned flags = 0, std::string *errors = nullptr) {
    extent_buffer *eb = m.leaf({it});
    std::string text = printed([&](FILE *out) { print_item_body(out, eb, 0, flags); }, errors);
    put_extent_buffer(eb);
    return text;
}

// The objectid that is printed as CSUM_CHANGE.
const uint64_t neg13 = uint64_t(-13);

}  // namespace

TEST(BtrfsPrint, KeysAndBlockGroupFlags) {
    // Names depend on the whole key. Objectid 256 is FIRST_CHUNK_TREE with type 228 but plain 256
    // with type 1, and 1 is DEV_ITEMS with type 216 but ROOT_TREE with type 1. Quota group ids
    // split into a level above bit 48 and a number below it, so (1 << 48) + 5 reads 1/5. UUID keys
    // are shown in hex with 16 digits.
    struct {
        tree_key key;
        const char *text;
    } keys[] = {
        {{5, 1, 0}, "key (FS_TREE INODE_ITEM 0)"},
        {{256, 228, 0}, "key (FIRST_CHUNK_TREE CHUNK_ITEM 0)"},
        {{256, 1, 0}, "key (256 INODE_ITEM 0)"},
        {{257, 108, UINT64_MAX}, "key (257 EXTENT_DATA -1)"},
        {{uint64_t(-8), 132, uint64_t(-9)}, "key (TREE_RELOC ROOT_ITEM DATA_RELOC_TREE)"},
        {{uint64_t(-8), 132, 5}, "key (TREE_RELOC ROOT_ITEM FS_TREE)"},
        {{5, 132, 7}, "key (FS_TREE ROOT_ITEM 7)"},
        {{(uint64_t(1) << 48) + 5, 246, 5}, "key (1/5 QGROUP_RELATION 0/5)"},
        {{0, 242, (uint64_t(1) << 48) + 7}, "key (0 QGROUP_INFO 1/7)"},
        {{1, 216, 1}, "key (DEV_ITEMS DEV_ITEM 1)"},
        {{1, 1, 1}, "key (ROOT_TREE INODE_ITEM 1)"},
        {{0, 249, 1}, "key (DEV_STATS PERSISTENT_ITEM 1)"},
        {{0x1234, 251, 0xabc}, "key (0x0000000000001234 UUID_KEY_SUBVOL 0x0000000000000abc)"},
        {{uint64_t(-11), 0, 5}, "key (FREE_SPACE UNTYPED 5)"},
        {{7, 77, 3}, "key (CSUM_TREE UNKNOWN.77 3)"},
        {{uint64_t(-1), 1, 0}, "key (-1 INODE_ITEM 0)"},
        {{4, 204, 1}, "key (4 DEV_EXTENT 1)"},
        {{uint64_t(-255), 1, 0}, "key (MULTIPLE INODE_ITEM 0)"},
        {{neg13, 248, 2}, "key (CSUM_CHANGE TEMPORARY_ITEM 2)"},
        {{12, 230, 0}, "key (RAID_STRIPE_TREE RAID_STRIPE 0)"},
    };
    for (const auto &k : keys) {
        disk_key d;
        // The printer takes a key in disk byte order, so the table's keys are converted first.
        cpu_key_to_disk(&d, &k.key);
        EXPECT_EQ(printed([&](FILE *out) { print_disk_key(out, &d); }), k.text);
    }
    // Flags are sums of bits: 0x15 is DATA 0x1, METADATA 0x4 and RAID1 0x10. Two profile bits at
    // once, as in 0x18, match no profile name and are shown as one unknown number.
    struct {
        uint64_t flags;
        const char *text;
    } groups[] = {{0x15, "DATA|METADATA|RAID1"}, {0x1, "DATA"}, {0x22, "SYSTEM|DUP"}, {0x4 | 0x400, "METADATA|RAID1C4"},
                  {0x1 | 0x18, "DATA|UNKNOWN.0x18"}, {0x1003, "DATA|SYSTEM|METADATA_REMAP"},
                  {0x1004, "METADATAMETADATA_REMAP"}};
    for (const auto &g : groups) {
        char text[64];
        block_group_flags_text(g.flags, text);
        EXPECT_STREQ(text, g.text) << g.flags;
    }
}

// Prints each hand-made body and compares the exact text. The rows are independent of each other;
// the special cases after the loop reuse some of them by label.
TEST(BtrfsPrint, ItemBodies) {
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the TZ value just set, as these printers run inside the test
    // process and not in a child command.
    tzset();
    leaf_maker m;
    // Serves both as the key of an inode item and as the location that directory entries point to.
    const tree_key file = {257, btrfs_inode_item_key, 0};
    // The offsets in the rows are the on-disk layouts, with distinct values in neighbouring fields
    // so that a swapped pair shows. Inode flags 0x4801, for instance, are 0x1, 0x800 and the
    // unnamed bit 0x4000, and file type 0x87 prints like 7, without its top bit.
    struct {
        const char *what;
        // Body sizes are sums of their parts. The inline extent of 31 bytes is a 21-byte header
        // and 10 bytes of data; the tree block of 51 is 24 for the extent item, 18 for key and
        // level and 9 for one reference; the chunk of 112 is 48 plus two stripes of 32.
        item it;
        // Null when the text is too long to spell out; such a row needs its own check after the
        // loop.
        const char *text;
    } rows[] = {
        {"inode", {file, make_bytes(160, {{0, 8, 5}, {8, 8, 6}, {16, 8, 7}, {24, 8, 8}, {32, 8, 9}, {40, 4, 1},
                                           {44, 4, 10}, {48, 4, 11}, {52, 4, 0100644}, {56, 8, 12}, {64, 8, 0x4801},
                                           {72, 8, 13}, {120, 4, 5}, {124, 8, 86400}})},
         "\t\tgeneration 5 transid 6 size 7 nbytes 8\n\t\tblock group 9 mode 100644 links 1 uid 10 gid 11 rdev 12\n"
         "\t\tsequence 13 flags 0x4801(NODATASUM|COMPRESS|UNKNOWN: 0x4000)\n\t\tatime 0.5 (1970-01-01 00:00:00)\n"
         "\t\tctime 86400.0 (1970-01-02 00:00:00)\n\t\tmtime 0.0 (1970-01-01 00:00:00)\n"
         "\t\totime 0.0 (1970-01-01 00:00:00)\n"},
        {"inode refs", {{257, 12, 256}, with_text(make_bytes(11, {{0, 8, 2}, {8, 2, 1}}), 10, "x") +
                                          with_text(make_bytes(12, {{0, 8, 3}, {8, 2, 2}}), 10, "yy")},
         "\t\tindex 2 namelen 1 name: x\n\t\tindex 3 namelen 2 name: yy\n"},
        {"extended ref", {{257, 13, 99}, with_text(make_bytes(19, {{0, 8, 256}, {8, 8, 4}, {16, 2, 1}}), 18, "z")},
         "\t\tindex 4 parent 256 namelen 1 name: z\n"},
        {"xattr", {{257, 24, 1}, dir_entry({0, 0, 0}, 8, "user.a", "a b\n")},
         "\t\tlocation key (0 UNKNOWN.0 0) type XATTR\n\t\ttransid 9 data_len 4 name_len 6\n\t\tname: user.a\n"
         "\t\tdata a\\ b\\n\n"},
        {"long name", {{256, 84, 1}, dir_entry(file, 1, std::string(300, 'n'))},
         nullptr},  // checked below: 255 bytes of the name
        {"file types", {{256, 96, 2}, dir_entry(file, 0x87, "s") + dir_entry(file, 9, "t")},
         "\t\tlocation key (257 INODE_ITEM 0) type SYMLINK\n\t\ttransid 9 data_len 0 name_len 1\n\t\tname: s\n"
         "\t\tlocation key (257 INODE_ITEM 0) type DIR_ITEM.9\n\t\ttransid 9 data_len 0 name_len 1\n\t\tname: t\n"},
        {"fscrypt", {{257, 41, 0}, bytes{0xde, 0xad, 0x01}}, "\t\tvalue: dead01\n"},
        {"orphan", {{uint64_t(-5), 48, 257}, bytes{}}, "\t\torphan item\n"},
        {"dir log", {{256, 72, 2}, make_bytes(8, {{0, 8, 77}})}, "\t\tdir log end 77\n"},
        {"inline", {{257, 108, 0}, make_bytes(31, {{0, 8, 5}, {8, 8, 100}, {16, 1, 3}})},
         "\t\tgeneration 5 type 0 (inline)\n"
         "\t\tinline extent data size 10 ram_bytes 100 compression 3 (zstd) encryption 0\n"},
        {"prealloc", {{257, 108, 0}, make_bytes(53, {{0, 8, 5}, {20, 1, 2}, {21, 8, 1 << 20}, {29, 8, 8192},
                                                     {37, 8, 4096}, {45, 8, 4096}})},
         "\t\tgeneration 5 type 2 (prealloc)\n\t\tprealloc data disk byte 1048576 nr 8192\n"
         "\t\tprealloc data offset 4096 nr 4096\n"},
        {"regular", {{257, 108, 0}, make_bytes(53, {{0, 8, 5}, {8, 8, 8192}, {16, 1, 9}, {17, 1, 1}, {20, 1, 1},
                                                    {21, 8, 1 << 20}, {29, 8, 4096}, {45, 8, 8192}})},
         "\t\tgeneration 5 type 1 (regular)\n\t\textent data disk byte 1048576 nr 4096\n"
         "\t\textent data offset 0 nr 8192 ram 8192\n\t\textent compression 9 (UNKNOWN.9)\n\t\textent encryption 1\n"},
        {"csum item", {{uint64_t(-10), 120, 0}, bytes(4)}, "\t\tcsum item\n"},
        {"old root item", {{256, 132, 0}, make_bytes(239, {{160, 8, 7}, {168, 8, 256}, {176, 8, 1 << 20},
                                                          {208, 8, 1}, {216, 4, 1}})},
         "\t\tgeneration 7 root_dirid 256 bytenr 1048576 byte_limit 0 bytes_used 0\n"
         "\t\tlast_snapshot 0 flags 0x1(RDONLY) refs 1\n\t\tdrop_progress key (0 UNKNOWN.0 0) drop_level 0\n"
         "\t\tlevel 0 generation_v2 0\n"},
        {"root ref", {{5, 156, 256}, with_text(make_bytes(20, {{0, 8, 256}, {8, 8, 3}, {16, 2, 2}}), 18, "sv")},
         "\t\troot ref key dirid 256 sequence 3 name sv\n"},
        {"skinny tree block", {{1 << 20, 169, 1}, make_bytes(33, {{0, 8, 1}, {8, 8, 5}, {16, 8, 2}, {24, 1, 176},
                                                                    {25, 8, 5}})},
         "\t\trefs 1 gen 5 flags TREE_BLOCK\n\t\ttree block skinny level 1\n"
         "\t\t(176 0x5) tree block backref root FS_TREE\n"},
        {"full backref tree block",
         {{1 << 20, 168, 16384}, make_bytes(51, {{0, 8, 1}, {8, 8, 5}, {16, 8, 0x102}, {42, 1, 182}, {43, 8, 16384}})},
         "\t\trefs 1 gen 5 flags TREE_BLOCK|FULL_BACKREF\n\t\ttree block key (0 UNKNOWN.0 0) level 0\n"
         "\t\t(182 0x4000) shared block backref parent 16384\n"},
        {"data extent", {{1 << 20, 168, 4096}, make_bytes(24 + 29 + 13, {{0, 8, 2}, {8, 8, 5}, {16, 8, 1},
                                                                           {24, 1, 178}, {25, 8, 5}, {33, 8, 257},
                                                                           {41, 8, 0}, {49, 4, 1}, {53, 1, 184},
                                                                           {54, 8, 32768}, {62, 4, 1}})},
         // The hash from an independent CRC-32C (Python) of root 5, objectid 257, offset 0.
         "\t\trefs 2 gen 5 flags DATA\n"
         "\t\t(178 0xdfb591fa80d95ea) extent data backref root FS_TREE objectid 257 offset 0 count 1\n"
         "\t\t(184 0x8000) shared data backref parent 32768 count 1\n"},
        {"keyed data ref", {{1 << 20, 178, 1}, make_bytes(28, {{0, 8, 256}, {8, 8, 258}, {16, 8, 4096}, {24, 4, 2}})},
         "\t\textent data backref root 256 objectid 258 offset 4096 count 2\n"},
        {"shared data ref", {{1 << 20, 184, 16384}, make_bytes(4, {{0, 4, 3}})}, "\t\tshared data backref count 3\n"},
        {"block group", {{1 << 20, 192, 8 << 20}, make_bytes(24, {{0, 8, 4096}, {8, 8, 256}, {16, 8, 0x15}})},
         "\t\tblock group used 4096 chunk_objectid 256 flags DATA|METADATA|RAID1\n"},
        {"free space info", {{1 << 20, 198, 8 << 20}, make_bytes(8, {{0, 4, 3}, {4, 4, 1}})},
         "\t\tfree space info extent count 3 flags 1\n"},
        {"chunk", {{256, 228, 1 << 20}, make_bytes(112, {{0, 8, 8 << 20}, {8, 8, 2}, {16, 8, 65536}, {24, 8, 0x11},
                                                          {32, 4, 4096}, {36, 4, 4096}, {40, 4, 4096}, {44, 2, 2},
                                                          {46, 2, 1}, {48, 8, 1}, {56, 8, 1 << 20}, {80, 8, 2},
                                                          {88, 8, 2 << 20}})},
         "\t\tlength 8388608 owner 2 stripe_len 65536 type DATA|RAID1\n\t\tio_align 4096 io_width 4096 sector_size 4096\n"
         "\t\tnum_stripes 2 sub_stripes 1\n\t\t\tstripe 0 devid 1 offset 1048576\n"
         "\t\t\tdev_uuid 00000000-0000-0000-0000-000000000000\n\t\t\tstripe 1 devid 2 offset 2097152\n"
         "\t\t\tdev_uuid 00000000-0000-0000-0000-000000000000\n"},
        {"raid stripe", {{1 << 20, 230, 4096}, make_bytes(40, {{0, 8, 1}, {8, 8, 4096}, {16, 8, 2}, {24, 8, 8192}})},
         "\t\t\tstripe 0 devid 1 physical 4096\n\t\t\tstripe 1 devid 2 physical 8192\n"},
        {"remap", {{1 << 20, 235, 4096}, make_bytes(8, {{0, 8, 77}})}, "\t\taddress 77\n"},
        {"qgroup status", {{0, 240, 0}, make_bytes(40, {{0, 8, 1}, {8, 8, 5}, {16, 8, 0x35}, {24, 8, 7}})},
         "\t\tversion 1 generation 5 flags ON|INCONSISTENT|UNKNOWN(0x30) scan 7\n"},
        {"qgroup limit", {{0, 244, 256}, make_bytes(40, {{0, 8, 0x3}, {8, 8, 100}, {16, 8, UINT64_MAX}})},
         "\t\tflags 3\n\t\tmax_referenced 100 max_exclusive -1\n\t\trsv_referenced 0 rsv_exclusive 0\n"},
        {"csum change", {{neg13, 248, 2}, bytes{}},
         "\t\ttemporary item objectid CSUM_CHANGE offset 2\n\t\ttarget csum type sha256 (2)\n"},
        {"unknown csum change", {{neg13, 248, 9}, bytes{}},
         "\t\ttemporary item objectid CSUM_CHANGE offset 9\n\t\tunknown csum type 9\n"},
        {"balance", {{uint64_t(-4), 248, 0}, make_bytes(448, {{0, 8, 3}, {8, 8, 16}, {144, 8, 32}, {280, 8, 64}})},
         nullptr},
        {"device stats", {{0, 249, 1}, make_bytes(48, {{0, 8, 1}, {32, 8, 2}, {40, 8, 9}})},
         "\t\tpersistent item objectid DEV_STATS offset 1\n\t\tdevice stats\n"
         "\t\twrite_errs 1 read_errs 0 flush_errs 0 corruption_errs 0 generation 2\n"
         "\t\tunknown stats item bytes 8\t\tunknown item 5 offset 40 value 9\n"},
        {"replace", {{0, 250, 0}, make_bytes(80, {{0, 8, 1}, {24, 8, 1}, {32, 8, 9}, {40, 8, 60}})},
         "\t\tsrc devid 1 cursor left 0 cursor right 0 mode AVOID\n"
         "\t\tstate unknown(9) write errors 0 uncorrectable read errors 0\n"
         "\t\tstart time 60 (1970-01-01 00:01:00)\n\t\tstop time 0 (1970-01-01 00:00:00)\n"},
        {"uuid", {{1, 251, 2}, make_bytes(16, {{0, 8, 256}, {8, 8, 257}})}, "\t\tsubvol_id 256\n\t\tsubvol_id 257\n"},
        {"uuid of illegal size", {{1, 252, 2}, bytes(12)}, "btrfs: uuid item with illegal size 12!\n"},
        {"string", {{1, 253, 0}, with_text({}, 0, "hello")}, "\t\titem data hello\n"},
        {"space cache header", {{uint64_t(-11), 0, 1 << 20}, disk_key_bytes({257, 1, 0}) + make_bytes(24, {{0, 8, 5},
                                                                                                      {8, 8, 2},
                                                                                                      {16, 8, 1}})},
         "\t\tlocation key (257 INODE_ITEM 0)\n\t\tcache generation 5 entries 2 bitmaps 1\n"},
        {"identity remap", {{1 << 20, 234, 4096}, bytes(8)}, ""},
    };
    for (const auto &r : rows) {
        std::string text = body_of(m, r.it);
        if (r.text) {
            EXPECT_EQ(text, r.text) << r.what;
        }
    }
    // Finds a row by its label. A label that is not in the table throws, which fails the test
    // instead of returning a wrong item.
    auto row = [&](const std::string &what) -> const item & {
        for (const auto &r : rows)
            if (what == r.what) return r.it;
        throw std::runtime_error(what);
    };
    std::string long_name = body_of(m, row("long name"));
    // Of the 300 letters stored, 255 are printed; the newline in the pattern makes a longer name
    // fail.
    EXPECT_NE(long_name.find("\t\tname: " + std::string(255, 'n') + "\n"), std::string::npos);
    std::string balance = body_of(m, row("balance"));
    // The + 7 takes in the "DATA" line itself: two tabs, four letters and a newline.
    EXPECT_EQ(balance.substr(0, balance.find("\t\tDATA\n") + 7),
              "\t\ttemporary item objectid BALANCE offset 0\n\t\tbalance status flags 3\n\t\tDATA\n");
    // The three filter sections start at bytes 8, 144 and 280 and got the profiles 16, 32 and 64,
    // so a section read from the wrong offset shows another number.
    EXPECT_NE(balance.find("\t\tMETADATA\n\t\tprofiles 32 devid 0"), std::string::npos) << balance;
    EXPECT_NE(balance.find("\t\tSYSTEM\n\t\tprofiles 64 devid 0"), std::string::npos) << balance;
    EXPECT_NE(balance.find("\t\tstripes_min 0 stripes_max 0\n"), std::string::npos);

    // Data checksums, four crc32c values to a row.
    bytes sums;
    // Twenty bytes are five checksums of 4 bytes, each for a 4096-byte sector: 20480 bytes in
    // total, from 1048576 to 1069056. Ascending values show that the bytes are printed in stored
    // order and that the fifth goes to a second row.
    for (uint8_t i = 1; i <= 20; i++) sums.push_back(i);
    EXPECT_EQ(body_of(m, {{uint64_t(-10), 128, 1 << 20}, sums}, print_data_csum),
              "\t\trange start 1048576 end 1069056 length 20480\n"
              "\t\t[1048576] 0x01020304 [1052672] 0x05060708 [1056768] 0x090a0b0c [1060864] 0x0d0e0f10\n"
              "\t\t[1064960] 0x11121314\n");
    // Without the flag the values are left out and just the covered range is printed.
    EXPECT_EQ(body_of(m, {{uint64_t(-10), 128, 1 << 20}, sums}), "\t\trange start 1048576 end 1069056 length 20480\n");

    // Names and data hidden on request.
    m.fs->hide_names = true;
    // Lengths and transaction numbers stay visible; the name and the data are replaced.
    EXPECT_EQ(body_of(m, row("xattr")),
              "\t\tlocation key (0 UNKNOWN.0 0) type XATTR\n\t\ttransid 9 data_len 4 name_len 6\n\t\tname: HIDDEN\n"
              "\t\tdata HIDDEN\n");
    EXPECT_EQ(body_of(m, row("inode refs")), "\t\tindex 2 namelen 1 name: HIDDEN\n\t\tindex 3 namelen 2 name: HIDDEN\n");
    // The handle is shared by the remaining checks, which expect real names again.
    m.fs->hide_names = false;

    // Lengths that run past their item end the item's printing.
    std::string err;
    // The first entry takes 30 + 1 bytes, so the second begins at 31. It claims a 200-byte name in
    // an item of 63 bytes, so the walk stops there and the first entry remains printed.
    EXPECT_EQ(body_of(m, {{256, 84, 1}, dir_entry(file, 1, "a") + dir_entry(file, 1, "bb", "", 200)}, 0, &err),
              "\t\tlocation key (257 INODE_ITEM 0) type FILE\n\t\ttransid 9 data_len 0 name_len 1\n\t\tname: a\n");
    EXPECT_EQ(err, "ERROR: invalid length, cur=31 name_len=200 data_len=0 size=63\n");
    // A shared data reference needs 1 + 8 + 4 bytes after the 24-byte extent item, but this item
    // has 9 left, so the count lies beyond its end. The line is still printed, followed by the
    // warning.
    EXPECT_EQ(body_of(m, {{1 << 20, 168, 4096}, make_bytes(24 + 9, {{0, 8, 1}, {16, 8, 1}, {24, 1, 184}, {25, 8, 4096}})},
                      0, &err),
              "\t\trefs 1 gen 0 flags DATA\n\t\t(184 0x1000) shared data backref parent 4096 count 0\n");
    // The message names the place of the assertion in its source, so moving that assertion means
    // updating this text.
    EXPECT_NE(err.find("btrfs/kernel-shared/print-tree:605: print_extent_item: Warning: assertion `ptr > end` failed, "
                       "value 1\n"),
              std::string::npos)
        << err;
    // One byte less than the 24 of an extent item: nothing is printed.
    EXPECT_EQ(body_of(m, {{1 << 20, 168, 4096}, bytes(23, 0)}), "") << "shorter than an extent item";
}

TEST(BtrfsPrint, DamagedLeavesAndNodes) {
    leaf_maker m;
    bytes inode(160, 0);
    extent_buffer *eb = m.leaf({{{256, 1, 0}, inode}, {{257, 1, 0}, inode}, {{258, 1, 0}, inode}});
    // Puts the last body at 16283 - 100 = 16183. With its size of 160 it would end at 16343, past
    // the data area.
    btrfs_set_item_offset(eb, 2, btrfs_leaf_data_size(eb->len) - 100);
    std::string err;
    std::string text = printed([&](FILE *out) { print_tree_block(out, eb, 0); }, &err);
    EXPECT_NE(text.find("\titem 1 key (257 INODE_ITEM 0)"), std::string::npos);
    // The bad slot is tested before its item line is printed, so not even its key appears.
    EXPECT_EQ(text.find("\titem 2 "), std::string::npos);
    // 34 is the length of this last line of an inode body, counting its two tabs and the newline.
    EXPECT_EQ(text.substr(text.size() - 34), "\t\totime 0.0 (1970-01-01 00:00:00)\n") << "nothing after item 1";
    EXPECT_EQ(err, "ERROR: leaf 31457280 slot 2 pointer invalid, offset 16183 size 160 leaf data limit 16283\n"
                   "ERROR: skip remaining slots\n");
    put_extent_buffer(eb);

    eb = m.leaf({});
    // The level alone makes the printer treat the block as a node; the rest of it is still zero
    // from leaf().
    btrfs_set_header_level(eb, 1);
    uint32_t cap = btrfs_nodeptrs_per_block(eb->len);
    // Claims three pointers more than the block can hold.
    btrfs_set_header_nritems(eb, cap + 3);
    text = printed([&](FILE *out) { print_tree_block(out, eb, 0); }, &err);
    EXPECT_EQ(err, "WARNING: node nr_items corrupted, has " + std::to_string(cap + 3) + " limit " + std::to_string(cap) +
                       ", continue anyway\n");
    size_t pointers = 0;
    // Counts pointer lines; the search resumes one character after each hit.
    for (size_t at = text.find("\n\tkey ("); at != std::string::npos; at = text.find("\n\tkey (", at + 1)) pointers++;
    // Printing stops at the capacity, so nothing past the end of the block is taken for a pointer.
    EXPECT_EQ(pointers, cap);
    // The header repeats the claimed count, while the free space is shown as 0 and not as the
    // negative difference.
    EXPECT_EQ(text.rfind("node 31457280 level 1 items " + std::to_string(cap + 3) + " free space 0 generation 0 owner FS_TREE\n", 0), 0u);
    put_extent_buffer(eb);
}

// A leaf whose item offsets or count are far out of range still prints its
// header: the free space is worked out without overflow (the sums of 32-bit
// fields from the block exceed an int) and shown within the range of an int.
TEST(BtrfsPrint, FreeSpaceOfADamagedLeafStaysInRange) {
    leaf_maker m;
    bytes inode(160, 0);
    // Free space is the data area less the bodies (first_end - last_offset) and 25 bytes per item
    // header. The last row is a sound leaf: 16283 - 320 - 50 = 15913. The first gives a sum above
    // the largest int and the second one far below the smallest. In the third the count does it:
    // 268435456 headers of 25 bytes are 6710886400.
    const struct {
        uint32_t first_end;  // offset + size of item 0
        uint32_t last_offset;
        uint32_t nritems;
        const char *free_space;
    } rows[] = {
        {0x7FFFFFFF, 0xFFFFFFFF, 2, "2147483647"},
        {0xFFFFFFFF, 0, 2, "-2147483648"},
        {16283, 16123, 0x10000000, "-2147483648"},
        {16283, 15963, 2, "15913"},
    };
    for (const auto &r : rows) {
        extent_buffer *eb = m.leaf({{{256, 1, 0}, inode}, {{257, 1, 0}, inode}});
        // Item 0 keeps its size of 160, so this offset makes offset + size equal to first_end.
        btrfs_set_item_offset(eb, 0, r.first_end - 160);
        btrfs_set_item_offset(eb, 1, r.last_offset);
        btrfs_set_header_nritems(eb, r.nritems);
        std::string err;
        // Just the header is printed; the items at their impossible offsets are not visited.
        std::string text = printed([&](FILE *out) { print_block_header(out, eb); }, &err);
        std::string head = "leaf 31457280 items " + std::to_string(r.nritems) + " free space " + r.free_space +
                           " generation 0 owner FS_TREE\n";
        EXPECT_EQ(text.substr(0, head.size()), head) << err;
        put_extent_buffer(eb);
    }
}

TEST(BtrfsPrint, TreeCheckerPrintsTheRejectedBlockInFull) {
    setenv("TZ", "UTC", 1);
    tzset();
    leaf_maker m;
    // Mode 0170644 has all the file type bits set, which is no valid type, so the checker rejects
    // the inode. The second item is well formed and follows the bad one, which shows whether the
    // dump goes on past the rejected slot.
    extent_buffer *eb = m.leaf({{{257, 1, 0}, make_bytes(160, {{0, 8, 5}, {40, 4, 1}, {52, 4, 0170644}})},
                                {{257, 12, 256}, with_text(make_bytes(11, {{0, 8, 2}, {8, 2, 1}}), 10, "x")}});
    std::string err;
    // The stream argument is unused: the checker reports on the error stream, which printed()
    // collects.
    printed([&](FILE *) { EXPECT_NE(check_tree_leaf(eb), 0); }, &err);
    std::string block = printed([&](FILE *out) { print_tree_block(out, eb); });
    // Makes sure the block text really has item bodies before the error output is searched for it.
    EXPECT_NE(block.find("\t\tblock group 0 mode 170644 links 1 uid 0 gid 0 rdev 0\n"), std::string::npos);
    EXPECT_NE(block.find("\t\tindex 2 namelen 1 name: x\n"), std::string::npos);
    EXPECT_NE(err.find("invalid mode: has 0170000 expect valid S_IF* bit(s)"), std::string::npos) << err;
    EXPECT_NE(err.find(block), std::string::npos) << "the whole block, item bodies included:\n" << err;
    put_extent_buffer(eb);
}

// Damages two pointers of a real node and follows it in both orders: depth first goes on to the
// next child, breadth first stops.
TEST(BtrfsPrint, DepthFirstWalkSkipsChildrenOfTheWrongLevel) {
    btrfs_fs_handle *fs = btrfs_fixture::open_image({btrfs_fixture::image("single")});
    ASSERT_NE(fs, nullptr);
    extent_buffer *root = fs->fs_root->node;
    ASSERT_EQ(btrfs_header_level(root), 1) << "the fixture's file tree has a node on top";
    // Slots 0 and 1 are damaged below, and an intact third one is needed to see the walk continue.
    ASSERT_GE(btrfs_header_nritems(root), 3u);
    // Slot 0 points at the node itself (a level-1 block where a leaf belongs),
    // slot 1 at nothing readable; slot 2 is left alone.
    extent_buffer *node = copy_extent_buffer_private(root);
    btrfs_set_node_blockptr(node, 0, root->start);
    // The generation is made to fit the block pointed at, so the level is what is wrong with this
    // child.
    btrfs_set_node_ptr_generation(node, 0, btrfs_header_generation(root));
    btrfs_set_node_blockptr(node, 1, 4096);
    // The address of the first intact child, looked for in the output as proof that the walk went
    // on.
    uint64_t third = btrfs_node_blockptr(node, 2);
    std::string err;
    std::string text = printed([&](FILE *out) { print_tree_block(out, node, print_follow | print_depth_first); }, &err);
    EXPECT_NE(err.find("WARNING: eb corrupted: parent bytenr " + std::to_string(root->start) + " slot 0 level 1 child bytenr " +
                       std::to_string(root->start) + " level has 1 expect 0, skipping the slot\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("failed to read 4096 in tree 5\n"), std::string::npos) << err;
    EXPECT_NE(text.find("\nleaf " + std::to_string(third) + " items "), std::string::npos) << "the walk goes on";
    // Breadth first, the unreadable block ends the walk: nothing below the node.
    text = printed([&](FILE *out) { print_tree_block(out, node, print_follow | print_breadth_first); }, &err);
    EXPECT_EQ(text.find("\nleaf "), std::string::npos);
    // The copy was made from a buffer of this filesystem, so it is released before the filesystem
    // is closed.
    put_extent_buffer(node);
    close_ctree_fs_info(fs);
}

// The dump of the item-changing code: the one block on the standard output
// stream, whatever order or follow flags it is given.
TEST(BtrfsPrint, LeafDumpOfTheItemChanges) {
    leaf_maker m;
    extent_buffer *eb = m.leaf({{{256, 1, 0}, bytes(160, 0)}});
    // The reference text is printed with no flags and must equal what print_leaf writes despite
    // the flags it is given.
    std::string want = printed([&](FILE *out) { print_tree_block(out, eb, 0); });
    testing::internal::CaptureStdout();
    print_leaf(eb, print_breadth_first);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), want);
    put_extent_buffer(eb);

    btrfs_fs_handle *fs = btrfs_fixture::open_image({btrfs_fixture::image("single")});
    ASSERT_NE(fs, nullptr);
    extent_buffer *node = fs->fs_root->node;
    ASSERT_EQ(btrfs_header_level(node), 1);
    // Without the follow flag a node prints its own pointers and no children.
    std::string pointers = printed([&](FILE *out) { print_tree_block(out, node, 0); });
    testing::internal::CaptureStdout();
    // Here the flags would matter if they were obeyed: following this node would add its leaves to
    // the output.
    print_leaf(node, print_follow | print_depth_first);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), pointers) << "nothing below the node";
    close_ctree_fs_info(fs);
}

// An item change that finds its leaf without room dumps the leaf before
// the fatal check.
TEST(BtrfsPrintDeathTest, ItemChangeWithoutRoomDumpsTheLeaf) {
    // This style runs the test binary again for the child, which then repeats the steps up to the
    // death statement, so they must be repeatable.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    leaf_maker m;
    // Ten bytes of header and a three-letter name make the item size of 13 in the expected text.
    bytes ref = with_text(make_bytes(10, {{0, 8, 2}, {8, 2, 3}}), 10, "abc");
    extent_buffer *eb = m.leaf({{{256, 1, 0}, bytes(160, 0)}, {{256, 12, 256}, ref}});
    tree_path *path = btrfs_path_alloc();
    // A minimal path: the leaf at level 0 with slot 0 as the item to grow.
    path->nodes[0] = eb;
    path->slots[0] = 0;
    // Taken from the leaf itself, so room + 1 is exactly one byte too much whatever the node size.
    uint32_t room = uint32_t(btrfs_leaf_free_space(eb));
    // The standard output stream joins the standard error stream, where the death test reads.
    EXPECT_DEATH(
        {
            dup2(2, 1);
            btrfs_extend_item(path, room + 1);
        },
        "leaf 31457280 items 2 free space [0-9]+ generation 0 owner FS_TREE\n.*"
        "\titem 1 key \\(256 INODE_REF 256\\) itemoff [0-9]+ itemsize 13\n.*BUG_ON `1` triggered");
    // Detaches the leaf, so that freeing the path cannot touch it; it is released by the call
    // below.
    path->nodes[0] = nullptr;
    btrfs_path_free(path);
    put_extent_buffer(eb);
}

// Edits one super block in memory step by step. The edits add up, and later checks rely on earlier
// ones.
TEST(BtrfsPrint, SuperBlockFlagsChecksumTypesAndSystemArray) {
    std::vector<uint8_t> sb = fixture_cache::read_at(btrfs_fixture::image("single"), 65536, 4096);
    // Holds sb by reference, so each call prints the bytes as they are at that moment.
    auto dump = [&](bool full, std::string *err = nullptr) {
        return printed([&](FILE *out) { print_super_block(out, sb.data(), full); }, err);
    };
    put_le64(sb.data() + sb_off_flags, 0);
    EXPECT_NE(dump(false).find("flags\t\t\t0x0\nmagic"), std::string::npos) << "no name list for 0";
    // Bit 50 has no name: 1 << 50 is 0x4000000000000, shown as unknown in hex.
    put_le64(sb.data() + sb_off_flags, uint64_t(1) << 50);
    EXPECT_NE(dump(false).find("flags\t\t\t0x4000000000000\n\t\t\t( unknown flag: 0x4000000000000 )\nmagic"),
              std::string::npos);
    // Two named bits and an unnamed one: names stand one to a line, joined by bars, with the
    // unknown rest last.
    put_le64(sb.data() + sb_off_flags, 0x1 | (uint64_t(1) << 32) | (uint64_t(1) << 50));
    EXPECT_NE(dump(false).find("\t\t\t( WRITTEN |\n\t\t\t  SEEDING |\n\t\t\t  unknown flag: 0x4000000000000 )\n"),
              std::string::npos);
    EXPECT_NE(dump(false).find("csum\t\t\t0x"), std::string::npos);
    // Relies on the flag edits above, which left the stored checksum stale.
    EXPECT_NE(dump(false).find(" [DON'T MATCH]\nbytenr"), std::string::npos) << "the flags changed after the checksum";
    // From here on the type is unknown, so the checksum cannot be verified and all 32 bytes of the
    // field are shown.
    put_le16(sb.data() + sb_off_csum_type, 7);
    EXPECT_NE(dump(false).find("csum_type\t\t7 (INVALID)\ncsum_size\t\t32\ncsum\t\t\t0x"), std::string::npos);
    EXPECT_NE(dump(false).find(" [UNKNOWN CSUM TYPE OR SIZE]\n"), std::string::npos);
    // Byte 6 of the magic becomes an unprintable 0x01, which is shown as a dot.
    memcpy(sb.data() + sb_off_magic, "_BHRfS\x01M", 8);
    EXPECT_NE(dump(false).find("magic\t\t\t_BHRfS.M [DON'T MATCH]\n"), std::string::npos);
    EXPECT_EQ(dump(false).find("sys_chunk_array"), std::string::npos) << "only the full dump has it";

    // Each row breaks the system chunk array in one way. An entry is a 17-byte key, with its type
    // at byte 8, and then a chunk whose stripe count is at byte 44. A chunk with one stripe takes
    // 48 + 32 = 80 bytes, so 17 + 79 is one byte short, and with three stripes it takes 144.
    struct {
        const char *what;
        // Gets the start of the super block and changes it in place.
        void (*edit)(uint8_t *);
        const char *error;
    } arrays[] = {
        {"too large", [](uint8_t *s) { put_le32(s + sb_off_sys_array_size, 3000); },
         "ERROR: sys_array_size 3000 shouldn't exceed 2048 bytes\n"},
        {"not a chunk", [](uint8_t *s) { s[sb_off_sys_chunk_array + 8] = 1; },
         "ERROR: unexpected item type 1 in sys_array at offset 17\n"},
        {"no stripes", [](uint8_t *s) { put_le16(s + sb_off_sys_chunk_array + 17 + 44, 0); },
         "ERROR: invalid number of stripes 0 in sys_array at offset 17\n"},
        {"short key", [](uint8_t *s) { put_le32(s + sb_off_sys_array_size, 10); },
         "ERROR: sys_array too short to read 17 bytes at offset 0\n"},
        {"short chunk", [](uint8_t *s) { put_le32(s + sb_off_sys_array_size, 17 + 79); },
         "ERROR: sys_array too short to read 80 bytes at offset 17\n"},
        {"short stripes", [](uint8_t *s) { put_le16(s + sb_off_sys_chunk_array + 17 + 44, 3); },
         "ERROR: sys_array too short to read 144 bytes at offset 17\n"},
    };
    // Read again, because sb still carries the edits made above.
    std::vector<uint8_t> pristine = fixture_cache::read_at(btrfs_fixture::image("single"), 65536, 4096);
    for (const auto &a : arrays) {
        // Each row starts from an undamaged copy; it goes into sb because that is what dump
        // prints.
        sb = pristine;
        a.edit(sb.data());
        std::string err;
        std::string text = dump(true, &err);
        EXPECT_EQ(err, a.error) << a.what;
        EXPECT_NE(text.find("sys_chunk_array[2048]:\n"), std::string::npos);
        // A bad array ends its own section only: the backup roots printed after it must still
        // appear.
        EXPECT_NE(text.find("backup_roots[4]:\n"), std::string::npos) << a.what;
    }
}
