// Objects, ZAP objects, space maps and traversal of the reader, on small
// generated images: reads through indirect trees with holes, lookups in
// micro and fat ZAPs, every space-map entry kind, and the traversal's
// coverage and bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include "zfs_test_reader.h"
#include "zfs_test_util.h"

namespace {
// A small device with objects and the meta-dnode that finds them.
struct object_image {
    // Blocks collect in this in-memory image first; the reader sees them once finish() has written
    // it to disk. The meta-dnode stays in memory and is passed to the reader by the tests.
    test_pool pool;
    std::vector<std::pair<uint64_t, dnode_bytes>> objects;
    dnode_bytes meta{};
    pool_ptr handle;

    explicit object_image(uint64_t seed) { pool_init(pool, 8 << 20, 9, seed); }

    // Lays the dnodes out as 512-byte slots indexed by object number and writes that array as one
    // object, whose dnode becomes `meta`. Objects 1, 2 and 5 give 6 * 512 = 3072 bytes with slots
    // 0, 3 and 4 left zero. Blocks added to the pool after this call do not reach the file, so it
    // has to come last.
    void finish(const std::string &path) {
        uint64_t highest = 0;
        for (const auto &o : objects) highest = std::max(highest, o.first);
        byte_vector array((highest + 1) * 512, 0);
        for (const auto &o : objects) memcpy(&array[o.first * 512], o.second.data(), 512);
        object_opts opts;
        opts.type = 10;
        meta = write_object(pool, array, opts);
        write_file(path, pool.image);
        handle = raw_handle(path);
    }
};
}  // namespace

static object_opts with_blocks(uint32_t block_bytes, int nblkptr = 3, int indirect_shift = 14) {
    object_opts o;
    o.block_bytes = block_bytes;
    o.nblkptr = nblkptr;
    o.indirect_shift = indirect_shift;
    return o;
}

TEST(zfs_objects, reads_through_trees_holes_and_block_edges) {
    std::string dir = test_work_dir();
    object_image img(21);
    byte_vector plain = random_data(img.pool, 4096);
    byte_vector sparse = random_data(img.pool, 24 * 512);
    std::fill(sparse.begin() + 2 * 512, sparse.begin() + 3 * 512, 0);   // a hole at level 0
    std::fill(sparse.begin() + 8 * 512, sparse.begin() + 16 * 512, 0);  // a whole indirect block of holes
    dnode_bytes two_levels = write_object(img.pool, plain, with_blocks(512));
    // Indirect blocks of 2^10 bytes hold 8 pointers of 128 bytes, so 24 data blocks need 3 level-1
    // blocks, and a single dnode pointer reaches those through a level-2 block. The zeroed blocks
    // 8 to 15 are exactly what the second level-1 block would point to.
    dnode_bytes three_levels = write_object(img.pool, sparse, with_blocks(512, 1, 10));
    ASSERT_EQ(two_levels[2], 2);
    ASSERT_EQ(three_levels[2], 3);
    dnode_bytes embedded_indirect = two_levels, four_pointers = two_levels, no_block_size = two_levels;
    block_opts embedded;
    embedded.embedded = true;
    blkptr_bytes tiny = make_block(img.pool, byte_vector(64, 7), 1, embedded);
    // Block pointers start at byte 64, so this replaces the first one with an embedded pointer
    // claiming level 1. If it were not refused, its 64 payload bytes of 7 would be taken for block
    // pointers.
    memcpy(&embedded_indirect[64], tiny.data(), 128);
    four_pointers[3] = 4;
    // Bytes 8 and 9 hold the data block size in 512-byte units. A reader that divides an offset by
    // it must refuse 0 first, yet a read of zero length succeeds even on this dnode.
    put_le16(&no_block_size[8], 0);
    img.finish(dir + "/objects.img");

    struct read_case {
        const char *what;
        // A reference, so a case must name a dnode that outlives the table; a temporary here would
        // dangle.
        const dnode_bytes &dnode;
        uint64_t offset, length;
        byte_vector want;  // empty with a non-zero length: must fail
    };
    auto slice = [](const byte_vector &v, size_t from, size_t n) {
        return byte_vector(v.begin() + long(from), v.begin() + long(from + n));
    };
    // Offset 508 with length 8 takes the last four bytes of block 0 and the first four of block 1.
    // Offset 9 * 512 + 3 lies in block 9, under the missing level-1 block, so its zeros have to
    // come from a hole found above level 0.
    std::vector<read_case> cases = {
        {"eight bytes across two blocks", two_levels, 508, 8, slice(plain, 508, 8)},
        {"whole object", two_levels, 0, 4096, plain},
        {"three levels with holes", three_levels, 0, sparse.size(), sparse},
        {"inside a hole of an indirect level", three_levels, 9 * 512 + 3, 100, byte_vector(100, 0)},
        {"embedded pointer above level 0", embedded_indirect, 0, 16, {}},
        {"more pointers than a dnode holds", four_pointers, 0, 16, {}},
        {"block size 0", no_block_size, 0, 16, {}},
        {"nothing to read", no_block_size, 0, 0, {}},
    };
    for (const read_case &c : cases) {
        // The 0xEE fill makes holes visible: a reader that skips a hole without writing zeros
        // leaves 0xEE behind and fails the comparison.
        byte_vector out(c.length, 0xEE);
        int result = zfs_reader_read_object(img.handle.get(), c.dnode.data(), c.offset, out.data(), c.length);
        bool should_fail = c.want.empty() && c.length != 0;
        EXPECT_EQ(result, should_fail ? -1 : 0) << c.what;
        if (!should_fail) EXPECT_TRUE(out == c.want) << c.what;
    }
}

