// Unit tests of the engine's pure pieces: checksum values and byte orders,
// data-stream arithmetic, size texts, progress arithmetic and the bitmap
// scans the copy roads rely on.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "bitmap.h"
#include "block_files.h"
#include "checksum.h"
#include "device_io.h"
#include "image_format.h"
#include "log.h"
#include "options.h"
#include "progress.h"
#include "reports.h"
#include "roads.h"
#include "xxh3_kernels.h"

namespace {

// Feeds the engine's functions small inputs and compares the results with known values,
// hand-worked numbers or a second calculation. The checksum tests go through checksum_of, which
// runs init, update and final on one buffer, and hex, which turns the bytes into text. Tests of
// headers and logs write to a temporary file and read it back. The global opt is shared by the
// whole program, so tests that change it in this process save and restore it, while calls that end
// the program run in the child process of a death test.
std::vector<unsigned char> checksum_of(int mode, const std::vector<std::string> &pieces, bool final = true) {
    unsigned char buf[checksum_max_size] = {};
    checksum_init(mode, buf, 0);
    for (const std::string &p : pieces) checksum_update(buf, p.data(), int64_t(p.size()));
    if (final) checksum_final(buf);
    return std::vector<unsigned char>(buf, buf + checksum_size_of(mode, 0));
}

// checksum_to_hex returns allocated text that the caller frees, or null when there are no bytes,
// which becomes an empty string here.
std::string hex(const std::vector<unsigned char> &bytes) {
    char *text = checksum_to_hex(bytes.data(), uint32_t(bytes.size()));
    std::string out = text ? text : "";
    free(text);
    return out;
}

// The expected texts follow the stored byte order. For CRC-32, 0x352441C2 inverted is 0xCADBBE3D,
// and its bytes from low to high read 3d be db ca.
TEST(Checksum, StoredBytesOfPublishedVectors) {
    // CRC-32 of "abc" is 0x352441C2; the register is stored uninverted.
    EXPECT_EQ(hex(checksum_of(checksum_crc32, {"abc"})), "3dbedbca");
    // The same data in two pieces must give the same result, so the state has to carry over
    // between updates.
    EXPECT_EQ(hex(checksum_of(checksum_crc32, {"a", "bc"})), "3dbedbca");
    // Version 1 checksum: n steps of the block's first byte.
    EXPECT_EQ(checksum_of(checksum_crc32_0001, {"abc"}), checksum_of(checksum_crc32_0001, {"aaa"}));
    // Only the first byte counts in this mode, so changing it must change the result even though
    // the other bytes stay.
    EXPECT_NE(checksum_of(checksum_crc32_0001, {"abc"}), checksum_of(checksum_crc32_0001, {"bbc"}));
    uint32_t reg;
    std::vector<unsigned char> aaa = checksum_of(checksum_crc32_0001, {"abc"});
    // Copied instead of cast, because the vector's bytes are not a uint32_t object. The value is
    // read in the machine's own byte order.
    memcpy(&reg, aaa.data(), 4);
    EXPECT_EQ(reg, 0x0FF88CD2u);
    // XXH64("abc") = 44bc2cf5ad770999, stored little-endian.
    EXPECT_EQ(hex(checksum_of(checksum_xxh64, {"abc"})), "990977adf52cbc44");
    // XXH3-128("abc") = 06b05ab6733a6185 78af5f94892f3950: low half, then high half.
    EXPECT_EQ(hex(checksum_of(checksum_xxh128, {"abc"})), "50392f89945faf7885613a73b65ab006");
    // This mode has checksum size 0, so checksum_of returns no bytes.
    EXPECT_TRUE(checksum_of(checksum_none, {"abc"}).empty());
}

// A digest is taken after "ab", then "c" is added to the same buffer. The second digest must equal
// that of "abc" in one go, which fails if checksum_final changes or closes the running state.
TEST(Checksum, DigestDoesNotEndTheStream) {
    for (int mode : {checksum_xxh64, checksum_xxh128}) {
        unsigned char buf[checksum_max_size] = {};
        checksum_init(mode, buf, 0);
        checksum_update(buf, "ab", 2);
        checksum_final(buf);
        checksum_update(buf, "c", 1);
        checksum_final(buf);
        std::vector<unsigned char> second(buf, buf + checksum_size_of(mode, 0));
        EXPECT_EQ(second, checksum_of(mode, {"abc"})) << "mode " << mode;
    }
}

TEST(Checksum, LargeInputsMatchByteSteps) {
    std::string data(3 << 20, 0);
    // Fills the 3 MiB with varied but repeatable bytes, so that a failure can be reproduced.
    for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 2654435761u >> 13);
    uint32_t table_reg;
    crc32_init(&table_reg);
    // The reference calculation: one table lookup for each byte, starting from the same initial
    // register as the call it is compared with.
    for (unsigned char c : data) table_reg = (table_reg >> 8) ^ crc32_table[(table_reg ^ c) & 0xFF];
    uint32_t fast;
    crc32_init(&fast);
    EXPECT_EQ(crc32_update(fast, data.data(), data.size()), table_reg);
    // The loop above takes its entries from this table, so a wrong table could mislead both sides.
    // One known entry guards against that.
    EXPECT_EQ(crc32_table[1], 0x77073096u);
}

