// Name hash special cases, UTF-8/UTF-16 conversion with its refusals,
// encoding names and flags, and casefolding (real volumes check the hashes
// of real names in test_f2fs_volume.cpp).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "f2fs_settings.h"
#include "f2fs_text.h"
#include "test_f2fs_util.h"

// The length goes along with the pointer, so a name may hold a NUL byte; the two-byte name below
// depends on that.
static uint32_t hash_of(const std::string &s) {
    return f2fs_name_hash(reinterpret_cast<const uint8_t *>(s.data()), int(s.size()));
}

TEST(F2fsNameHash, DotNamesHashToZeroOthersDoNot) {
    EXPECT_EQ(hash_of("."), 0u);
    EXPECT_EQ(hash_of(".."), 0u);
    // The length 2 is spelled out because a string built from the literal alone would end at the
    // NUL and only repeat the first case.
    EXPECT_EQ(hash_of(std::string(".\0", 2)), 0u);
    EXPECT_NE(hash_of(".a"), 0u);
    EXPECT_NE(hash_of("..."), 0u);
    // Each 16-byte chunk feeds the state: names that differ only after the
    // first chunk hash differently.
    EXPECT_NE(hash_of(std::string(16, 'a') + "b"), hash_of(std::string(16, 'a') + "c"));
    EXPECT_NE(hash_of(std::string(16, 'a')), hash_of(std::string(17, 'a')));
}

TEST(F2fsUtf, Utf8ToUtf16Cases) {
    struct {
        std::string in;
        // The capacity leaves the terminator out: the four-byte emoji fits in 2 units although a
        // third, zero, is written after them. With 1 unit it is refused, since a surrogate pair is
        // not split.
        size_t out_units;
        int result;
        std::vector<uint16_t> units;  // written units, terminator included
    } cases[] = {
        {"A\xC3\xA9", 8, 0, {0x41, 0xE9, 0}},
        {"\xE2\x82\xAC", 8, 0, {0x20AC, 0}},
        {"\xF0\x9F\x98\x80", 2, 0, {0xD83D, 0xDE00, 0}},
        {"\xF0\x9F\x98\x80", 1, -36, {}},
        {"abc", 2, -36, {}},
        {"\x80", 8, -84, {}},
        {"\xE2\x82", 8, -84, {}},
        {"", 8, 0, {0}},
        {std::string("ab\0cd", 5), 8, 0, {0x61, 0x62, 0}},
    };
    for (const auto &t : cases) {
        // One unit more than the stated capacity, for the terminator.
        std::vector<le16> out(t.out_units + 1);
        // The input length is an upper bound: "ab\0cd" is passed as 5 bytes, yet conversion ends
        // at the NUL and still returns 0.
        EXPECT_EQ(utf8_to_utf16(out.data(), t.in.data(), t.out_units, t.in.size()), t.result) << t.in;
        // Refused inputs list no units, so nothing is asserted about what a failed call leaves in
        // the buffer.
        for (size_t i = 0; i < t.units.size(); i++) EXPECT_EQ(out[i].get(), t.units[i]) << t.in << " unit " << i;
    }
}

TEST(F2fsUtf, Utf16ToUtf8Cases) {
    struct {
        // Surrogates are not treated alike: a high one without a low one after it is refused with
        // -84, but a lone low one, 0xDC00, is encoded as the three bytes ED B0 80. A zero unit
        // ends the input early.
        std::vector<uint16_t> in;
        size_t out_bytes;
        int result;
        std::string out;
    } cases[] = {
        {{0x41, 0xE9}, 16, 0, "A\xC3\xA9"},
        {{0xD83D, 0xDE00}, 16, 0, "\xF0\x9F\x98\x80"},
        {{0xD83D}, 16, -84, ""},
        {{0xD83D, 0x41}, 16, -84, ""},
        {{0xDC00}, 16, 0, "\xED\xB0\x80"},
        {{0x20AC}, 2, -36, ""},
        {{0x41, 0, 0x42}, 16, 0, "A"},
    };
    for (const auto &t : cases) {
        std::vector<le16> in(t.in.size());
        for (size_t i = 0; i < in.size(); i++) in[i].set(t.in[i]);
        // The filler makes a forgotten terminator visible: without the zero after "A", the
        // comparison would run on into 0x7F bytes.
        std::string out(t.out_bytes + 1, '\x7F');
        EXPECT_EQ(utf16_to_utf8(out.data(), in.data(), t.out_bytes, in.size()), t.result);
        if (t.result == 0) {
            EXPECT_STREQ(out.c_str(), t.out.c_str());
        }
    }
}

