// Tables for the pure routines of the exFAT volume code: name conversion,
// size text, timestamps, checksums, mount options, the used-run search over
// an in-memory bitmap, and the internal errors that must abort.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "exfat.h"

namespace {

// Checks exFAT helper routines without opening a device, by comparing return values, output
// buffers and captured stderr text with fixed expectations. Table-driven tests loop over rows and
// print the row's label or input on a mismatch, so a new case normally needs just a new row. The
// cluster, node and abort tests share MemoryVolume, which wires a hand-filled boot sector and
// bitmap into a volume record. The time tests share a fixture that must set the zone before any
// conversion runs. Expected aborts run through death tests, which also match the printed message.
std::u16string to_u16(const std::vector<uint16_t> &units) { return std::u16string(units.begin(), units.end()); }

// Runs the converter on a buffer with one unit more than the limit, leaving room for the
// terminator. The filler is non-zero, so a terminating zero has to come from the converter.
std::u16string utf8_to_16(const std::string &in, size_t limit, int *rc) {
    std::vector<uint16_t> out(limit + 1, 0xAAAA);
    *rc = exfat_convert_utf8_utf16(out.data(), in.data(), limit, in.size());
    // After a failure the buffer is not examined, which is why failing rows expect an empty
    // string.
    if (*rc) return u"";
    return to_u16(std::vector<uint16_t>(out.begin(), out.begin() + exfat_utf16_length(out.data())));
}

TEST(ExfatNames, Utf8ToUtf16) {
    std::string bmp256, bmp257, bmp255_plus_pair;
    // Each character takes two bytes but one UTF-16 unit, so 512 input bytes still fit. This shows
    // that the limit counts output units, not input bytes.
    for (int i = 0; i < 256; i++) bmp256 += "\xC3\xA9";  // U+00E9
    bmp257 = bmp256 + "a";
    for (int i = 0; i < 255; i++) bmp255_plus_pair += "x";
    // The four-byte sequence becomes two units: 255 + 2 = 257, one over the limit, although the
    // string has only 256 characters.
    bmp255_plus_pair += "\xF0\x9F\x98\x80";
    struct Case {
        const char *what;
        // Held as std::string so that the explicit length survives an embedded zero byte; the row
        // with "ab", a zero and "cd" really passes five bytes in.
        std::string in;
        int rc;
        std::u16string out;
    } cases[] = {
        {"empty", "", 0, u""},
        {"ascii", "Readme.TXT", 0, u"Readme.TXT"},
        {"three bytes", "\xE6\x97\xA5", 0, u"\u65E5"},
        {"supplementary becomes a pair", "\xF0\x9F\x98\x80", 0, u"\xD83D\xDE00"},
        {"stops at a zero byte", std::string("ab\0cd", 5), 0, u"ab"},
        {"256 BMP characters fit", bmp256, 0, std::u16string(256, u'\u00E9')},
        {"257 do not", bmp257, -ENAMETOOLONG, u""},
        {"255 plus a pair do not", bmp255_plus_pair, -ENAMETOOLONG, u""},
        {"continuation byte as lead", "\x80", -EILSEQ, u""},
        {"0xFF lead", "a\xFF", -EILSEQ, u""},
        {"sequence past the end", "\xE2\x82", -EILSEQ, u""},
    };
    for (const Case &c : cases) {
        int rc;
        // The capture must begin before the call and be collected before the next row starts its
        // own, because googletest allows one stderr capture at a time.
        testing::internal::CaptureStderr();
        std::u16string got = utf8_to_16(c.in, EXFAT_NAME_MAX, &rc);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.rc) << c.what;
        EXPECT_EQ(got, c.out) << c.what;
        if (c.rc == -EILSEQ) { EXPECT_EQ(err, "ERROR: illegal UTF-8 sequence.\n") << c.what; }
        if (c.rc == -ENAMETOOLONG) { EXPECT_EQ(err, "ERROR: name is too long.\n") << c.what; }
    }
}