TEST(Checksum, EveryXxh3KernelGivesTheSameDigest) {
    std::string data(1 << 20, 0);
    for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 40503u >> 7);
    // SSE2 is part of every x86-64 processor, so this kernel needs no check and serves as the
    // reference. The others join only where the processor can run them; on a machine without AVX2
    // or AVX-512 there is nothing to compare.
    std::vector<const xxh3_kernel *> kernels{&xxh3_kernel_sse2()};
    if (__builtin_cpu_supports("avx2")) kernels.push_back(&xxh3_kernel_avx2());
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) kernels.push_back(&xxh3_kernel_avx512());
    uint64_t want_low = 0, want_high = 0;
    for (size_t k = 0; k < kernels.size(); k++) {
        void *state = kernels[k]->create();
        kernels[k]->reset(state);
        // Steps of 4097 bytes shift the start of each update by one byte against any power-of-two
        // block, so the kernels must handle data carried over between calls. 1 MiB takes 255 full
        // steps and a last one of 3841 bytes, which std::min cuts to size.
        for (size_t at = 0; at < data.size(); at += 4097)
            kernels[k]->update(state, data.data() + at, std::min<size_t>(4097, data.size() - at));
        uint64_t low, high;
        kernels[k]->digest(state, &low, &high);
        kernels[k]->destroy(state);
        // The first kernel sets the wanted halves, and the later ones are held to them.
        if (k == 0) {
            want_low = low, want_high = high;
        } else {
            EXPECT_EQ(low, want_low) << k;
            EXPECT_EQ(high, want_high) << k;
        }
    }
}

TEST(Checksum, HexAndNames) {
    // No data and no length both give null instead of an empty text, so callers must check before
    // they print.
    EXPECT_EQ(checksum_to_hex(nullptr, 4), nullptr);
    EXPECT_EQ(checksum_to_hex("x", 0), nullptr);
    EXPECT_STREQ(checksum_mode_name(0x31), "XXH128");
    EXPECT_STREQ(checksum_mode_name(0xFF), "CRC32_0001");
    EXPECT_STREQ(checksum_mode_name(0x21), "UNKNOWN");
}

TEST(ImageFormat, StreamBytesCountsGroupEnds) {
    image_settings s{};
    s.blocks_per_checksum = 4;
    s.checksum_size = 4;
    // Blocks 3 to 12 pass three group ends, after blocks 3, 7 and 11, so three checksums of 4
    // bytes join the 40960 data bytes. Block 12 opens a group that does not end here and adds
    // nothing.
    EXPECT_EQ(stream_bytes(3, 10, 4096, &s), 40972u);
    EXPECT_EQ(stream_bytes(0, 4, 512, &s), 2052u);
    // With no blocks per checksum the stream holds data alone, and the function must not divide by
    // this zero.
    s.blocks_per_checksum = 0;
    EXPECT_EQ(stream_bytes(3, 10, 4096, &s), 40960u);
    EXPECT_STREQ(bitmap_mode_name(8), "BYTE");
    EXPECT_STREQ(bitmap_mode_name(2), "UNKNOWN");
}