TEST(zfs_objects, dnodes_by_object_number) {
    std::string dir = test_work_dir();
    object_image img(22);
    object_opts with_bonus = with_blocks(512);
    with_bonus.bonus.assign(8, 0x42);
    object_opts no_bonus = with_blocks(512);
    object_opts bonus_too_long = with_bonus;
    img.objects.push_back({1, write_object(img.pool, byte_vector(512, 1), with_bonus)});
    img.objects.push_back({2, write_object(img.pool, byte_vector(512, 2), no_bonus)});
    dnode_bytes overlong = write_object(img.pool, byte_vector(512, 3), bonus_too_long);
    put_le16(&overlong[10], 200);  // 64 + 3 * 128 + 200 passes 512 bytes
    img.objects.push_back({5, overlong});
    img.finish(dir + "/dnodes.img");
    struct dnode_case {
        uint64_t object;
        int plain, bonus;  // results of the two reads
    };
    // Object 3 is a zero slot and fails both reads, while 2 and 5 have a good dnode and fail just
    // the bonus read. Object 40 lies past the six slots written. For 2^60 the byte offset 2^60 *
    // 512 = 2^69 wraps to 0 in 64 bits, so without a range check the reader would look at slot 0.
    for (const dnode_case &c : {dnode_case{1, 0, 0}, {2, 0, -1}, {3, -1, -1}, {5, 0, -1}, {40, -1, -1},
                                {uint64_t(1) << 60, -1, -1}}) {
        uint8_t dnode[512];
        EXPECT_EQ(zfs_reader_read_dnode(img.handle.get(), img.meta.data(), c.object, dnode), c.plain) << c.object;
        EXPECT_EQ(zfs_reader_read_dnode_bonus(img.handle.get(), img.meta.data(), c.object, dnode), c.bonus) << c.object;
    }
}

// ---- ZAP ----

namespace {
struct zap_seen {
    std::string name;
    // Length as the iterator passes it, with terminator and padding: 5 for "pair", 8 for "ab"
    // stored in eight-byte units.
    uint32_t name_bytes;
    uint64_t value;
    int is_integer;
    bool operator==(const zap_seen &o) const {
        return std::tie(name, name_bytes, value, is_integer) == std::tie(o.name, o.name_bytes, o.value, o.is_integer);
    }
};
}  // namespace

