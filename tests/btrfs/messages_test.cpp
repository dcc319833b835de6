// Library messages, fatal and warning checks, configuration, string helpers,
// the random generator, the yes/no prompt and the profile check.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/device-utils.h"
#include "base/messages.h"
#include "base/string-utils.h"
#include "base/utils.h"
#include "kernel-shared/ctree.h"
#include "kernel-shared/messages.h"
#include "kernel-shared/raid-profiles.h"

// Takes a plain function pointer, so only lambdas without captures fit and their values must be
// written inside them. GoogleTest allows one stderr capture at a time, so fn must not start its
// own.
static std::string stderr_of(void (*fn)()) {
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

TEST(BtrfsMessages, PrefixedLinesAndErrorCodes) {
    EXPECT_EQ(stderr_of([] { msg_error("bad %d", 7); }), "ERROR: bad 7\n");
    EXPECT_EQ(stderr_of([] { msg_warning("careful"); }), "WARNING: careful\n");
    // The raw print adds neither prefix nor newline, while the error and warning calls add both.
    // With a null filesystem, msg_fs adds only the newline.
    EXPECT_EQ(stderr_of([] { msg_print("raw %s", "text"); }), "raw text");
    EXPECT_EQ(stderr_of([] { msg_fs(nullptr, "corrupt leaf: root=%d", 2); }), "corrupt leaf: root=2\n");
    // A null format leaves just the text of the code, and a given one is appended after a colon.
    EXPECT_EQ(stderr_of([] { msg_error_code(error_no_memory, nullptr); }), "ERROR: not enough memory\n");
    EXPECT_EQ(stderr_of([] { msg_error_code(error_write, "zeroing range from %llu", 5ULL); }),
              "ERROR: write() failed: zeroing range from 5\n");
    EXPECT_EQ(stderr_of([] {
                  // %m prints the text of the current errno, so errno is set directly before the
                  // call, inside the captured function.
                  errno = ENOENT;
                  msg_error("cannot open '%s': %m", "x");
              }),
              "ERROR: cannot open 'x': No such file or directory\n");
    EXPECT_NE(stderr_of([] { msg_internal_error("broken"); }).find("INTERNAL ERROR: broken\n"), std::string::npos);
}

// Verbosity -1 means unset and lets level 1 through but not level 2. From 0 up, a level of 1 or
// more prints when verbosity reaches it. Level 0 is refused both at 5 and at -1.
TEST(BtrfsMessages, VerbosityGate) {
    struct row {
        int verbosity, level;
        bool printed;
    } rows[] = {{-1, 1, true}, {-1, 2, false}, {0, 1, false}, {1, 1, true}, {1, 2, false},
                {2, 2, true},  {3, 2, true},   {5, 0, false}, {-1, 0, false}};
    for (const row &r : rows) {
        lib_config.verbosity = r.verbosity;
        EXPECT_EQ(msg_verbose_allowed(r.level), r.printed) << r.verbosity << "/" << r.level;
    }
    lib_config_init();
    EXPECT_EQ(lib_config.verbosity, -1);
    lib_be_verbose();
    lib_be_verbose();
    // Two steps from -1 end at 2, where plain counting would give 1, so the unset state is not
    // simply incremented.
    EXPECT_EQ(lib_config.verbosity, 2);
    lib_be_quiet();
    EXPECT_EQ(lib_config.verbosity, 0);
    lib_config.verbosity = 0;
}

TEST(BtrfsMessages, GlobalParameters) {
    lib_config_init();
    char text[] = "zone-size=64M";
    testing::internal::CaptureStdout();
    ASSERT_EQ(lib_param_parse(text), 0);
    char flag[] = "fast";
    ASSERT_EQ(lib_param_parse(flag), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Global param: zone-size=64M\nGlobal param: fast\n");
    EXPECT_STREQ(text, "zone-size=64M") << "the caller's text is restored";
    EXPECT_STREQ(lib_param_get("zone-size"), "64M");
    // A parameter given without a value reads as null, just like an unknown name, so this call
    // cannot tell the two apart.
    EXPECT_EQ(lib_param_get("fast"), nullptr);
    // "zone" is a prefix of a stored name and must not match it.
    EXPECT_EQ(lib_param_get("zone"), nullptr);
    lib_param_add("zone-size", "128M");
    EXPECT_STREQ(global_param_value("zone-size"), "128M") << "the newer entry hides the older";
    EXPECT_FALSE(lib_is_dry_run());
    lib_set_dry_run();
    EXPECT_TRUE(lib_is_dry_run());
    // The configuration is global to the test program, so a dry run left on would reach the tests
    // that follow.
    lib_config.dry_run = 0;
    lib_config.verbosity = 0;
}

TEST(BtrfsMessages, ErrorTextsWarningsAndPanicReport) {
    struct {
        int err;
        const char *text;
    } rows[] = {{-2, "No such entry"},    {-5, "IO failure"},       {-12, "Out of memory"},
                {-17, "Object already exists"}, {-28, "No space left"}, {-30, "Readonly filesystem"},
                {-95, "Operation not supported"}, {-117, "Filesystem corrupted"}, {-122, "Quota exceeded"},
                {-1, "unknown"},           {0, "unknown"}};
    // Codes outside the table, and 0, share the text "unknown".
    for (const auto &r : rows) EXPECT_STREQ(btrfs_error_text(r.err), r.text);
    // I/O errors, lack of memory and a read-only filesystem ask for no backtrace, while corruption
    // does.
    EXPECT_FALSE(abort_wants_backtrace(-5));
    EXPECT_FALSE(abort_wants_backtrace(-12));
    EXPECT_FALSE(abort_wants_backtrace(-30));
    EXPECT_TRUE(abort_wants_backtrace(-117));
    std::string w = stderr_of([] { lib_warn_on_fail("data_len < 0", src_ctree, "leaf_space_used", 42); });
    // Only the first line is compared, so more output may follow it. If there is no newline, npos
    // + 1 wraps to 0 and the empty string fails the comparison.
    EXPECT_EQ(w.substr(0, w.find('\n') + 1),
              "btrfs/kernel-shared/ctree.c:42: leaf_space_used: Warning: assertion `data_len < 0` failed, value 1\n");
    std::string p = stderr_of([] {
        std::string longer(3000, 'x');
        btrfs_panic_report(nullptr, "fn", 9, -17, "%s", longer.c_str());
    });
    // The 3000-character message is cut to 1023 characters, but the error code and its text after
    // it stay complete.
    EXPECT_EQ(p, "panic in fn:9: " + std::string(1023, 'x') + " (error=-17 Object already exists)\n");
    EXPECT_EQ(stderr_of([] { btrfs_report_forced_readonly(nullptr); }), "forced readonly\n");
}

TEST(BtrfsMessagesDeathTest, FatalChecksAbortAfterTheirLine) {
    // In this style the death test runs the test program again for the child instead of going on
    // in a plain fork, which matters when threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The expected text is a regular expression that may match anywhere in the child's stderr. The
    // printed value is the condition: a BUG_ON fires on 1, an assertion on 0.
    EXPECT_DEATH(lib_bug_on_fail("eb->refs < 0", src_extent_io, "free_extent_buffer_internal", 187, 1),
                 "btrfs/kernel-shared/extent_io.c:187: free_extent_buffer_internal: BUG_ON `eb->refs < 0` "
                 "triggered, value 1");
    EXPECT_DEATH(lib_assert_fail("iosize == count", src_device_utils, "btrfs_direct_pwrite", 619, 0),
                 "btrfs/common/device-utils:619: btrfs_direct_pwrite: Assertion `iosize == count` failed, value 0");
}

TEST(BtrfsStrings, BoundedCopyAndEscapedPrint) {
    char buf[8];
    memset(buf, 'z', sizeof buf);
    // The size counts the terminator, so 8 bytes hold seven characters.
    strncpy_terminated(buf, "abcdefghij", sizeof buf);
    EXPECT_STREQ(buf, "abcdefg");
    strncpy_terminated(buf, "ab", sizeof buf);
    EXPECT_EQ(memcmp(buf, "ab\0\0\0\0\0\0", 8), 0) << "the rest is zero filled";
    // With size 0 not even a terminator is written, so the 'a' of the copy before survives.
    strncpy_terminated(buf, "qq", 0);
    EXPECT_EQ(buf[0], 'a');
    struct {
        std::string in, out;
    } rows[] = {{std::string("a b\n"), "a\\ b\\n"},
                {std::string("\xff", 1), "\\377"},
                {std::string("\a\b\t\v\f\r\x1b\\", 8), "\\a\\b\\t\\v\\f\\r\\e\\\\"},
                {std::string("\x01", 1), "\\001"},
                {std::string(""), ""}};
    for (const auto &r : rows) {
        testing::internal::CaptureStdout();
        int n = print_escaped(r.in.data(), r.in.size());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), r.out);
        // The return value counts printed characters, not input bytes: the single byte 0xFF
        // returns 4.
        EXPECT_EQ(n, int(r.out.size()));
    }
}