TEST(ImageFormat, FactsValidExactlyWhenTheReaderAcceptsThem) {
    // The clone checks the facts before it writes a header; each case's
    // header is read back (under the force option, so every check runs and
    // reports) to hold the two to the same rules.
    struct facts_case {
        uint32_t block_size;
        uint64_t totalblock, usedblocks, device_size;
        bool valid;
    };
    const uint64_t k4 = 4096, t43 = uint64_t(1) << 43, b26 = uint64_t(1) << 26;
    // Cases sit on both sides of each limit. For 10 blocks of 4096 bytes the device size must
    // differ from 40960 by less than one block, so 36865 and 45055 pass while 36864 and 45056
    // fail. The other pairs try one past the largest block size, 2^26, and one past the largest
    // block count, 2^43. Together those two would make 2^69 bytes, more than 64 bits hold.
    const facts_case cases[] = {
        {4096, 10, 4, 10 * k4, true},
        {4096, 10, 4, 10 * k4 - 4095, true},  // a partial last block
        {4096, 10, 4, 10 * k4 - 4096, false},
        {4096, 10, 4, 10 * k4 + 4095, true},
        {4096, 10, 4, 10 * k4 + 4096, false},
        {4096, 10, 4, 0, false},  // what a forced module may leave
        {4096, 10, 11, 10 * k4, false},
        {0, 10, 4, 0, false},
        {uint32_t(b26), 1, 1, b26, true},
        {uint32_t(b26 + 1), 1, 1, b26 + 1, false},
        {1, t43, 0, t43, true},
        {1, t43 + 1, 0, t43 + 1, false},
        {uint32_t(b26), t43, 0, 0, false},  // the byte count overflows
    };
    char path[] = "/tmp/qv-facts-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The open descriptor keeps the file alive without its name, so nothing is left behind even
    // when an assertion ends the test early.
    unlink(path);
    const tool_options saved = opt;
    opt.force = 1;  // the log's own switch: every failed check is shown and returns
    for (const facts_case &c : cases) {
        fs_info f{};
        f.block_size = c.block_size, f.totalblock = c.totalblock, f.usedblocks = c.usedblocks;
        f.device_size = c.device_size;
        SCOPED_TRACE(testing::Message() << c.block_size << " " << c.totalblock << " " << c.usedblocks << " "
                                        << c.device_size);
        EXPECT_EQ(image_facts_valid(f), c.valid);
        image_settings s;
        image_settings_init(&s);
        s.blocks_per_checksum = 1;
        tool_options o{};
        // Empties the file so that no header of an earlier case can be read by mistake. Truncating
        // does not move the file position, so the seek after it is needed too.
        ASSERT_EQ(ftruncate(fd, 0), 0);
        lseek(fd, 0, SEEK_SET);
        write_image_header(&fd, &o, f, s);
        lseek(fd, 0, SEEK_SET);
        image_head head;
        fs_info back{};
        image_settings s_back{};
        testing::internal::CaptureStderr();
        read_image_header(&fd, &o, &head, &back, &s_back);
        std::string err = testing::internal::GetCapturedStderr();
        // The reader returns in either case under the force option, so its message on standard
        // error is the only sign of refusal. It must be absent exactly when the facts are valid.
        EXPECT_EQ(err.find("Invalid image") == std::string::npos, c.valid) << err;
    }
    opt = saved;
    close(fd);
}