static int collect_zap(const char *name, uint32_t name_bytes, uint64_t value, int is_integer, void *cookie) {
    // strnlen drops the terminator and padding, and stops at name_bytes if the name has no
    // terminator.
    static_cast<std::vector<zap_seen> *>(cookie)->push_back({std::string(name, strnlen(name, name_bytes)), name_bytes,
                                                             value, is_integer});
    return 0;
}

TEST(zfs_zap, micro_and_fat_lookups) {
    std::string dir = test_work_dir();
    object_image img(23);
    // "pair" holds two eight-byte integers, so it has no single value for a lookup to return;
    // "short" and "tiny" hold narrower integers that must be widened.
    std::vector<zap_entry> entries = {{"config", 2},
                                      {"com.delphix:log_spacemap_zap", 6},
                                      {"pair", 40, 8, 2},
                                      {"short", 0x01020304, 4},
                                      {"tiny", 0x0506, 2},
                                      {"abcdefg", 9},
                                      {"ab", 10}};
    // The empty name acts as an unused slot: neither a lookup of "" nor the iteration may return
    // its value 5.
    std::vector<zap_entry> micro_entries = {{"config", 2}, {"", 5}, {"sync_bplist", 8}};
    dnode_bytes micro = write_object(img.pool, micro_zap(micro_entries, 1024), with_blocks(1024));
    dnode_bytes fat = write_object(img.pool, fat_zap(entries, 4096, 0, 2), with_blocks(4096));
    dnode_bytes wide = write_object(img.pool, fat_zap(entries, 4096, 1, 1), with_blocks(4096));
    object_opts bad_leaf = with_blocks(4096);
    // Block 0 is the ZAP header and block 1 a leaf. A compression unknown to the reader hides the
    // names in that leaf while the other leaf still answers.
    bad_leaf.block = [](int, uint64_t blkid) {
        block_opts o;
        if (blkid == 1) o.compression = test_unknown;
        return o;
    };
    dnode_bytes lost_leaf = write_object(img.pool, fat_zap(entries, 4096, 0, 2), bad_leaf);
    byte_vector looping = fat_zap({{"first", 1}, {"second", 2}}, 512, 0, 1);
    {
        // Chunks start at 48 + 16 * 2 = 80; chunk 1 is the entry "first",
        // chunk 2 its name. The name claims 1032 bytes over a chain that
        // names itself.
        uint8_t *entry = &looping[512 + 80 + 24 * 1];
        uint8_t *name = &looping[512 + 80 + 24 * 2];
        ASSERT_EQ(entry[0], 252);
        // The length alone would send a reader round chunk 2 again and again to build a false
        // name. The entry has to be dropped and the iteration has to go on.
        put_le16(entry + 6, 1032);
        put_le16(name + 22, 2);
    }
    dnode_bytes loop = write_object(img.pool, looping, with_blocks(512));
    byte_vector too_many = fat_zap(entries, 4096, 0, 1);
    put_le64(&too_many[56], 1048577);
    dnode_bytes many = write_object(img.pool, too_many, with_blocks(4096));
    byte_vector unknown_type = micro_zap(micro_entries, 1024);
    put_le64(&unknown_type[0], 0x8000000000000002ULL);
    dnode_bytes unknown = write_object(img.pool, unknown_type, with_blocks(1024));
    dnode_bytes huge = micro;
    put_le16(&huge[8], 65535);
    img.finish(dir + "/zap.img");

    struct lookup_case {
        const char *what;
        const dnode_bytes &zap;
        const char *name;
        int64_t value;  // -1: not found
    };
    // In `wide`, "abcdefg" plus its terminator fills one eight-byte unit and is found. "ab" plus
    // its terminator is 3 bytes, not a whole unit, and is not found, although the iteration below
    // does report it.
    for (const lookup_case &c : std::vector<lookup_case>{
             {"micro", micro, "config", 2},
             {"micro, shorter name", micro, "conf", -1},
             {"micro, longer name", micro, "configs", -1},
             {"micro, empty name", micro, "", -1},
             {"fat", fat, "config", 2},
             {"fat, name over several chunks", fat, "com.delphix:log_spacemap_zap", 6},
             {"fat, second leaf", fat, "ab", 10},
             {"fat, four-byte value", fat, "short", 0x01020304},
             {"fat, two-byte value", fat, "tiny", 0x0506},
             {"fat, array value", fat, "pair", -1},
             {"fat, eight-byte name units", wide, "abcdefg", 9},
             {"fat, eight-byte units, short name", wide, "ab", -1},
             {"fat, unreadable leaf", lost_leaf, "config", -1},
             {"fat, the other leaf", lost_leaf, "com.delphix:log_spacemap_zap", 6},
         }) {
        uint64_t value = 0;
        int result = zfs_reader_zap_lookup(img.handle.get(), c.zap.data(), c.name, &value);
        EXPECT_EQ(result, c.value < 0 ? -1 : 0) << c.what;
        if (c.value >= 0) EXPECT_EQ(value, uint64_t(c.value)) << c.what;
    }

    std::vector<zap_seen> seen;
    EXPECT_EQ(zfs_reader_zap_iterate(img.handle.get(), fat.data(), collect_zap, &seen), 0);
    EXPECT_EQ(seen.size(), entries.size());
    // An array value is still reported, with value 0 and is_integer 0, so a callback has to test
    // is_integer before it uses the value.
    EXPECT_NE(std::find(seen.begin(), seen.end(), zap_seen{"pair", 5, 0, 0}), seen.end());
    seen.clear();
    EXPECT_EQ(zfs_reader_zap_iterate(img.handle.get(), wide.data(), collect_zap, &seen), 0);
    EXPECT_NE(std::find(seen.begin(), seen.end(), zap_seen{"ab", 8, 10, 1}), seen.end());
    seen.clear();
    EXPECT_EQ(zfs_reader_zap_iterate(img.handle.get(), loop.data(), collect_zap, &seen), 0);
    // The damaged "first" is left out, the intact "second" still arrives and the result is 0: one
    // bad entry does not fail the iteration.
    EXPECT_TRUE(seen == (std::vector<zap_seen>{{"second", 7, 2, 1}}));
    seen.clear();
    EXPECT_EQ(zfs_reader_zap_iterate(img.handle.get(), micro.data(), collect_zap, &seen), 0);
    EXPECT_TRUE(seen == (std::vector<zap_seen>{{"config", 7, 2, 1}, {"sync_bplist", 12, 8, 1}}));
    for (const dnode_bytes *refused : {&many, &unknown, &huge})
        EXPECT_EQ(zfs_reader_zap_iterate(img.handle.get(), refused->data(), collect_zap, &seen), -1);
}