TEST(ExfatNames, Utf16ToUtf8) {
    struct Case {
        const char *what;
        std::vector<uint16_t> in;
        // Counts bytes including the terminating NUL: "abc" needs exactly 4 and is accepted, while
        // "abcd" needs 5 and must fail with -ENAMETOOLONG.
        size_t outsize;
        int rc;
        std::string out;
    } cases[] = {
        {"empty", {0}, 16, 0, ""},
        {"one to three bytes", {'a', 0xE9, 0x65E5, 0}, 16, 0, "a\xC3\xA9\xE6\x97\xA5"},
        {"pair", {0xD83D, 0xDE00, 0}, 16, 0, "\xF0\x9F\x98\x80"},
        {"limit stops before the zero unit", {'a', 'b', 'c'}, 16, 0, "abc"},
        {"lone high surrogate at the end", {'a', 0xD83D, 0}, 16, -EILSEQ, ""},
        {"high surrogate then a plain unit", {0xD83D, 'x', 0}, 16, -EILSEQ, ""},
        {"text and NUL fit exactly", {'a', 'b', 'c', 0}, 4, 0, "abc"},
        {"NUL does not fit", {'a', 'b', 'c', 'd', 0}, 4, -ENAMETOOLONG, ""},
    };
    for (const Case &c : cases) {
        // The buffer is 8 bytes longer than the size given to the converter, and the filler is not
        // NUL, so a terminator found later was written by the call.
        std::vector<char> out(c.outsize + 8, '#');
        testing::internal::CaptureStderr();
        // The input limit is the full vector size, so the row without a zero unit ends by count
        // alone.
        int rc = exfat_convert_utf16_utf8(out.data(), c.in.data(), c.outsize, c.in.size());
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.rc) << c.what;
        if (!c.rc) { EXPECT_EQ(std::string(out.data()), c.out) << c.what; }
        // Termination is required on failure too, and within the stated size rather than in the
        // spare bytes.
        EXPECT_NE(memchr(out.data(), '\0', c.outsize), nullptr) << c.what << ": output not terminated";
        if (c.rc == -EILSEQ) { EXPECT_EQ(err, "ERROR: illegal UTF-16 sequence.\n") << c.what; }
    }
}

// A value moves to a larger unit when it divides exactly, or is rounded once it is large enough.
// 1024 gives 1 KB, but 1536 stays in bytes because 1.5 KB would lose precision; 20000 / 1024 is
// about 19.5 and gives 20 KB. The rows 10239 and 10240 sit on either side of ten units.
TEST(ExfatReport, SizeToText) {
    struct Case {
        uint64_t bytes;
        uint64_t value;
        const char *unit;
    } cases[] = {
        {0, 0, "bytes"},          {512, 512, "bytes"},       {1024, 1, "KB"},
        {1536, 1536, "bytes"},    {20000, 20, "KB"},         {4194304, 4, "MB"},
        {10239, 10239, "bytes"},  {10240, 10, "KB"},         {uint64_t(3) << 40, 3, "TB"},
        {uint64_t(1) << 60, 1, "EB"}, {UINT64_MAX, UINT64_MAX, "bytes"},
    };
    for (const Case &c : cases) {
        uint64_t value;
        const char *unit;
        exfat_size_to_text(c.bytes, &value, &unit);
        EXPECT_EQ(value, c.value) << c.bytes;
        EXPECT_STREQ(unit, c.unit) << c.bytes;
    }
}

class ExfatTime : public testing::Test {
protected:
    void SetUp() override {
        // The expected Unix times are in UTC, so the zone is forced before the offset is
        // initialised. Swapping the two calls could leave the offset of the host's own zone in
        // use.
        setenv("TZ", "UTC", 1);
        exfat_zone_offset_init();
    }
};

// Packs the day into bits 0-4, the month into bits 5-8 and the years since 1980 above them.
// 1980-01-01 gives 0 | 1 << 5 | 1 = 0x0021. Nothing is range-checked, which lets the tables build
// month 13 or day 0.
uint16_t date_of(int year, int month, int day) { return uint16_t(((year - 1980) << 9) | (month << 5) | day); }
// Seconds are stored halved, so 12:34:56 and 12:34:57 pack to the same value; the odd second has
// to travel in the centisecond byte.
uint16_t time_of(int hour, int minute, int second) { return uint16_t((hour << 11) | (minute << 5) | (second / 2)); }