// A file that cannot be opened gives the same empty string as an empty one.
std::string file_text(const char *path) {
    std::string text;
    if (FILE *f = fopen(path, "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        fclose(f);
    }
    return text;
}

TEST(Log, LevelsScreenAndLength) {
    // A message reaches the log when its level is within the debug level
    // passed with it, the screen only when asked as well; under the force
    // option a fatal one is logged, shown and returns. Texts are cut to 511
    // bytes.
    struct log_case {
        int level, exit_flag, to_screen, debug, force;
        bool logged, shown;
    } cases[] = {
        {0, 0, 0, 0, 0, true, false},  {0, 0, 1, 0, 0, true, true},   {1, 0, 1, 0, 0, false, false},
        {1, 0, 0, 1, 0, true, false},  {2, 0, 1, 1, 0, false, false}, {2, 0, 1, 3, 0, true, true},
        {3, 0, 0, 3, 0, true, false},  {0, 1, 1, 0, 1, true, true},   {0, 1, 0, 0, 1, true, false},
        {1, 1, 1, 0, 1, false, false},
    };
    char path[] = "/tmp/qv-log-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Only the name is wanted here, since log_open opens the file by its path.
    close(fd);
    const tool_options saved = opt;
    log_open(path);
    // The log keeps growing from case to case, so each one compares just the text added after this
    // length.
    size_t logged_before = 0;
    for (const log_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << c.level << " exit " << c.exit_flag << " screen " << c.to_screen
                                        << " debug " << c.debug << " force " << c.force);
        // Without the force option, a fatal message that passes the level check would end the test
        // program.
        opt.force = c.force;
        testing::internal::CaptureStderr();
        log_message(c.level, c.exit_flag, c.to_screen, c.debug, "message %d\n", 7);
        std::string shown = testing::internal::GetCapturedStderr();
        // Read while the log is still open, so a message must reach the file by the time
        // log_message returns.
        std::string text = file_text(path);
        EXPECT_EQ(text.substr(logged_before), c.logged ? "message 7\n" : "");
        logged_before = text.size();
        EXPECT_EQ(shown, c.shown ? "message 7\n" : "");
    }
    opt.force = 0;
    std::string long_text(600, 'x');
    log_message(0, 0, 0, 0, "%s", long_text.c_str());
    EXPECT_EQ(file_text(path).substr(logged_before), long_text.substr(0, 511));
    log_close();
    opt = saved;
    unlink(path);
}

TEST(LogDeathTest, FatalAboveTheDebugLevelEndsWithTheFailLineAlone) {
    char path[] = "/tmp/qv-log-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // The statement runs in a child process, so its changes to opt and the open log do not reach
    // this one. The pattern is anchored at both ends: level 1 is above debug level 0, so the
    // message stays hidden, yet the program still exits with 1.
    EXPECT_EXIT(
        {
            opt.logfile = path;
            log_open(path);
            log_message(1, 1, 1, 0, "hidden fatal\n");
        },
        testing::ExitedWithCode(1), std::string("^Quorvalin fail, please check ") + path + " !\n$");
    EXPECT_EQ(file_text(path), "");
    unlink(path);
}

TEST(LogDeathTest, ExitRunsTheRegisteredHooksInOrder) {
    // The log knows the run's hooks only as functions: it calls the notice
    // before the fatal message shows, the screen for the message, the exit
    // hooks in the order added. A message the log could not keep (its disk
    // is full) and the screen took reaches standard error before the fail
    // line; one the log kept is not repeated.
    const char *full = "/dev/full";
    // Called only inside EXPECT_EXIT, so the hooks are registered in the child and do not leak
    // into other tests.
    auto run_fatal = [](const char *log_path) {
        opt.logfile = const_cast<char *>(log_path);
        log_open(log_path);
        log_set_fatal_notice([] { fputs("notice\n", stderr); });
        log_set_screen([](const char *text, int fatal) { fprintf(stderr, "window %d: %s", fatal, text); });
        log_add_exit_hook([](int signal) { fprintf(stderr, "first %d\n", signal); });
        log_add_exit_hook([](int signal) { fprintf(stderr, "second %d\n", signal); });
        log_screen(0, 0, "plain\n");
        log_fatal(0, "the disk is full\n");
    };
    // Opening /dev/full works but each write fails with a full disk. The fatal text therefore
    // appears twice, once through the screen function and once on standard error after the hooks;
    // the lost "plain" line is not repeated.
    EXPECT_EXIT(run_fatal(full), testing::ExitedWithCode(1),
                "^window 0: plain\nnotice\nwindow 1: the disk is full\nfirst 0\nsecond 0\nthe disk is full\n"
                "Quorvalin fail, please check /dev/full !\n$");
    char path[] = "/tmp/qv-log-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EXIT(run_fatal(path), testing::ExitedWithCode(1),
                std::string("^window 0: plain\nnotice\nwindow 1: the disk is full\nfirst 0\nsecond 0\n"
                            "Quorvalin fail, please check ") + path + " !\n$");
    // The parent reads what the child logged: both messages, but not the fail line.
    EXPECT_EQ(file_text(path), "plain\nthe disk is full\n");
    unlink(path);
}