// ---- Space maps ----

namespace {
struct sm_call {
    int allocated;
    uint64_t offset, length, vdev, txg;
    bool operator==(const sm_call &o) const {
        return std::tie(allocated, offset, length, vdev, txg) == std::tie(o.allocated, o.offset, o.length, o.vdev, o.txg);
    }
};
}  // namespace

static void collect_sm(int allocated, uint64_t offset, uint64_t length, uint64_t vdev, uint64_t txg, void *cookie) {
    static_cast<std::vector<sm_call> *>(cookie)->push_back({allocated, offset, length, vdev, txg});
}

TEST(zfs_spacemap, entries_reach_the_callback) {
    std::string dir = test_work_dir();
    object_image img(24);
    // Sets the txg for the entries after it: ranges that follow report 7, while ranges with no
    // debug entry before them report 0.
    const sm_entry debug7{sm_entry::debug, false, 0, 0, 0, 7};
    std::vector<sm_entry> long_map{debug7};
    std::vector<sm_call> long_calls;
    // At k = 1 this is an allocated range at 4096 + (100 << 9) = 55296, 1024 bytes long, on vdev
    // 1. One word for the debug entry and two per range make 81 words or 648 bytes, so the range
    // at k = 31 starts at byte 504 and has its second word in the next block.
    for (uint64_t k = 0; k < 40; k++) {
        long_map.push_back({sm_entry::two_word, k % 3 != 0, 100 * k, k + 1, k % 2, 0});
        long_calls.push_back({k % 3 != 0, 4096 + (100 * k << 9), (k + 1) << 9, k % 2, 7});
    }
    struct sm_case {
        const char *what;
        std::vector<sm_entry> entries;
        int64_t length;  // -1: the encoded length
        uint64_t start;
        uint32_t shift;
        uint32_t block_bytes;
        uint8_t bonus_type;
        std::vector<sm_call> calls;
        int result;
    };
    // Expected offsets are start + (offset << shift), and lengths are shifted alike: 0x10000 + 3 *
    // 512 = 67072 and 2 << 9 = 1024 in the first case. A length of 4 holds no whole word and gives
    // an empty, successful walk, while a length of 8 cuts a two-word entry in half and fails.
    // 17179869185 is 2^34 + 1, one byte over the limit.
    std::vector<sm_case> cases = {
        {"debug entry then a one-word range", {debug7, {sm_entry::one_word, true, 3, 2, 0, 0}}, -1, 0x10000, 9, 512, 7,
         {{1, 0x10000 + 3 * 512, 1024, 0, 7}}, 0},
        {"two-word freed range on vdev 5", {{sm_entry::two_word, false, 10, 3, 5, 0}}, -1, 1 << 21, 12, 512, 7,
         {{0, (1 << 21) + (10 << 12), 3 << 12, 5, 0}}, 0},
        {"a debug txg of 0 keeps the txg", {debug7, {sm_entry::debug, false, 0, 0, 0, 0}, {sm_entry::one_word, false, 1, 1, 0, 0}},
         -1, 0, 9, 512, 7, {{0, 512, 512, 0, 7}}, 0},
        {"widest one-word entry", {{sm_entry::one_word, true, (uint64_t(1) << 47) - 1, 32768, 0, 0}}, -1, 0, 0, 512, 7,
         {{1, (uint64_t(1) << 47) - 1, 32768, 0, 0}}, 0},
        {"two-word entries across 512-byte blocks", long_map, -1, 4096, 9, 512, 7, long_calls, 0},
        {"second word past the length", {{sm_entry::two_word, true, 10, 3, 0, 0}}, 8, 0, 9, 512, 7, {}, -1},
        {"length under one word", {{sm_entry::one_word, true, 1, 1, 0, 0}}, 4, 0, 9, 512, 7, {}, 0},
        {"length over 16 GiB", {{sm_entry::one_word, true, 1, 1, 0, 0}}, int64_t(17179869185), 0, 9, 512, 7, {}, -1},
        {"bonus of another type", {{sm_entry::one_word, true, 1, 1, 0, 0}}, -1, 0, 9, 512, 6, {}, -1},
    };
    std::vector<uint64_t> numbers;
    for (size_t i = 0; i < cases.size(); i++) {
        byte_vector data = encode_space_map(cases[i].entries);
        object_opts o = with_blocks(cases[i].block_bytes);
        o.bonus_type = cases[i].bonus_type;
        // The bonus states the length on its own, so it can disagree with the data written. The
        // allocated count 1000 + i differs per case and shows below that the right header was
        // read.
        o.bonus = space_map_bonus(10 + i, cases[i].length < 0 ? data.size() : uint64_t(cases[i].length), 1000 + i);
        img.objects.push_back({10 + i, write_object(img.pool, data, o)});
    }
    object_opts short_bonus = with_blocks(512);
    short_bonus.bonus_type = 7;
    short_bonus.bonus.assign(16, 0);
    img.objects.push_back({40, write_object(img.pool, byte_vector(512, 0), short_bonus)});
    img.finish(dir + "/sm.img");
    for (size_t i = 0; i < cases.size(); i++) {
        const sm_case &c = cases[i];
        std::vector<sm_call> calls;
        uint64_t allocated = 0;
        int result = zfs_reader_walk_spacemap(img.handle.get(), img.meta.data(), 10 + i, c.start, c.shift, collect_sm,
                                              &calls, &allocated);
        EXPECT_EQ(result, c.result) << c.what;
        // A failing entry comes first in its map: nothing may reach the callback.
        EXPECT_TRUE(calls == c.calls) << c.what;
        if (c.result == 0) EXPECT_EQ(allocated, 1000 + i) << c.what;
    }
    uint64_t length = 1, allocated = 1;
    EXPECT_EQ(zfs_reader_spacemap_header(img.handle.get(), img.meta.data(), 40, nullptr, &length, &allocated), -1);
    EXPECT_EQ(zfs_reader_spacemap_header(img.handle.get(), img.meta.data(), 10, nullptr, &length, &allocated), 0);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(allocated, 1000u);
}

