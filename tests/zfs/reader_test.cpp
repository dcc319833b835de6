// Block reads and pool open of the reader: decompression, every kind of
// block pointer, the choice of uberblock among the four labels, and the
// pool open's refusals with their messages.
#include <gtest/gtest.h>

#include <cstring>

#include "zfs_test_reader.h"
#include "zfs_test_util.h"

TEST(zfs_reader, decompress_by_compression_number) {
    byte_vector data = pattern_bytes(4096, 1);
    byte_vector gzip = compress_payload(test_gzip6, data), lz4 = compress_payload(test_lz4, data);
    ASSERT_FALSE(gzip.empty());
    ASSERT_FALSE(lz4.empty());
    byte_vector lz4_overstated = lz4;
    lz4_overstated[3] += 1;  // stated length + 4 passes the physical size
    // A well-formed stream that ends after 2048 bytes. The case asks for 4096, so success has to
    // mean that the full logical size was produced.
    byte_vector lz4_short_output = compress_payload(test_lz4, byte_vector(data.begin(), data.begin() + 2048));
    struct decompress_case {
        const char *what;
        int compression;
        byte_vector source;
        bool ok;
    };
    std::vector<decompress_case> cases = {
        {"stored", test_off, data, true},
        {"stored shorter than logical", test_off, byte_vector(data.begin(), data.end() - 1), false},
        {"gzip 1", test_gzip1, compress_payload(test_gzip1, data), true},
        {"gzip 6", test_gzip6, gzip, true},
        {"gzip 9", test_gzip9, compress_payload(test_gzip9, data), true},
        {"gzip cut short", test_gzip6, byte_vector(gzip.begin(), gzip.begin() + long(gzip.size() / 2)), false},
        {"lz4", test_lz4, lz4, true},
        {"lz4 length past physical", test_lz4, lz4_overstated, false},
        {"lz4 of three bytes", test_lz4, byte_vector(lz4.begin(), lz4.begin() + 3), false},
        {"lz4 giving less than logical", test_lz4, lz4_short_output, false},
        {"lzjb", 3, data, false},
        {"zle", 14, data, false},
        {"zstd", 16, data, false},
    };
    for (const decompress_case &c : cases) {
        // The 0xEE fill shows up in the comparison if a successful call leaves part of the output
        // unwritten. After a failure the content is not looked at.
        byte_vector out(data.size(), 0xEE);
        int result = zfs_reader_decompress(c.compression, c.source.data(), c.source.size(), out.data(), out.size());
        EXPECT_EQ(result, c.ok ? 0 : -1) << c.what;
        if (c.ok) EXPECT_TRUE(out == data) << c.what;
    }
}

// Edits the property word at byte 48. Bits are set first and cleared second, so a bit in both
// masks ends up clear.
static void patch_props(blkptr_bytes &bp, uint64_t set_bits, uint64_t clear_bits) {
    put_le64(&bp[48], (get_le64(&bp[48]) | set_bits) & ~clear_bits);
}