// Units are steps of 1000, and the unit is chosen before rounding. So 999999 stays in KB, where
// 999.999 rounds to 1000.0, and only 1000000 moves on to MB.
TEST(Reports, FormatSize) {
    struct {
        uint64_t bytes;
        const char *text;
    } cases[] = {
        {0, "  0 Byte"},           {999, "999 Byte"},         {1000, "  1.0 KB"},
        {999999, "1000.0 KB"},     {1000000, "  1.0 MB"},     {999999999, "1000.0 MB"},
        {1000000000, "  1.0 GB"},  {1500000000000, "  1.5 TB"},
    };
    for (auto &c : cases) {
        char text[11];
        format_size(c.bytes, text);
        EXPECT_STREQ(text, c.text) << c.bytes;
    }
}

TEST(Progress, RatesAndTimes) {
    open_ui(0, 1);
    progress_state st;
    progress_start(&st, 0, 1000, 2000, progress_kind_detail, 1);
    // Moves the start 60 seconds back instead of waiting, so 60000 bytes come out at 1000 per
    // second.
    st.start_time = time(nullptr) - 60;
    progress_data d;
    st.binary_prefix = 1;
    calc_progress(&st, 60000, 1000, 0, &d);  // 1000 bytes per second
    EXPECT_EQ(d.bytes_per_sec, 1000u);
    EXPECT_STREQ(d.rate_unit, "KiB");
    // The rate is per minute: 1000 * 60 / 1024 is 58.59 KiB, and without binary prefixes 1000 * 60
    // / 1000 is 60.0 KB. The total percent is 1000 of 2000.
    EXPECT_NEAR(d.rate, 58.59, 0.01);
    EXPECT_NEAR(d.total_percent, 50.0, 0.01);
    st.binary_prefix = 0;
    calc_progress(&st, 60000, 1000, 0, &d);
    EXPECT_STREQ(d.rate_unit, "KB");
    EXPECT_NEAR(d.rate, 60.0, 0.01);
    EXPECT_NEAR(d.percent, 99.99, 0.01);  // capped until done

    // 90000 seconds are 25 hours, too long for the clock form, so the text switches to whole
    // hours. The third number is now 1 for done, which lifts the cap on the percent and clears the
    // remaining time.
    st.start_time = time(nullptr) - 90000;
    calc_progress(&st, 1, 1, 1, &d);
    EXPECT_STREQ(d.elapsed, " >  25 hrs");
    EXPECT_EQ(d.percent, 100.0f);
    EXPECT_STREQ(d.remaining, "00:00:00");
    // Exactly 24 hours still uses the clock form, which wraps to zero; the hours text starts only
    // beyond that.
    st.start_time = time(nullptr) - 86400;
    calc_progress(&st, 1, 1, 1, &d);
    EXPECT_STREQ(d.elapsed, "00:00:00");

    // Start and stop are equal, so there is no length to divide by. The unit must be 0 and the
    // percent a plain number.
    progress_start(&st, 0, 0, 0, progress_kind_bitmap, 512);  // empty pass
    EXPECT_EQ(st.unit, 0.0f);
    calc_progress(&st, 0, 0, 0, &d);
    EXPECT_EQ(d.percent, 1.0f);
}

TEST(Bitmap, ScansCountsAndRanges) {
    const uint64_t total = 200;
    uint64_t *bm = block_bitmap_alloc(total);
    ASSERT_NE(bm, nullptr);
    // With no match the search returns the bound itself, which is never a valid block number.
    EXPECT_EQ(bitmap_next(bm, 0, total, true), total);
    // The range fills the end of word 0, all of word 1 and the first two bits of word 2. With
    // block 199 that makes 71 set bits.
    bitmap_set_range(bm, 60, 70, total);  // 60..129, across words
    qv_set_bit(199, bm, total);
    EXPECT_EQ(bitmap_count_set(bm, total), 71u);
    EXPECT_EQ(bitmap_next(bm, 0, total, true), 60u);
    EXPECT_EQ(bitmap_next(bm, 60, total, false), 130u);
    EXPECT_EQ(bitmap_next(bm, 130, total, true), 199u);
    EXPECT_EQ(bitmap_next(bm, 199, total, false), total);
    EXPECT_EQ(qv_test_bit(129, bm, total), 1);
    qv_clear_bit(129, bm, total);
    EXPECT_EQ(qv_test_bit(129, bm, total), 0);
    // Word 3 starts at block 192, so its bits from 8 up stand for blocks 200 and beyond. The count
    // stays at 70, which is 71 less the cleared block 129.
    bm[3] |= ~uint64_t(0) << 8;  // bits beyond the bound do not count
    EXPECT_EQ(bitmap_count_set(bm, total), 70u);
    EXPECT_EQ(qv_test_bit(5, nullptr, 0), -1);
    free(bm);
    // Rounding this count up to whole 64-bit words would wrap past zero, so the allocation must
    // fail and not return a tiny bitmap.
    EXPECT_EQ(block_bitmap_alloc(UINT64_MAX - 10), nullptr);
}