// ---- Traversal ----

static void collect_dvas(const uint8_t *bp, void *cookie) {
    // Adds a pair for each DVA with a non-zero size, so a block with two copies gives two pairs
    // and unused slots give none.
    auto *out = static_cast<std::vector<std::pair<uint64_t, uint64_t>> *>(cookie);
    for (int d = 0; d < 3; d++)
        if (zfs_dva_asize_bytes(bp, d)) out->push_back({zfs_dva_offset_bytes(bp, d), zfs_dva_asize_bytes(bp, d)});
}

TEST(zfs_traverse, visits_every_block_pointer_of_the_mos) {
    std::string dir = test_work_dir();
    pool_scenario s;
    s.rotate_compression = true;
    s.meta_nblkptr = 1;
    s.copies = 2;
    s.logs = true;
    s.fat_directory = true;
    s.embedded = true;
    built_pool generated = build_pool(s);
    write_file(dir + "/pool.img", generated.image);
    pool_ptr pool = open_pool(dir + "/pool.img");
    ASSERT_NE(pool, nullptr) << captured_log();
    std::vector<std::pair<uint64_t, uint64_t>> seen, want;
    ASSERT_EQ(zfs_reader_traverse(pool.get(), pool->mos, pool->mos_size, collect_dvas, &seen), 0);
    // The walk starts from the content of the MOS object set and does not report the pointer that
    // led to it, so that one is added by hand.
    collect_dvas(pool->root_bp, &seen);
    for (const dva_range &d : generated.mos_blocks) want.push_back({d.offset, d.asize});
    // Visiting order need not match writing order, so both lists are sorted. Duplicates are kept:
    // a block reported twice fails the comparison just as a missed one does.
    std::sort(seen.begin(), seen.end());
    std::sort(want.begin(), want.end());
    EXPECT_TRUE(seen == want) << seen.size() << " pointers seen, " << want.size() << " written";
}