TEST(zfs_reader, block_pointers_of_every_kind) {
    std::string dir = test_work_dir();
    test_pool pool;
    pool_init(pool, 8 << 20, 9, 11);
    byte_vector text = pattern_bytes(4096, 2), noise = random_data(pool, 2048), small = pattern_bytes(100, 3);
    // Writes a level-0 block and checks that the pointer states the requested compression. Without
    // the check, a block stored in another form could still read back correctly and the gzip and
    // lz4 cases would prove nothing.
    auto block = [&](const byte_vector &data, int compression, int copies = 1) {
        block_opts o;
        o.compression = compression;
        o.copies = copies;
        blkptr_bytes bp = make_block(pool, data, 0, o);
        EXPECT_EQ(zfs_bp_compression(bp.data()), compression);
        return bp;
    };
    block_opts embedded_opts;
    embedded_opts.embedded = true;
    // An embedded block keeps its payload in the pointer itself, 112 bytes at most. The 100 bytes
    // fit as they are, the 512 patterned bytes below fit after lz4.
    blkptr_bytes embedded_stored = make_block(pool, small, 0, embedded_opts);
    embedded_opts.compression = test_lz4;
    blkptr_bytes embedded_lz4 = make_block(pool, pattern_bytes(512, 0), 0, embedded_opts);
    blkptr_bytes embedded_too_big = embedded_stored, embedded_bigger_than_logical = embedded_stored;
    set_props(embedded_too_big, 200, 113, test_off, 0, true);
    set_props(embedded_bigger_than_logical, 50, 60, test_off, 0, true);

    blkptr_bytes stored = block(noise, test_off), gzip = block(text, test_gzip1), lz4 = block(text, test_lz4);
    blkptr_bytes big_endian = stored, encrypted = stored, no_dva = stored, unknown = stored;
    patch_props(big_endian, 0, uint64_t(1) << 63);
    patch_props(encrypted, uint64_t(1) << 61, 0);
    // Clears both words of the first DVA. `stored` has a single copy, so there is no other one to
    // fall back on and the read fails.
    memset(no_dva.data(), 0, 16);
    // Replaces the seven compression bits, 32 to 38, with 3, a number the decompression test sees
    // refused. patch_props could not do this: its clearing comes last and would wipe the new bits
    // as well.
    put_le64(&unknown[48], (get_le64(&unknown[48]) & ~(uint64_t(0x7F) << 32)) | uint64_t(3) << 32);

    // `foreign_vdev` is copied before `past_end` is changed, so each gets its own damage to the
    // first DVA and keeps an intact second copy of the text.
    blkptr_bytes past_end = block(text, test_gzip6, 2), foreign_vdev = past_end, bad_first_copy = block(text, test_lz4, 2);
    // DVA offsets count from 4 MiB into the device. This one names the last 512 bytes of the 8
    // MiB, so its 4096 allocated bytes would run 3584 past the end.
    set_dva(past_end, 0, (8 << 20) - (4 << 20) - 512, 4096);
    // The vdev number starts at bit 32 of this word, so bit 48 makes it 65536. Cut to 16 bits it
    // would look like vdev 0.
    put_le64(&foreign_vdev[0], get_le64(&foreign_vdev[0]) | uint64_t(1) << 48);
    byte_vector junk = random_data(pool, 512);
    // The second DVA word holds the offset in 512-byte units. Noise over the start of this copy
    // leaves the pointer itself valid, so the damage first shows in decompression, and the reader
    // has to go on to the second copy.
    pool_write(pool, get_le64(&bad_first_copy[8]) * 512, junk.data(), junk.size());

    block_opts gang_opts;
    gang_opts.gang = true;
    blkptr_bytes gang = make_block(pool, noise, 0, gang_opts);
    blkptr_bytes gang_underfilled = gang;
    // The low 16 bits hold the logical size in 512-byte units, minus one. The members still add up
    // to 2048 bytes, which would be 3, while 7 claims 4096.
    put_le64(&gang_underfilled[48], (get_le64(&gang_underfilled[48]) & ~uint64_t(0xFFFF)) | (4096 / 512 - 1));
    // Taken first, since the header's first pointer has to name the header's own offset. Following
    // it must end in an error rather than in endless recursion.
    uint64_t loop_offset = pool_alloc(pool, 512);
    blkptr_bytes gang_loop{};
    set_dva(gang_loop, 0, loop_offset, 512, true);
    set_props(gang_loop, 1024, 1024, test_off, 0);
    byte_vector loop_header(512, 0);
    memcpy(loop_header.data(), gang_loop.data(), 128);
    pool_write(pool, loop_offset, loop_header.data(), 512);

    std::string image = dir + "/blocks.img";
    write_file(image, pool.image);
    pool_ptr handle = raw_handle(image);
    struct bp_case {
        const char *what;
        blkptr_bytes bp;
        byte_vector want;  // empty: the read must fail
    };
    std::vector<bp_case> cases = {
        {"stored", stored, noise},
        {"gzip", gzip, text},
        {"lz4", lz4, text},
        {"embedded stored", embedded_stored, small},
        {"embedded lz4", embedded_lz4, pattern_bytes(512, 0)},
        {"embedded payload over 112 bytes", embedded_too_big, {}},
        {"embedded physical over logical", embedded_bigger_than_logical, {}},
        {"big-endian", big_endian, {}},
        {"encrypted", encrypted, {}},
        {"first DVA empty", no_dva, {}},
        {"unknown compression", unknown, {}},
        {"first DVA past the device end", past_end, text},
        {"first DVA on a vdev number over 16 bits", foreign_vdev, text},
        {"first copy does not decompress", bad_first_copy, text},
        {"nested gang with a hole member", gang, noise},
        {"gang members short of the logical size", gang_underfilled, {}},
        {"gang header naming itself", gang_loop, {}},
    };
    for (const bp_case &c : cases) {
        // The reader allocates the buffer and the caller frees it. Starting from null keeps free()
        // harmless when a failed read leaves the pointer alone.
        uint8_t *data = nullptr;
        size_t size = 0;
        int result = zfs_reader_read_blkptr(handle.get(), c.bp.data(), &data, &size);
        EXPECT_EQ(result, c.want.empty() ? -1 : 0) << c.what;
        if (!c.want.empty() && result == 0) EXPECT_TRUE(byte_vector(data, data + size) == c.want) << c.what;
        free(data);
    }
}

