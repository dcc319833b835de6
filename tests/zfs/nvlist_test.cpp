// The name-value list decoder: bounds and refusals as a table of encoded
// lists, the value kept for every type, and lookups by name and type.
#include <gtest/gtest.h>

#include <cstring>

#include "zfs_nvlist.h"
#include "zfs_test_pool.h"

// Writes each word with its highest byte first, the XDR order of a packed list: {1} becomes 00 00
// 00 01.
static byte_vector be_words(std::initializer_list<uint32_t> words) {
    byte_vector out;
    for (uint32_t w : words)
        for (int i = 3; i >= 0; i--) out.push_back(uint8_t(w >> (8 * i)));
    return out;
}

// Gives depth + 1 levels, since the list at depth 0 counts as well: nested(8) has nine levels and
// nested(9) has ten.
static nv_list nested(int depth) {
    nv_list list;
    nv_u64(list, "level", uint64_t(depth));
    if (depth > 0) nv_nvlist(list, "child", nested(depth - 1));
    return list;
}

static nv_list string_of(size_t length) {
    nv_list list;
    nv_string(list, "s", std::string(length, 'x'));
    return list;
}

// The elements are small one-pair lists, so only the count decides whether the array is accepted.
static nv_list list_array(size_t count) {
    nv_list list;
    nv_nvlist_array(list, "a", std::vector<nv_list>(count, nested(0)));
    return list;
}

TEST(zfs_nvlist, unpack_accepts_and_refuses) {
    struct decode_case {
        const char *what;
        byte_vector packed;
        bool accepted;
    };
    byte_vector good = nv_pack(nested(0));
    byte_vector native = good;
    // The first byte names the encoding: 1 is XDR, 0 is native, which the decoder must refuse even
    // though the rest is unchanged.
    native[0] = 0;
    byte_vector truncated(good.begin(), good.end() - 4);
    nv_list pair_count_two, unknown0, unknown17, unknown27, one_size_zero, huge_u64_array, big_u64_array;
    nv_raw(pair_count_two, "n", 19, 2, nv_encode(nested(0)));
    nv_raw(unknown0, "x", 0, 1, be_words({0}));
    nv_raw(unknown17, "x", 17, 1, be_words({0}));
    nv_raw(unknown27, "x", 27, 1, be_words({0}));
    // The array over the limit carries no elements, while the one at the limit needs all its
    // 4194304 * 8 bytes, 32 MiB, because it must decode.
    nv_raw(huge_u64_array, "a", 16, 4194305, {});
    nv_raw(big_u64_array, "a", 16, 4194304, byte_vector(size_t(4194304) * 8, 0x11));
    // A list ends where both size words are zero. Here only the first is, so this is neither an
    // end nor a valid pair.
    byte_vector one_zero = be_words({0x01010000, 0, 1, 0, 12});  // encoded size 0, decoded 12
    // Limits come in pairs, the last accepted value beside the first refused one: 64 and 65 lists,
    // 65536 and 65537 characters, nine and ten levels.
    std::vector<decode_case> cases = {
        {"smallest list", nv_pack(nv_list{}), true},
        {"11 bytes", byte_vector(good.begin(), good.begin() + 11), false},
        {"native encoding", native, false},
        {"truncated", truncated, false},
        {"one size zero", one_zero, false},
        {"nvlist count 2", nv_pack(pair_count_two), false},
        {"64 lists in an array", nv_pack(list_array(64)), true},
        {"65 lists in an array", nv_pack(list_array(65)), false},
        {"string of 65536", nv_pack(string_of(65536)), true},
        {"string of 65537", nv_pack(string_of(65537)), false},
        {"uint64 array of 4194304", nv_pack(big_u64_array), true},
        {"uint64 array of 4194305", nv_pack(huge_u64_array), false},
        {"nine levels", nv_pack(nested(8)), true},
        {"ten levels", nv_pack(nested(9)), false},
        {"type 0", nv_pack(unknown0), false},
        {"string array", nv_pack(unknown17), false},
        {"type 27", nv_pack(unknown27), false},
    };
    for (const decode_case &c : cases) {
        // Starts as a non-null dummy so that the test can tell whether a refusal really sets the
        // pointer to null. The release below runs for refused lists too and relies on that.
        zfs_nvlist *list = reinterpret_cast<zfs_nvlist *>(1);
        int result = zfs_nvlist_unpack(c.packed.data(), c.packed.size(), &list);
        EXPECT_EQ(result, c.accepted ? 0 : -1) << c.what;
        if (!c.accepted) EXPECT_EQ(list, nullptr) << c.what;
        zfs_nvlist_release(list);
    }
}