TEST(BitmapDeathTest, IndexBeyondTheBoundEndsTheProgram) {
    uint64_t *bm = block_bitmap_alloc(10);
    // Block 9 is the last valid one of 10, so setting it must not end the program.
    qv_set_bit(9, bm, 10);
    EXPECT_EXIT(qv_set_bit(10, bm, 10), testing::ExitedWithCode(1), "");
    EXPECT_EXIT(
        {
            qv_clear_bit(11, bm, 10);
        },
        testing::ExitedWithCode(1), "");
    // A range reports the first block at or past the bound, as setting the
    // blocks one by one would (the message goes to standard output).
    struct range_case {
        uint64_t first, count;
        const char *message;
    };
    // Blocks 5 to 14 cross the bound at 10, blocks 12 to 14 begin past it and report 12, and
    // blocks 0 to 10 overrun by just one. The backslashes make the parentheses literal in the
    // pattern.
    for (const range_case &c : {range_case{5, 10, "set block 10 out of boundary\\(10\\)"},
                                range_case{12, 3, "set block 12 out of boundary\\(10\\)"},
                                range_case{0, 11, "set block 10 out of boundary\\(10\\)"}}) {
        SCOPED_TRACE(c.message);
        // A death test matches standard error only, so the child first points standard output
        // there.
        EXPECT_EXIT(
            {
                dup2(2, 1);
                bitmap_set_range(bm, c.first, c.count, 10);
            },
            testing::ExitedWithCode(1), c.message);
    }
    free(bm);
}