// ---- Labels and pool open ----

static nv_list label_list(const built_pool &pool, const std::string &type = "file") {
    nv_list tree, label;
    nv_string(tree, "type", type);
    nv_u64(tree, "metaslab_array", 3);
    nv_u64(tree, "metaslab_shift", 21);
    nv_u64(tree, "ashift", 9);
    nv_u64(tree, "asize", pool.asize);
    nv_string(label, "name", pool.name);
    nv_u64(label, "pool_guid", pool.pool_guid);
    nv_nvlist(label, "vdev_tree", tree);
    return label;
}

// Replaces the nvlist area of one label, or of all four when `only` is negative. The area starts
// 16 KiB into the label and its 114688 bytes end at 131072, where the uberblock ring begins, so
// uberblocks written earlier are kept. Zeroing it first leaves no tail of a longer old list.
// `packed` must fit into the area.
static void put_labels(built_pool &pool, const byte_vector &packed, int only = -1) {
    for (int l = 0; l < 4; l++) {
        if (only >= 0 && l != only) continue;
        uint8_t *area = &pool.image[label_offset(pool.image.size(), l) + 16384];
        memset(area, 0, 114688);
        memcpy(area, packed.data(), packed.size());
    }
}

static uint8_t *ring_slot(built_pool &pool, int label, uint64_t offset_in_ring) {
    return &pool.image[label_offset(pool.image.size(), label) + 131072 + offset_in_ring];
}

// The newest uberblock of the generated pool (txg 700, 1 KiB slots).
static blkptr_bytes generated_root(built_pool &pool) {
    blkptr_bytes root;
    // 700 % 128 = 60, so the slot starts 61440 bytes into the ring, and the root pointer sits 40
    // bytes into the uberblock. Slot 60 of L0 must still be intact when this is called.
    memcpy(root.data(), ring_slot(pool, 0, (700 % 128) * 1024) + 40, 128);
    return root;
}

// Writes an uberblock into a 1 KiB ring slot, with the generated root.
static void put_uberblock(built_pool &pool, int label, uint64_t slot, uint64_t txg, uint64_t timestamp,
                          int mmp_sequence = -1) {
    // Has to be read before the swap, which leaves pool.image empty.
    blkptr_bytes root = generated_root(pool);
    test_pool view;
    // Lends the image to the helper without copying it. The second swap gives it back; without
    // that the pool would be left with an empty image.
    view.image.swap(pool.image);
    write_uberblock(view, label, 10, slot, txg, timestamp, root, mmp_sequence);
    view.image.swap(pool.image);
}

TEST(zfs_reader, newest_uberblock_wins) {
    std::string dir = test_work_dir();
    const built_pool generated = build_pool(pool_scenario{});
    struct uberblock_case {
        const char *what;
        std::function<void(built_pool &)> prepare;
        const char *expected_line;
    };
    std::vector<uberblock_case> cases = {
        {"higher txg in L2", [](built_pool &p) { put_uberblock(p, 2, 5, 800, 1); }, "txg=800 from label L2"},
        {"equal txg, later timestamp in L3",
         [](built_pool &p) {
             put_uberblock(p, 1, 6, 800, 50);
             put_uberblock(p, 3, 7, 800, 51);
         },
         "txg=800 from label L3"},
        {"equal txg and time, higher MMP sequence",
         [](built_pool &p) {
             put_uberblock(p, 0, 6, 800, 50, 3);
             put_uberblock(p, 1, 6, 800, 50, 5);
         },
         "txg=800 from label L1"},
        {"MMP sequence without its magic counts as 0",
         [](built_pool &p) {
             put_uberblock(p, 0, 6, 800, 50, 3);
             put_uberblock(p, 1, 6, 800, 50, 5);
             // Clears the magic at byte 176 of L1's uberblock. Its sequence 5 then counts as 0 and
             // loses to the 3 in L0, the reverse of the previous case.
             put_le64(ring_slot(p, 1, 6 * 1024) + 176, 0);
         },
         "txg=800 from label L0"},
        {"complete tie keeps the first", [](built_pool &p) { put_uberblock(p, 2, 6, 700, 1700000700); },
         "txg=700 from label L0"},
    };
    for (const uberblock_case &c : cases) {
        built_pool pool = generated;
        c.prepare(pool);
        // A different name in each label shows which label was read.
        for (int l = 0; l < 4; l++) {
            built_pool named = pool;
            named.name = "label" + std::to_string(l);
            put_labels(pool, nv_pack(label_list(named)), l);
        }
        std::string image = dir + "/ub.img";
        write_file(image, pool.image);
        pool_ptr handle = open_pool(image);
        ASSERT_NE(handle, nullptr) << c.what << "\n" << captured_log();
        EXPECT_NE(captured_log().find(c.expected_line), std::string::npos) << c.what << "\n" << captured_log();
        std::string line = c.expected_line;
        // For "txg=800 from label L2" the expected name is "label2": the configuration has to come
        // from the same label as the chosen uberblock.
        EXPECT_EQ(std::string(handle->pool_name), "label" + line.substr(line.size() - 1)) << c.what;
    }
}