TEST_F(ExfatTime, ToUnix) {
    struct Case {
        const char *what;
        uint16_t date, time;
        // Valid counts run from 0 to 199 because they cover the two-second step of the time field:
        // 150 adds one whole second, and 200 is rejected.
        uint8_t centisec;
        // Rejected input yields 0, so those rows expect 0 together with an error message.
        time_t unix_time;
        const char *message;
    } cases[] = {
        {"1980-01-01", 0x0021, 0, 0, 315532800, ""},
        {"150 centiseconds add a second", 0x0021, 0, 150, 315532801, ""},
        {"2000-02-29 12:34:56", date_of(2000, 2, 29), time_of(12, 34, 56), 0, 951827696, ""},
        {"2000-03-01", date_of(2000, 3, 1), 0, 0, 951868800, ""},
        {"2099-12-31 23:59:58", date_of(2099, 12, 31), time_of(23, 59, 58), 0, 4102444798, ""},
        {"month 13", date_of(2001, 13, 1), 0, 0, 0, "ERROR: bad date 2001-13-01.\n"},
        {"month 0", date_of(2001, 0, 5), 0, 0, 0, "ERROR: bad date 2001-00-05.\n"},
        {"day 0", date_of(2001, 5, 0), 0, 0, 0, "ERROR: bad date 2001-05-00.\n"},
        {"hour 24", 0x0021, 0xC000, 0, 0, "ERROR: bad time 24:00:00.\n"},
        {"minute 60", 0x0021, uint16_t(60 << 5), 0, 0, "ERROR: bad time 0:60:00.\n"},
        {"two-second count 30", 0x0021, 30, 0, 0, "ERROR: bad time 0:00:60.\n"},
        {"200 centiseconds", 0x0021, 0, 200, 0, "ERROR: bad centiseconds count 200.\n"},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStderr();
        time_t got = exfat_time_to_unix(c.date, c.time, c.centisec);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.what;
        EXPECT_EQ(got, c.unix_time) << c.what;
    }
}

TEST_F(ExfatTime, FromUnix) {
    struct Case {
        const char *what;
        // 1980 is a leap year, so 365 days after January 1 is December 31 and not the next New
        // Year; the 1984 row checks the last day of a later leap year.
        time_t unix_time;
        uint16_t date, time;
        uint8_t centisec;
    } cases[] = {
        {"1980-01-01", 315532800, 0x0021, 0, 0},
        {"1979 clamps to 1980-01-01", 300000000, 0x0021, 0, 0},
        {"odd second", 315532801, 0x0021, 0, 100},
        {"2000-02-29 12:34:56", 951827696, date_of(2000, 2, 29), time_of(12, 34, 56), 0},
        {"1980-12-31", 315532800 + 365 * 86400, date_of(1980, 12, 31), 0, 0},
        {"1984-12-31 23:59:59", 473385599, date_of(1984, 12, 31), time_of(23, 59, 58), 100},
        {"2024-05-17 12:34:57", 1715949297, date_of(2024, 5, 17), time_of(12, 34, 56), 100},
    };
    for (const Case &c : cases) {
        uint16_t date, time;
        // No row expects this value, so a conversion that leaves the byte unwritten fails the
        // comparison.
        uint8_t centisec = 0xEE;
        exfat_unix_to_time(c.unix_time, &date, &time, &centisec);
        EXPECT_EQ(date, c.date) << c.what;
        EXPECT_EQ(time, c.time) << c.what;
        EXPECT_EQ(centisec, c.centisec) << c.what;
        // Times before 1980 are clamped to the first representable date and cannot convert back to
        // the original, so the round trip is checked only from 315532800 on.
        if (c.unix_time >= 315532800) {
            EXPECT_EQ(exfat_time_to_unix(date, time, centisec), c.unix_time) << c.what << ": back";
        }
    }
}

TEST(ExfatChecksum, BootChecksumSkipsFlagsAndPercentage) {
    std::vector<uint8_t> sector(512);
    for (size_t i = 0; i < sector.size(); i++) sector[i] = uint8_t(i * 7 + 3);
    uint32_t base = exfat_boot_checksum_start(sector.data(), sector.size());
    // Bytes 106, 107 and 112 are the ones left out of the first sector's sum; the other positions
    // are their direct neighbours, which catches a skip range that is off by one.
    for (size_t at : {105, 106, 107, 108, 111, 112, 113}) {
        std::vector<uint8_t> changed = sector;
        changed[at] ^= 0x5A;
        bool skipped = at == 106 || at == 107 || at == 112;
        EXPECT_EQ(exfat_boot_checksum_start(changed.data(), changed.size()) == base, skipped) << "byte " << at;
        // later sectors count every byte
        EXPECT_NE(exfat_boot_checksum_add(0, changed.data(), changed.size()),
                  exfat_boot_checksum_add(0, sector.data(), sector.size()))
            << "byte " << at;
    }
}