TEST(BtrfsHelpers, SeededDrawsRepeat) {
    rand_seed_set(12345);
    int32_t a[4];
    for (auto &v : a) v = rand_draw();
    uint64_t w = rand_draw_u64();
    // The repeat has to draw in the same order, four 32-bit values and then the 64-bit one,
    // because all of them advance the same seeded sequence.
    rand_seed_set(12345);
    for (auto v : a) EXPECT_EQ(rand_draw(), v);
    EXPECT_EQ(rand_draw_u64(), w);
    for (int i = 0; i < 100; i++) EXPECT_LT(rand_draw_below(7), 7u);
}

TEST(BtrfsHelpers, YesNoAnswersAndEnvironmentFlags) {
    struct {
        const char *input;
        // Leading blanks are skipped and only the first word counts, in either case. "yess" is not
        // cut down to "yes", and an empty line or end of input means no.
        bool yes;
    } rows[] = {{"y\n", true}, {"Y\n", true}, {"YES\n", true}, {"  yes please\n", true}, {"yess\n", false},
                {"\n", false}, {"", false}, {"no\n", false}};
    FILE *saved = stdin;
    for (const auto &r : rows) {
        FILE *in = fmemopen(const_cast<char *>(r.input), strlen(r.input) + 1, "r");
        // An empty string would still give a stream holding its terminator byte, and /dev/null
        // gives a real end of file.
        if (!*r.input) in = fopen("/dev/null", "r");
        stdin = in;
        testing::internal::CaptureStdout();
        bool ans = ask_yes_no("go on?");
        std::string out = testing::internal::GetCapturedStdout();
        // stdin is put back before the stream is closed and before any check, so later code never
        // reads from a closed stream.
        stdin = saved;
        fclose(in);
        EXPECT_EQ(ans, r.yes) << "'" << r.input << "'";
        EXPECT_EQ(out, "go on? [y/N]: ");
    }
    struct {
        const char *value;
        // Unset, empty, "0" and "no" count as off, but an upper-case "N" counts as on.
        bool set;
    } env_rows[] = {{nullptr, false}, {"", false}, {"0", false}, {"no", false}, {"N", true}, {"1", true}, {"yes", true}};
    for (const auto &r : env_rows) {
        if (r.value)
            setenv("QV_BTRFS_FLAG_TEST", r.value, 1);
        else
            unsetenv("QV_BTRFS_FLAG_TEST");
        EXPECT_EQ(env_flag_is_set("QV_BTRFS_FLAG_TEST"), r.set) << (r.value ? r.value : "(unset)");
    }
    unsetenv("QV_BTRFS_FLAG_TEST");
}