TEST(zfs_reader, large_sector_pool_rescans_with_its_slot_size) {
    std::string dir = test_work_dir();
    pool_scenario s;
    s.ashift = 12;
    built_pool pool = build_pool(s);
    // A stray newer uberblock at a 1 KiB slot is seen by the first scan but
    // not by the 4 KiB rescan that the pool's ashift asks for.
    uint8_t *newest = ring_slot(pool, 0, (700 % 32) * 4096);
    ASSERT_EQ(get_le64(newest + 16), 700u);
    // Byte 1024 lies inside the first 4 KiB slot, so a scan in 4 KiB steps passes over it, while a
    // 1 KiB scan finds it as slot 1. The real uberblock is in slot 700 % 32 = 28.
    memcpy(ring_slot(pool, 0, 1024), newest, 216);
    put_le64(ring_slot(pool, 0, 1024) + 16, 900);
    std::string image = dir + "/ashift12.img";
    write_file(image, pool.image);
    pool_ptr handle = open_pool(image);
    ASSERT_NE(handle, nullptr) << captured_log();
    EXPECT_EQ(handle->ashift, 12u);
    EXPECT_EQ(get_le64(handle->uberblock + 16), 700u);
    // The two lines in this order show both scans: txg 900 wins the first, 700 the rescan.
    EXPECT_NE(captured_log().find("uberblock txg=900 from label L0\nzfs v2: uberblock txg=700 from label L0\n"),
              std::string::npos)
        << captured_log();
}