static void count_calls(const uint8_t *, void *cookie) { ++*static_cast<int *>(cookie); }

TEST(zfs_traverse, bounds_on_depth_pointers_and_size) {
    std::string dir = test_work_dir();
    object_image img(25);
    // A chain of fifteen indirect blocks under one dnode.
    blkptr_bytes bp = make_block(img.pool, random_data(img.pool, 512), 0, block_opts{});
    // Each round puts the previous pointer into the first slot of a new 512-byte block, whose
    // other three slots stay zero as holes. Pointers then exist for levels 15 down to 0, sixteen
    // in all.
    for (int level = 1; level <= 15; level++) {
        byte_vector indirect(512, 0);
        memcpy(indirect.data(), bp.data(), 128);
        bp = make_block(img.pool, indirect, level, block_opts{});
    }
    dnode_bytes chain{};
    chain[0] = 19;
    chain[2] = 12;
    chain[3] = 1;
    put_le16(&chain[8], 1);
    memcpy(&chain[64], bp.data(), 128);
    img.objects.push_back({1, chain});
    img.finish(dir + "/chain.img");
    byte_vector objset(1024, 0);
    memcpy(objset.data(), img.meta.data(), 512);
    int calls = 0;
    EXPECT_EQ(zfs_reader_traverse(img.handle.get(), objset.data(), objset.size(), count_calls, &calls), 0);
    // Depths 0 to 12 cover the pointers of levels 15 down to 3. The remaining three are not
    // reported, and reaching the bound still returns 0.
    EXPECT_EQ(calls, 1 + 13);  // the meta-dnode's one data block, then the chain down to depth 12

    struct bound_case {
        const char *what;
        std::function<void(byte_vector &)> spoil;
        size_t size;
    };
    for (const bound_case &c : std::vector<bound_case>{
             {"object set under 512 bytes", [](byte_vector &) {}, 511},
             {"meta-dnode with four pointers", [](byte_vector &o) { o[3] = 4; }, 1024},
             {"meta-dnode with no pointer", [](byte_vector &o) { o[3] = 0; }, 1024},
             {"highest block id over 1048576", [](byte_vector &o) { put_le64(&o[16], 1048577); }, 1024},
         }) {
        // A fresh copy keeps one case's damage out of the next. `calls` is neither reset nor
        // checked here; the result alone counts.
        byte_vector spoiled = objset;
        c.spoil(spoiled);
        EXPECT_EQ(zfs_reader_traverse(img.handle.get(), spoiled.data(), c.size, count_calls, &calls), -1) << c.what;
    }
}