TEST(BtrfsHelpers, ProfilesAgainstDeviceCount) {
    struct row {
        uint64_t meta, data, devs;
        // 1 refuses the profile because there are too few devices, while 0 accepts it, possibly
        // with a warning. RAID6 on two devices is refused and on three only warned about. An empty
        // message means that nothing at all may be printed.
        int expect;
        const char *message;  // a fragment of the output, or ""
    } rows[] = {
        {btrfs_block_group_raid1, 0, 1, 1, "unable to create FS with metadata profile RAID1 (have 1 devices but 2"},
        {0, btrfs_block_group_raid6, 2, 1, "unable to create FS with data profile RAID6 (have 2 devices but 3"},
        {btrfs_block_group_dup, 0, 2, 0, "DUP is not recommended on filesystem with multiple devices"},
        {btrfs_block_group_raid6, btrfs_block_group_raid6, 3, 0, "RAID6 is not recommended on filesystem with 3"},
        {btrfs_block_group_raid5, 0, 2, 0, "RAID5 is not recommended on filesystem with 2 devices only"},
        {0, btrfs_block_group_dup, 1, 0, "DUP may not actually lead to 2 copies"},
        {btrfs_block_group_raid1c4, btrfs_block_group_raid10, 4, 0, ""},
    };
    for (const row &r : rows) {
        testing::internal::CaptureStderr();
        int ret = check_profiles_for_devices(r.meta, r.data, r.devs, false, true);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ret, r.expect) << r.message;
        if (*r.message)
            EXPECT_NE(err.find(r.message), std::string::npos) << err;
        else
            EXPECT_EQ(err, "");
    }
}