// The whole text is compared, including the function name and the number in brackets, so a change
// to either in the library needs a change here. Return values are ignored because the tables above
// cover them.
TEST(F2fsUtf, FailuresPrintTheirLine) {
    f2fs_init_settings();
    captured_messages msgs;
    le16 out[4];
    utf8_to_utf16(out, "\xFF", 3, 1);
    utf8_to_utf16(out, "abcd", 3, 4);
    le16 hi[1];
    hi[0].set(0xD800);
    char text[8];
    utf16_to_utf8(text, hi, 7, 1);
    EXPECT_EQ(msgs.text(), "[utf8_to_utf16: 128] illegal UTF-8 sequence\n"
                           "[utf8_to_utf16: 133] name is too long\n"
                           "[utf16_to_utf8: 214] illegal UTF-16 sequence\n");
}

TEST(F2fsEncoding, NamesAndFlags) {
    f2fs_init_settings();
    EXPECT_EQ(encoding_from_name("utf8"), 1);
    EXPECT_EQ(encoding_from_name("utf16"), -22);
    EXPECT_STREQ(encoding_name(1), "utf8");
    EXPECT_EQ(encoding_name(2), nullptr);
    EXPECT_EQ(encoding_default_flags(1), 0);
    EXPECT_NE(casefold_table_for(1), nullptr);
    EXPECT_EQ(casefold_table_for(0), nullptr);

    struct {
        const char *text;
        // Words are applied from left to right and the last one wins, so "strict,nostrict" ends at
        // 0. A bad word does not undo earlier ones: "strict,nobogus" returns -22 but leaves the
        // flag at 1.
        uint16_t before, after;
        int result;
        // Where the text pointer must stand after a failure. For "nobogus" that is past the "no",
        // and a colon does not separate words, so "strict:nostrict" is reported whole.
        const char *offending;
    } cases[] = {
        {"strict", 0, 1, 0, nullptr},
        {"nostrict", 1, 0, 0, nullptr},
        {"strict,nostrict", 0, 0, 0, nullptr},
        {"bogus", 0, 0, -22, "bogus"},
        {"strict,nobogus", 0, 1, -22, "bogus"},
        {"strict:nostrict", 0, 0, -22, "strict:nostrict"},
    };
    for (const auto &t : cases) {
        // The parser takes a char ** and moves the pointer, so it gets a modifiable copy instead
        // of the literal.
        std::string copy = t.text;
        char *p = copy.data();
        uint16_t flags = t.before;
        EXPECT_EQ(encoding_flags_from_text(&p, &flags), t.result) << t.text;
        EXPECT_EQ(flags, t.after) << t.text;
        if (t.offending) {
            EXPECT_STREQ(p, t.offending) << t.text;
        }
    }
}

// Returns the folded name, or an empty string on failure; pass `result` to tell a refusal from a
// name that folds to nothing.
static std::string fold(const std::string &in, size_t out_size = 4096, int *result = nullptr) {
    std::string out(out_size, '\0');
    int n = utf8_casefold(casefold_table_for(1), reinterpret_cast<const uint8_t *>(in.data()), in.size(),
                          reinterpret_cast<uint8_t *>(out.data()), out_size);
    if (result) *result = n;
    // A negative count must not reach substr: as a size_t it would be huge, and the whole
    // zero-filled buffer would come back.
    return n < 0 ? std::string() : out.substr(0, size_t(n));
}