TEST(ExfatChecksum, EntrySetChecksum) {
    exfat_entry_meta1 meta1{};
    exfat_entry_meta2 meta2{};
    meta1.type = EXFAT_ENTRY_FILE;
    // Counts the entries after this one: one info entry plus two name entries, since 16 characters
    // at 15 per entry need two.
    meta1.continuations = 3;
    meta1.attrib.set(0x20);
    meta2.type = EXFAT_ENTRY_FILE_INFO;
    meta2.flags = 1;
    meta2.name_length = 16;
    meta2.size.set(12345);
    uint16_t name[EXFAT_NAME_MAX + 1] = {};
    for (int i = 0; i < 16; i++) name[i] = uint16_t('a' + i);

    // the same set built entry by entry: two name entries, the second padded
    uint16_t sum = exfat_entry_checksum_start(reinterpret_cast<exfat_entry *>(&meta1));
    sum = exfat_entry_checksum_add(sum, reinterpret_cast<exfat_entry *>(&meta2));
    for (int k = 0; k < 2; k++) {
        exfat_entry_name e{};
        e.type = EXFAT_ENTRY_FILE_NAME;
        // For k = 1 the second condition stops after i = 0, so only name[15] is copied and the
        // other 14 units keep the zeros from the initialiser, matching the padding that the sum
        // must include.
        for (int i = 0; i < 15 && 15 * k + i < 16; i++) e.name[i].set(name[15 * k + i]);
        sum = exfat_entry_checksum_add(sum, reinterpret_cast<exfat_entry *>(&e));
    }
    EXPECT_EQ(exfat_entry_set_checksum(&meta1, &meta2, name), sum);

    // the stored checksum field is not part of the sum; every other byte is
    uint16_t before = exfat_entry_set_checksum(&meta1, &meta2, name);
    meta1.checksum.set(0xBEEF);
    EXPECT_EQ(exfat_entry_set_checksum(&meta1, &meta2, name), before);
    meta1.reserved1.set(1);
    EXPECT_NE(exfat_entry_set_checksum(&meta1, &meta2, name), before);
}