TEST(zfs_nvlist, every_type_keeps_its_value) {
    nv_list list, child;
    nv_u64(child, "inner", 77);
    nv_boolean(list, "present");
    nv_u32(list, "byte", 0xAB, 2);
    // Narrow signed values travel as sign-extended 32-bit words. The lookup must return those 32
    // bits zero-extended: 0xFFFF8000, not 0xFFFFFFFFFFFF8000.
    nv_u32(list, "int16", 0xFFFF8000u, 3);
    nv_u32(list, "int32", 0xFFFFFFFFu, 5);
    nv_u32(list, "uint8", 200, 23);
    nv_u64(list, "int64", 0x8000000000000001ULL, 7);
    nv_u64(list, "hrtime", 123456789012345ULL, 18);
    nv_string(list, "text", "tank");
    nv_raw(list, "bytes", 10, 5, {1, 2, 3, 4, 5, 0, 0, 0});  // five bytes take eight
    // Follows the padded byte array on purpose: if the decoder skipped five bytes instead of
    // eight, this pair would be misread.
    nv_u64(list, "after_bytes", 9);
    nv_raw(list, "words", 14, 2, be_words({7, 8}));
    // Each 64-bit element is sent high word first: {0, 5} is 5 and {1, 0} is 1 << 32.
    nv_raw(list, "u64s", 16, 2, be_words({0, 5, 1, 0}));
    nv_nvlist(list, "child", child);
    nv_nvlist_array(list, "children", {child, child});
    nv_u32(list, "flag", 1, 21);
    byte_vector packed = nv_pack(list);
    zfs_nvlist *decoded = nullptr;
    ASSERT_EQ(zfs_nvlist_unpack(packed.data(), packed.size(), &decoded), 0);

    struct scalar_case {
        const char *name;
        uint64_t value;
    };
    for (const scalar_case &c : {scalar_case{"byte", 0xAB}, {"int16", 0xFFFF8000u}, {"int32", 0xFFFFFFFFu},
                                 {"uint8", 200}, {"int64", 0x8000000000000001ULL}, {"hrtime", 123456789012345ULL},
                                 {"after_bytes", 9}}) {
        uint64_t value = 0;
        EXPECT_EQ(zfs_nvlist_get_u64(decoded, c.name, &value), 0) << c.name;
        EXPECT_EQ(value, c.value) << c.name;
    }
    uint64_t ignored;
    // "present" is a boolean that carries no value, its presence being the whole message, so the
    // number lookup must refuse it. "flag" below is the kind with a stored value.
    EXPECT_EQ(zfs_nvlist_get_u64(decoded, "present", &ignored), -1);
    EXPECT_EQ(zfs_nvlist_find(decoded, "present")->value_u64, 0u);
    EXPECT_EQ(zfs_nvlist_find(decoded, "flag")->value_bool, 1);
    const char *text = nullptr;
    EXPECT_EQ(zfs_nvlist_get_string(decoded, "text", &text), 0);
    EXPECT_STREQ(text, "tank");
    EXPECT_EQ(memcmp(zfs_nvlist_find(decoded, "bytes")->value_bytes, "\1\2\3\4\5", 5), 0);
    // The 32-bit array is kept in its packed big-endian bytes, so it is compared with encoded
    // words. The 64-bit array after it is converted to host numbers and compared by value.
    EXPECT_EQ(memcmp(zfs_nvlist_find(decoded, "words")->value_bytes, be_words({7, 8}).data(), 8), 0);
    const zfs_nvpair *u64s = zfs_nvlist_find(decoded, "u64s");
    EXPECT_EQ(u64s->value_u64_array[0], 5u);
    EXPECT_EQ(u64s->value_u64_array[1], uint64_t(1) << 32);
    zfs_nvlist *inner = nullptr;
    uint64_t value = 0;
    ASSERT_EQ(zfs_nvlist_get_nvlist(decoded, "child", &inner), 0);
    EXPECT_EQ(zfs_nvlist_get_u64(inner, "inner", &value), 0);
    EXPECT_EQ(value, 77u);
    const zfs_nvpair *children = zfs_nvlist_find(decoded, "children");
    ASSERT_EQ(children->count, 2u);
    // Reads the second element, which is right only if the decoder moved past the first list
    // correctly. These inner lists are reached through decoded and are not released separately.
    EXPECT_EQ(zfs_nvlist_get_u64(children->value_nvlist_array[1], "inner", &value), 0);
    zfs_nvlist_release(decoded);
}

TEST(zfs_nvlist, lookups_stop_at_the_first_pair_of_a_name) {
    nv_list list;
    // The string comes first under the shared name, so a number lookup of "guid" must fail and not
    // go on to the matching pair behind it.
    nv_string(list, "guid", "not a number");
    nv_u64(list, "guid", 5);
    nv_u64(list, "count", 3);
    byte_vector packed = nv_pack(list);
    zfs_nvlist *decoded = nullptr;
    ASSERT_EQ(zfs_nvlist_unpack(packed.data(), packed.size(), &decoded), 0);
    uint64_t value = 0;
    const char *text = nullptr;
    zfs_nvlist *inner = nullptr;
    EXPECT_EQ(zfs_nvlist_get_u64(decoded, "guid", &value), -1);
    EXPECT_EQ(zfs_nvlist_get_string(decoded, "count", &text), -1);
    EXPECT_EQ(zfs_nvlist_get_nvlist(decoded, "count", &inner), -1);
    // A prefix of a name is not a match; names must be equal in full.
    EXPECT_EQ(zfs_nvlist_get_u64(decoded, "coun", &value), -1);
    EXPECT_EQ(zfs_nvlist_get_u64(decoded, "count", &value), 0);
    EXPECT_EQ(value, 3u);
    // A null list is valid input: lookups report nothing found, and the release at the end does
    // nothing.
    EXPECT_EQ(zfs_nvlist_get_u64(nullptr, "count", &value), -1);
    EXPECT_EQ(zfs_nvlist_find(nullptr, "count"), nullptr);
    zfs_nvlist_release(decoded);
    zfs_nvlist_release(nullptr);
}