TEST(DeviceIo, TransfersOfTwoGibibytesAndMoreAreWhole) {
    // -z allows buffers up to 4 GiB; a count past 2^31 must not come back as
    // a negative or cut result. Untouched anonymous memory reads as zeros
    // without being allocated, and /dev/null takes any count.
    const uint64_t count = (uint64_t(1) << 31) + 8192;
    // Read access is enough, as the buffer is only a source for writes. MAP_NORESERVE avoids
    // setting swap aside for more than 2 GiB.
    void *buf = mmap(nullptr, count, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(buf, MAP_FAILED);
    int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    tool_options o{};
    // Linux moves at most 2147479552 bytes in one write, 12288 fewer than count, so a whole result
    // takes more than one call.
    EXPECT_EQ(io_all(&fd, static_cast<char *>(buf), count, 1, &o), int64_t(count));
    EXPECT_EQ(pwrite_all(fd, static_cast<const char *>(buf), count, 0), int64_t(count));
    // Here the expected result is the larger size, 512 bytes more than the data in the buffer.
    EXPECT_EQ(write_or_seek(&fd, static_cast<const char *>(buf), count, count + 512, &o), int64_t(count + 512));
    close(fd);
    munmap(buf, count);
}

TEST(BlockFiles, UnopenableFileFailsLikeItsWrites) {
    tool_options o{};
    o.debug = 1;
    const char data[16] = {};
    testing::internal::CaptureStderr();
    // Offset 4096 is 1000 in hexadecimal, which is where the zero-padded file name in the expected
    // message comes from.
    int64_t r = write_block_file("/nonexistent-block-dir", data, sizeof data, 4096, &o);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, -1);
    // The reason the file cannot be created is the reason of the failure
    // (on a full disk: ENOSPC), with its text.
    EXPECT_NE(err.find("/nonexistent-block-dir/00000000000000000000000000001000 error(2): No such file or directory\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("write_block_file: errno = 2(No such file or directory)\n"), std::string::npos) << err;
    // The reason must still be in errno after the messages were written, so a caller can act on
    // it.
    EXPECT_EQ(errno, ENOENT);
}

TEST(Roads, ModeComesFromTheFirstFlagAndDecidesTheRest) {
    struct mode_case {
        int clone, restore, dev_to_dev, domain, dd, chkimg, info;
        run_mode mode;
        const char *action;
    } cases[] = {
        {1, 1, 1, 1, 1, 0, 0, run_clone, "clone"},       {0, 1, 1, 0, 0, 0, 0, run_restore, "restore"},
        {0, 1, 0, 0, 0, 1, 0, run_check, "chkimg"},      {0, 0, 1, 1, 0, 0, 0, run_dev_to_dev, "dev-to-dev"},
        {0, 0, 0, 1, 1, 0, 0, run_domain, "domain"},     {0, 0, 0, 0, 1, 0, 0, run_dd, "dd"},
        {0, 0, 0, 0, 0, 0, 1, run_info, "unknown"},      {0, 0, 0, 0, 0, 0, 0, run_none, "unknown"},
    };
    // Several flags may be set at once, and the cases fix which one wins: clone over all the copy
    // modes, restore over dev-to-dev, dev-to-dev over domain, and domain over dd. Restore together
    // with chkimg becomes the check mode.
    for (const mode_case &c : cases) {
        tool_options o{};
        o.clone = c.clone, o.restore = c.restore, o.dev_to_dev = c.dev_to_dev, o.domain = c.domain, o.dd = c.dd;
        o.chkimg = c.chkimg, o.info = c.info;
        EXPECT_EQ(run_mode_of(o), c.mode) << c.action;
        EXPECT_STREQ(road_of(c.mode).action, c.action);
    }
    // The checker opens no target and reports on standard output; dd has
    // no finish line of its own; only copies of data have a road.
    EXPECT_EQ(road_of(run_check).target, target_nothing);
    EXPECT_TRUE(road_of(run_check).success_on_stdout);
    EXPECT_STREQ(road_of(run_check).success, "Checked successfully.\n");
    EXPECT_EQ(road_of(run_dd).finish, nullptr);
    EXPECT_EQ(road_of(run_info).run, nullptr);
    EXPECT_EQ(road_of(run_clone).run, &clone_data_stream);
}

TEST(ImageFormat, Version1HeaderReadsBack) {
    unsigned char h[image_v1_head_bytes];
    // Filled with a nonzero byte first, so a place that image_header_v1_init leaves unwritten
    // shows up in the zero checks below.
    memset(h, 0xA5, sizeof h);
    image_header_v1_init(h, "raw");
    // 19 bytes take in the zero after the name, which ends the file system text at byte 18.
    EXPECT_EQ(memcmp(h, "quorvalin-imageraw\0", 19), 0);
    EXPECT_EQ(memcmp(h + 30, "0001", 4), 0);
    for (int i : {18, 29, 34, 35, 36, 63, 64, image_v1_head_bytes - 1}) EXPECT_EQ(h[i], 0) << i;
    // The numbers are stored little-endian, 4 bytes for the block size and 8 for the others.
    put_le(h + v1::block_size, 1024, 4);
    put_le(h + v1::device_size, 10 * 1024 + 3000, 8);  // more than the blocks: lowered to them
    put_le(h + v1::totalblock, 10, 8);
    put_le(h + v1::usedblocks, 4, 8);
    char path[] = "/tmp/qv-v1-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    ASSERT_EQ(write(fd, h, sizeof h), ssize_t(sizeof h));
    lseek(fd, 0, SEEK_SET);
    tool_options o{};
    image_head head;
    fs_info facts{};
    image_settings s{};
    read_image_header(&fd, &o, &head, &facts, &s);
    close(fd);
    EXPECT_STREQ(facts.fs, "raw");
    EXPECT_EQ(facts.block_size, 1024u);
    EXPECT_EQ(facts.totalblock, 10u);
    EXPECT_EQ(facts.usedblocks, 4u);
    EXPECT_EQ(facts.device_size, 10u * 1024);
    // The settings began as zeros and the test put none of them into the header, so the reader
    // must supply them for version 1: a checksum after each block and one byte per block in the
    // bitmap.
    EXPECT_EQ(s.image_version, 1);
    EXPECT_EQ(s.checksum_mode, checksum_crc32_0001);
    EXPECT_EQ(s.blocks_per_checksum, 1u);
    EXPECT_EQ(s.bitmap_mode, bitmap_byte);
}

}  // namespace