TEST(ExfatOptions, NumbersAndFlags) {
    struct Case {
        const char *options;
        const char *name;
        int base;
        // The value after "=", or the fallback -1 when the name is absent or stands without a
        // value. Names must match whole: "ro_fallback" is not "ro", and "xumask" is not "umask".
        long long number;
        // True only for a bare name, so "ro=1" yields a number but no flag.
        bool flag;
    } cases[] = {
        {"ro", "ro", 10, -1, true},
        {"ro_fallback", "ro", 10, -1, false},
        {"noatime,ro", "ro", 10, -1, true},
        {"uid=1000,gid=100", "uid", 10, 1000, false},
        {"uid=1000,gid=100", "gid", 10, 100, false},
        {"umask=022", "umask", 8, 022, false},
        {"xumask=077", "umask", 8, -1, false},
        {"dmask", "dmask", 8, -1, true},
        {"ro=1", "ro", 10, 1, false},
        {"", "ro", 10, -1, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(exfat_option_number(c.options, c.name, c.base, -1), c.number) << c.options << " " << c.name;
        EXPECT_EQ(exfat_option_flag(c.options, c.name), c.flag) << c.options << " " << c.name;
    }
}

// A volume record with a boot sector and a cluster bitmap and nothing else:
// enough for the free count and the used-run search.
struct MemoryVolume {
    // The volume record points at this sector and at the words below, so a copied object would
    // still refer to the original's storage, and resizing the words would leave the chunk pointer
    // stale.
    exfat_boot_sector sb{};
    std::vector<uint64_t> words;
    exfat_volume v{};

    MemoryVolume(uint32_t clusters, int spc_bits, uint32_t heap, const std::vector<uint32_t> &used_clusters) {
        sb.sector_bits = 9;
        sb.spc_bits = uint8_t(spc_bits);
        sb.cluster_count.set(clusters);
        sb.cluster_sector_start.set(heap);
        // Rounds up to whole 64-bit words: 70 clusters take (70 + 63) / 64 = 2 words.
        words.assign((clusters + 63) / 64, 0);
        // Cluster numbers start at 2, so bit 0 stands for cluster 2; cluster 66 becomes bit 64,
        // the lowest bit of the second word.
        for (uint32_t c : used_clusters) words[(c - 2) / 64] |= uint64_t(1) << ((c - 2) % 64);
        v.sb = &sb;
        // Both sizes count clusters, that is bits, not bytes or words; making them equal puts the
        // whole bitmap in one chunk.
        v.cmap.size = v.cmap.chunk_size = clusters;
        v.cmap.chunk = words.data();
    }

    std::vector<std::pair<uint64_t, uint64_t>> runs() {
        std::vector<std::pair<uint64_t, uint64_t>> out;
        // Both start at zero and keep their values between calls, so each search continues from
        // the run found before.
        uint64_t start = 0, end = 0;
        while (exfat_next_used_run(&v, &start, &end) == 0) {
            out.emplace_back(start, end);
            // Stops a search that fails to advance, so the test reports a mismatch instead of
            // looping for good.
            if (out.size() > 100) break;
        }
        return out;
    }
};

TEST(ExfatClusters, UsedRunsAndFreeCount) {
    using Runs = std::vector<std::pair<uint64_t, uint64_t>>;
    struct Case {
        const char *what;
        uint32_t clusters;
        int spc_bits;
        uint32_t heap;
        std::vector<uint32_t> used;
        // Sector ranges with inclusive ends. The first run also covers everything before the
        // cluster heap: with 8 sectors per cluster and the heap at 256, clusters 5 to 7 end at 256
        // + 6 * 8 - 1 = 303, and the range starts at 0. With nothing allocated there is no run at
        // all.
        Runs runs;
    } cases[] = {
        {"nothing allocated", 100, 3, 256, {}, {}},
        {"first run starts at sector 0", 100, 3, 256, {5, 6, 7}, {{0, 256 + 6 * 8 - 1}}},
        {"bitmap, up-case and root", 100, 0, 2048, {2, 3, 4}, {{0, 2050}}},
        {"later runs start at their cluster", 100, 3, 256, {2, 3, 10, 64, 65, 66},
         {{0, 256 + 2 * 8 - 1}, {256 + 8 * 8, 256 + 9 * 8 - 1}, {256 + 62 * 8, 256 + 65 * 8 - 1}}},
        {"last run reaches cluster count + 1", 130, 2, 100, {2, 129, 130, 131},
         {{0, 103}, {100 + 127 * 4, 100 + 130 * 4 - 1}}},
        {"a run across a word boundary", 200, 0, 10, {60, 61, 62, 63, 64, 65, 66, 67},
         {{0, 10 + 65}}},
    };
    for (Case &c : cases) {
        MemoryVolume m(c.clusters, c.spc_bits, c.heap, c.used);
        EXPECT_EQ(m.runs(), c.runs) << c.what;
        // Relies on the used list having no duplicates, since a repeated cluster sets one bit but
        // would be subtracted twice.
        EXPECT_EQ(exfat_free_cluster_total(&m.v), c.clusters - c.used.size()) << c.what;
    }
}

TEST(ExfatClusters, BitsPastTheClusterCountMeanNothing) {
    // 70 clusters occupy two words, leaving 58 spare bits. Cluster 3 alone is used, so 69 are free
    // and the single run ends at sector 10 + 1 = 11.
    MemoryVolume m(70, 0, 10, {3});
    m.words[1] |= ~uint64_t(0) << 6;  // bits 70.. of the last word: garbage from the disk
    EXPECT_EQ(exfat_free_cluster_total(&m.v), 69u);
    EXPECT_EQ(m.runs(), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 11}}));
}

TEST(ExfatClusters, Offsets) {
    MemoryVolume m(1000, 3, 4096, {});
    m.sb.fat_sector_start.set(2048);
    EXPECT_EQ(exfat_cluster_offset(&m.v, 2), 4096u * 512);
    // Cluster 5 is the fourth in the heap, so its offset is the heap start plus 3 clusters of 8
    // sectors, times 512 bytes.
    EXPECT_EQ(exfat_cluster_offset(&m.v, 5), (4096u + 3 * 8) * 512);
    exfat_tree_node contiguous{};
    // With this flag the successor is simply the next number, 41 + 1, so the test needs no FAT
    // contents.
    contiguous.flags = EXFAT_ATTRIB_CONTIGUOUS;
    EXPECT_EQ(exfat_chain_next(&m.v, &contiguous, 41), 42u);
}