TEST(F2fsCasefold, FoldsDecomposesAndOrders) {
    struct {
        // Some literals are split in two because a hex escape takes in every hex digit that
        // follows: "\x9F" "e" written as one literal would be read as the single escape \x9Fe.
        const char *in, *out;
    } cases[] = {
        {"MiXeD", "mixed"},
        {"Stra\xC3\x9F" "e", "strasse"},                       // full folding: sharp s
        {"\xC3\x89", "e\xCC\x81"},                               // É -> e + acute
        {"\xE2\x84\xAB", "a\xCC\x8A"},                           // angstrom sign -> a + ring
        {"\xED\x95\x9C", "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB"},  // Hangul syllable -> jamo
        {"a\xCC\x81\xCC\xA3", "a\xCC\xA3\xCC\x81"},              // dot below (220) before acute (230)
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},                // no folding
        {"\xEA\x9F\x87", "\xEA\x9F\x87"},                        // U+A7C7 is newer than 12.1: unchanged
        {"\xE2\xB0\xAF", "\xE2\xB0\xAF"},                        // U+2C2F (14.0): unchanged
        {"\xEA\x9F\x84", "\xEA\x9E\x94"},                        // U+A7C4 (12.0) folds to U+A794
        {"A\xC2\xAD" "B", "ab"},                               // default ignorable: soft hyphen
        {"a\xE2\x80\x8B\xEF\xB8\x8F" "b", "ab"},                // zero width space, selector 16
        {"a\xE2\x81\xA5\xF3\xA0\x82\x80" "b", "ab"},           // reserved ignorables U+2065, U+E0080
        {"\xE1\xA0\x8F", "\xE1\xA0\x8F"},                        // U+180F (14.0): unchanged
        {"\xE1\xBE\xBC", "\xCE\xB1\xCE\xB9"},                    // alpha with prosgegrammeni
    };
    for (const auto &t : cases) EXPECT_EQ(fold(t.in), t.out) << t.in;
}

// -36 does not always mean a small buffer: "ab\xC3" gives it with 4096 bytes to spare, while
// "\x80" "abc" gives -22 there and -36 only when the buffer has 2 bytes.
TEST(F2fsCasefold, RefusesMalformedAndTooLong) {
    int r = 0;
    fold("\x80" "abc", 4096, &r);
    EXPECT_EQ(r, -22);
    fold("\x80" "abc", 2, &r);
    EXPECT_EQ(r, -36);
    fold("ab\xC3", 4096, &r);
    EXPECT_EQ(r, -36);
    fold("ab\xED\xA0\x80", 4096, &r);  // an encoded surrogate
    EXPECT_EQ(r, -36);
    fold("abcd", 4, &r);  // no room for the terminator
    EXPECT_EQ(r, -36);
    // Here the size does count the terminator, unlike the UTF-16 converters: three letters fit in
    // 4 bytes and four do not.
    EXPECT_EQ(fold("abc", 4, &r), "abc");
    // A name that cannot be folded is hashed as it is.
    std::string bad = "ab\xC3";
    EXPECT_EQ(f2fs_dentry_hash(1, 1, reinterpret_cast<const uint8_t *>(bad.data()), 3),
              f2fs_name_hash(reinterpret_cast<const uint8_t *>(bad.data()), 3));
    std::string upper = "ABC", lower = "abc";
    EXPECT_EQ(f2fs_dentry_hash(1, 1, reinterpret_cast<const uint8_t *>(upper.data()), 3),
              f2fs_name_hash(reinterpret_cast<const uint8_t *>(lower.data()), 3));
    // With the second argument 0 the directory is not casefolded, so "ABC" is hashed as written
    // and must differ from "abc".
    EXPECT_NE(f2fs_dentry_hash(1, 0, reinterpret_cast<const uint8_t *>(upper.data()), 3),
              f2fs_name_hash(reinterpret_cast<const uint8_t *>(lower.data()), 3));
}