TEST(zfs_reader, pool_open_refusals_and_report) {
    std::string dir = test_work_dir();
    const built_pool generated = build_pool(pool_scenario{});
    // Puts in the name and guid and leaves the rest to `edit`, which must attach the tree to the
    // label itself. An `edit` that does nothing gives a label without a vdev tree.
    auto label_from = [&](const std::function<void(nv_list &tree, nv_list &label)> &edit) {
        nv_list tree, label;
        nv_string(label, "name", generated.name);
        nv_u64(label, "pool_guid", generated.pool_guid);
        edit(tree, label);
        return nv_pack(label);
    };
    // The numbers a stripe vdev needs, without type or ashift. With metaslabs of 2^21 bytes the
    // report below counts 8 of them.
    auto usable = [&](nv_list &tree) {
        nv_u64(tree, "metaslab_array", 3);
        nv_u64(tree, "metaslab_shift", 21);
        nv_u64(tree, "asize", generated.asize);
    };
    const std::string not_usable = "zfs v2: vdev_tree not usable (stripe-only)\n";
    struct open_case {
        const char *what;
        byte_vector label;
        std::string expected;  // the messages after the uberblock line
    };
    // A specific message, where there is one, comes before the general not-usable line; a missing
    // name, asize or metaslab shift gives just the general line. The last case leaves out ashift
    // and still opens, with 9.
    std::vector<open_case> cases = {
        {"mirror", label_from([&](nv_list &t, nv_list &l) {
             nv_string(t, "type", "mirror");
             usable(t);
             nv_nvlist(l, "vdev_tree", t);
         }),
         "zfs v2: top-level vdev type 'mirror' unsupported (stripe-only build)\n" + not_usable},
        {"children", label_from([&](nv_list &t, nv_list &l) {
             nv_string(t, "type", "disk");
             nv_nvlist_array(t, "children", {nv_list{}});
             usable(t);
             nv_nvlist(l, "vdev_tree", t);
         }),
         "zfs v2: vdev has children (not a stripe leaf)\n" + not_usable},
        {"log device", label_from([&](nv_list &t, nv_list &l) {
             nv_string(t, "type", "disk");
             nv_u64(t, "is_log", 1);
             usable(t);
             nv_nvlist(l, "vdev_tree", t);
         }),
         "zfs v2: log device not supported\n" + not_usable},
        {"no vdev tree", label_from([&](nv_list &, nv_list &) {}),
         "zfs v2: label has no vdev_tree\n" + not_usable},
        {"no name", nv_pack([&] {
             nv_list without;
             nv_u64(without, "pool_guid", 1);
             nv_list tree;
             nv_string(tree, "type", "file");
             usable(tree);
             nv_nvlist(without, "vdev_tree", tree);
             return without;
         }()),
         not_usable},
        {"no metaslab shift", label_from([&](nv_list &t, nv_list &l) {
             nv_string(t, "type", "file");
             nv_u64(t, "metaslab_array", 3);
             nv_u64(t, "asize", generated.asize);
             nv_nvlist(l, "vdev_tree", t);
         }),
         not_usable},
        {"no asize", label_from([&](nv_list &t, nv_list &l) {
             nv_string(t, "type", "file");
             nv_u64(t, "metaslab_array", 3);
             nv_u64(t, "metaslab_shift", 21);
             nv_nvlist(l, "vdev_tree", t);
         }),
         not_usable},
        {"metaslab shift of 64", label_from([&](nv_list &t, nv_list &l) {
             nv_string(t, "type", "file");
             nv_u64(t, "metaslab_array", 3);
             // Shifting a 64-bit value by 64 is undefined in C++, so this has to be refused before
             // the shift is used.
             nv_u64(t, "metaslab_shift", 64);
             nv_u64(t, "asize", generated.asize);
             nv_nvlist(l, "vdev_tree", t);
         }),
         not_usable},
        {"label list not XDR", byte_vector{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         "zfs v2: cannot parse vdev label nvlist\n"},
        {"disk vdev without ashift", label_from([&](nv_list &t, nv_list &l) {
             nv_string(t, "type", "disk");
             usable(t);
             nv_nvlist(l, "vdev_tree", t);
         }),
         "zfs v2: pool '" + generated.name + "' guid=" + std::to_string(generated.pool_guid) +
             " ashift=9 ms_shift=21 ms_count=8 asize=" + std::to_string(generated.asize) +
             " psize=" + std::to_string(generated.image.size()) + "\n"},
    };
    for (const open_case &c : cases) {
        built_pool pool = generated;
        put_labels(pool, c.label);
        std::string image = dir + "/open.img";
        write_file(image, pool.image);
        pool_ptr handle = open_pool(image);
        // An expected text that starts with the pool report marks a case that has to open.
        bool should_open = c.expected.rfind("zfs v2: pool '", 0) == 0;
        EXPECT_EQ(handle != nullptr, should_open) << c.what;
        EXPECT_EQ(captured_log(), "zfs v2: uberblock txg=700 from label L0\n" + c.expected) << c.what;
    }

    // No uberblock anywhere, an unreadable MOS, a missing path.
    built_pool blank = generated;
    for (int l = 0; l < 4; l++) memset(ring_slot(blank, l, 0), 0, 131072);
    write_file(dir + "/blank.img", blank.image);
    EXPECT_EQ(open_pool(dir + "/blank.img"), nullptr);
    EXPECT_EQ(captured_log(), "zfs v2: no valid uberblock found\n");

    built_pool lzjb = generated;
    blkptr_bytes root = generated_root(lzjb);
    put_le64(&root[48], (get_le64(&root[48]) & ~(uint64_t(0x7F) << 32)) | uint64_t(3) << 32);
    // Patched in each label, so whichever copy the scan picks leads to the unreadable root.
    for (int l = 0; l < 4; l++) memcpy(ring_slot(lzjb, l, (700 % 128) * 1024) + 40, root.data(), 128);
    write_file(dir + "/lzjb.img", lzjb.image);
    EXPECT_EQ(open_pool(dir + "/lzjb.img"), nullptr);
    // Searched for rather than compared in full, because the uberblock is still found and logged
    // before the MOS read fails.
    EXPECT_NE(captured_log().find("zfs v2: cannot read MOS objset (unsupported compression?)\n"), std::string::npos);

    EXPECT_EQ(open_pool(dir + "/missing.img"), nullptr);
    EXPECT_EQ(captured_log(), "zfs v2: open " + dir + "/missing.img: No such file or directory\n");
}