TEST(ExfatClusters, TakeFreeBit) {
    constexpr uint64_t FULL = ~uint64_t(0);
    struct Case {
        const char *what;
        std::vector<uint64_t> words;
        // A half-open range of bit numbers, not cluster numbers: the first is included and the end
        // is not. With end 72, bit 71 may be taken and is returned as cluster 73.
        uint32_t first, end;
        uint32_t cluster;  // bit + 2, or 0xFFFFFFFF
    } cases[] = {
        {"empty bitmap", {0, 0}, 0, 128, 2},
        {"lowest clear bit", {0b1011, 0}, 0, 128, 4},
        {"from the first bit asked", {0, 0}, 70, 128, 72},
        {"full words are skipped", {FULL, FULL, 1}, 0, 192, 131},
        {"a clear bit before the first is not taken", {FULL << 4, FULL}, 4, 128, 0xFFFFFFFF},
        {"nothing at or past the end", {FULL, 0}, 0, 64, 0xFFFFFFFF},
        {"end inside a word", {FULL, 0xFF}, 0, 72, 0xFFFFFFFF},
        {"last bit before the end", {FULL, 0x7F}, 0, 72, 64 + 7 + 2},
        {"empty range", {0}, 5, 5, 0xFFFFFFFF},
    };
    for (const Case &c : cases) {
        std::vector<uint64_t> words = c.words;
        EXPECT_EQ(exfat_bitmap_take_free(words.data(), c.first, c.end), c.cluster) << c.what;
        if (c.cluster != 0xFFFFFFFF) {
            uint32_t bit = c.cluster - 2;
            EXPECT_TRUE(words[bit / 64] >> (bit % 64) & 1) << c.what << ": the bit is not set";
            // Undoes the one expected change so that the whole bitmap can be compared with the
            // row, which also proves that a failed search modified nothing.
            words[bit / 64] &= ~(uint64_t(1) << (bit % 64));
        }
        EXPECT_EQ(words, c.words) << c.what << ": other bits changed";
    }
}

// Dropping a node some caller still holds says which one.
TEST(ExfatNodes, DroppingAHeldNodeNamesIt) {
    MemoryVolume m(100, 3, 256, {});
    exfat_tree_node root{}, held{};
    m.v.root = &root;
    const char16_t name[] = u"held";
    // Copies up to the zero unit without storing it; the zero-initialised node supplies the
    // terminator.
    for (size_t i = 0; name[i]; i++) held.name[i] = name[i];
    held.references = 2;
    testing::internal::CaptureStderr();
    exfat_drop_cache(&m.v, &held);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "WARN: non-zero reference counter (2) for 'held'.\n");
    // The warning does not stop the drop: the counter is still reset.
    EXPECT_EQ(held.references, 0);
}

using ExfatDeathTest = testing::Test;

// Each death statement runs in a child process, so its effects never reach the objects here and
// one volume can serve them all. The messages are regular expressions, hence the escaped full
// stops.
TEST(ExfatDeathTest, ImpossibleStatesAbort) {
    MemoryVolume m(100, 3, 256, {});
    exfat_tree_node node{};
    EXPECT_DEATH(exfat_cluster_offset(&m.v, 1), "BUG: invalid cluster number 1\\.");
    EXPECT_DEATH(exfat_chain_next(&m.v, &node, 0), "BUG: bad cluster 0x0\\.");

    // a read-only volume never writes a node back
    exfat_tree_node root{};
    m.v.root = &root;
    m.v.ro = 1;
    node.parent = &root;
    node.flags = EXFAT_ATTRIB_DIRTY;
    EXPECT_DEATH(exfat_sync_node(&m.v, &node), "BUG: unable to flush node to read-only FS\\.");
    // The same call now succeeds on the read-only volume, showing that it is the dirty flag that
    // makes it abort.
    node.flags = 0;
    EXPECT_EQ(exfat_sync_node(&m.v, &node), 0);

    // One more release would take the counter below zero. The node has no name, so the message
    // shows empty quotes.
    node.references = 0;
    EXPECT_DEATH(exfat_node_unref(&m.v, &node), "BUG: reference counter of '' is below zero\\.");
}

}  // namespace