// An indirect block whose eight pointers all name itself: the depth bound
// alone would take 8^12 reads; a pointer not one level below its block ends
// the walk at once.
TEST(zfs_traverse, indirect_block_naming_itself_fails_the_walk) {
    std::string dir = test_work_dir();
    object_image img(27);
    // The offset has to be known before the content exists, because the block contains pointers to
    // itself. Space is therefore taken first and the block written by hand.
    uint64_t offset = pool_alloc(img.pool, 1024);
    blkptr_bytes self{};
    set_dva(self, 0, offset, 1024);
    // The dnode and the block share copies of this one pointer, which says level 1. That is
    // accepted where the dnode points to the block, but pointers inside a level-1 block must say
    // level 0, so the copies there are rejected before the callback sees them.
    set_props(self, 1024, 1024, test_off, 1);
    byte_vector indirect(1024, 0);
    for (int i = 0; i < 8; i++) memcpy(&indirect[i * 128], self.data(), 128);
    pool_write(img.pool, offset, indirect.data(), indirect.size());
    dnode_bytes looped{};
    looped[0] = 19;
    looped[2] = 10;
    looped[3] = 1;
    put_le16(&looped[8], 1);
    memcpy(&looped[64], self.data(), 128);
    img.objects.push_back({1, looped});
    img.finish(dir + "/self.img");
    byte_vector objset(1024, 0);
    memcpy(objset.data(), img.meta.data(), 512);
    int calls = 0;
    EXPECT_EQ(zfs_reader_traverse(img.handle.get(), objset.data(), objset.size(), count_calls, &calls), -1);
    EXPECT_EQ(calls, 1 + 1);  // the meta-dnode's data block, then the looped block once
}

TEST(zfs_traverse, dnode_with_four_pointers_stops_the_walk) {
    std::string dir = test_work_dir();
    object_image img(26);
    dnode_bytes four = write_object(img.pool, random_data(img.pool, 512), with_blocks(512));
    // 64 + 4 * 128 = 576 passes the 512-byte dnode. Here such a dnode is met inside the object
    // array, and it fails the entire traversal instead of being skipped.
    four[3] = 4;
    img.objects.push_back({3, four});
    img.finish(dir + "/four.img");
    byte_vector objset(1024, 0);
    memcpy(objset.data(), img.meta.data(), 512);
    int calls = 0;
    EXPECT_EQ(zfs_reader_traverse(img.handle.get(), objset.data(), objset.size(), count_calls, &calls), -1);
}
