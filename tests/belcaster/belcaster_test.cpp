// End-to-end tests of belcaster on NTFS volumes made by mkntfs: the report,
// every rewrite of the geometry fields in the boot sector and its backup
// (checked afterwards by ntfsfix), the 512-byte to 4K conversion on loop
// devices, and, through a copy of the program linked with a stand-in for the
// kernel's answers, the branches where the device knows its geometry.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Each run the tests check must print this line first on stdout, even when the command line is
// refused, so the expected outputs below all begin with it.
const std::string banner = "belcaster version 1.1-4k\n";
// Expected on stderr after the message of a refused command line. The comparison is byte for byte,
// so a change to the program's help text has to be made here too.
const std::string usage =
    "adjust filesystem geometry for a NTFS partition\n"
    "Usage: belcaster [-h # -t #] [-s start] [-b] [-w] [-f] [-p] device\n"
    "where device points to an NTFS partition\n"
    "\n"
    "Options:\n"
    "-w:\t\tWrite new start sector to the partition.\n"
    "-h # -t #:\tSpecify number of heads and number of sectors per track\n"
    "\t\tIf omitted, determined via ioctl.\n"
    "-s start:\tNew start sector to write.\n"
    "\t\tIf omitted, determined via ioctl.\n"
    "-b:\t\tProceed even if the specified device is not a\n"
    "\t\tpartition (e.g. a regular file)\n"
    "-f:\t\tForce the operation to occur even if device does not look\n"
    "\t\tlike a valid NTFS partition or values are equal.\n"
    "-p:\t\tPrint debug information (values read, values requested etc.)\n"
    "--convert-from-512-to-4k:\n"
    "\t\tEXPERIMENTAL! Convert NTFS from 512-byte to 4K-native sectors.\n"
    "\t\tThis rewrites critical BPB values. Use only when migrating a\n"
    "\t\t512-byte sector filesystem to a 4Kn disk. USE AT YOUR OWN RISK.\n"
    "\n"
    "This utility displays the current starting sector as defined by the\n"
    "the filesystem.  No change will actually be made without the -w\n"
    "option.\n"
    "\n"
    "Exit status:\n"
    "* 0 - success (values are correct, or changed successfully)\n"
    "* 1 - a change is needed, but -w was not specified\n"
    "* 2 - an error occured\n";

// This is the ENOTTY text, which a regular file gives because it answers no geometry ioctl. The
// two messages below are built from it during static initialisation, which follows definition
// order within a file, so it must stay above them.
const std::string no_ioctl = "ioctl: Inappropriate ioctl for device\n";
const std::string no_geometry =
    "Failed to read disk geometry.  Perhaps this is not a partition?\n"
    "Verify that you are using the correct device or use the -b option.\n"
    "The exact error was:\n" + no_ioctl;
// Expected with -b when -w is given without -s: -b lifts the need for a kernel geometry, but a
// write still needs a start sector from somewhere.
const std::string no_geometry_no_start =
    "Failed to read disk geometry, and -s option was not specified.\n"
    "No update can be made without this information.\n"
    "The exact error was:\n" + no_ioctl;
// Goes to stderr when the kernel reports start 0 and -f is absent. Without -w it is only a warning
// and the run still ends with 0 or 1; with -w the run stops with status 2.
const std::string whole_disk =
    "This looks like an entire disk (start=0) instead of a single partition.\n"
    "It will not be modified without the -f (force) option.\n";
const std::string needs_w = "Changes will be written to disk only with -w flag\n";
const std::string unchanged = "No changes neccessary.\n";
const std::string written =
    "Main boot sector written successfully.\nBackup boot sector written successfully.\ndone!\n";

// A volume of 8 MiB whose boot sector says 63 sectors per track, 16 heads,
// hidden sectors 2048, so every rewrite below is visible.
const std::string volume_options = "-p 2048 -H 16 -S 63";

// What one run left behind. The status is the exit code, or -1 when the program was ended by a
// signal, which no expected status equals.
struct run_result {
    int status = -1;
    std::string out;
    std::string err;
};

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string rather
// than an error.
std::string read_file(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces any earlier content. The stream's destructor flushes and closes the file, so the bytes
// are there for the next process once this returns.
void write_file(const fs::path &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Runs a shell command; returns its exit status, its output in *output.
int shell(const std::string &command, std::string *output = nullptr)
{
    // The redirection is appended to the end of the text, so in a chain joined with && it covers
    // only the last command's stderr.
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return -1;
    std::string text;
    char buffer[4096];
    size_t n;
    // The pipe is drained to end of file before pclose. Closing it while the command still writes
    // could end the command with SIGPIPE and change the status being measured.
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        text.append(buffer, n);
    int status = pclose(pipe);
    if (output)
        *output = text;
    // A command that the shell cannot find comes back as 127, and a shell ended by a signal as -1,
    // so both count as failures for callers that compare with 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Builds the value from the highest byte down, so the host's byte order does not matter: 00 08 00
// 00 with width 4 gives 0x0800, or 2048. The width may be at most 8, and offset + width must stay
// inside the string.
uint64_t little_endian(const std::string &bytes, size_t offset, int width)
{
    uint64_t value = 0;
    // The cast to uint8_t matters where char is signed: a byte such as 0xff would otherwise be
    // sign-extended and set all the higher bits of the value.
    for (int i = width - 1; i >= 0; i--)
        value = value << 8 | uint8_t(bytes[offset + i]);
    return value;
}

// (sectors per track, heads, hidden sectors) of a 512-byte sector.
using geometry = std::tuple<unsigned, unsigned, uint64_t>;

// Sectors per track comes first, as it does on disk, whereas the -p report prints heads first. The
// same volume is therefore {63, 16, 2048} here and "16 63 2048" in the expected text.
geometry geometry_of(const std::string &sector)
{
    return {unsigned(little_endian(sector, 24, 2)), unsigned(little_endian(sector, 26, 2)),
            little_endian(sector, 28, 4)};
}

// (bytes per sector, sectors-per-cluster byte, total sectors).
using sector_layout = std::tuple<unsigned, unsigned, uint64_t>;

// The cluster byte is returned raw, as an unsigned number from 0 to 255. The total is a 64-bit
// field at offset 40; an 8 MiB volume has 16384 sectors of 512 bytes and stores 16383, leaving out
// the last one, which holds the backup.
sector_layout layout_of(const std::string &sector)
{
    return {unsigned(little_endian(sector, 11, 2)), unsigned(uint8_t(sector[13])), little_endian(sector, 40, 8)};
}

std::string first_sector(const std::string &image) { return image.substr(0, 512); }
// The image must hold at least 512 bytes. With fewer the subtraction wraps around and substr
// throws.
std::string last_sector(const std::string &image) { return image.substr(image.size() - 512); }

// A loop device over a file, detached when the test leaves its scope.
struct loop_device {
    std::string path;
    // losetup picks a free device and prints its name, whose first line becomes the path. On
    // failure the path stays empty, so the caller must check it before use; sector_bytes is the
    // logical sector size the device will report.
    loop_device(const fs::path &file, int sector_bytes)
    {
        std::string out;
        if (shell("losetup -f --show -b " + std::to_string(sector_bytes) + " " + file.string(), &out) == 0)
            path = out.substr(0, out.find('\n'));
    }
    // An empty path means nothing was attached, so there is nothing to detach.
    ~loop_device()
    {
        if (!path.empty())
            shell("losetup -d " + path);
    }
    // A copy would hold the same path and detach the device a second time, possibly after another
    // process had been given that name.
    loop_device(const loop_device &) = delete;
    loop_device &operator=(const loop_device &) = delete;
};

// Gives each test its own directory and the helpers to make volumes in it, run the program there
// and inspect the result. The aliases further down reuse this one class under several suite names.
class belcaster_case : public ::testing::Test {
protected:
    fs::path dir;

    void SetUp() override
    {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The suite name is part of the path, so equally named tests in different suites would not
        // collide. An example is belcaster_convert.conversion_to_4k_on_loop_devices.
        dir = fs::path(BELCASTER_WORK_DIR) / (std::string(info->test_suite_name()) + "." + info->name());
        // Clears what an interrupted earlier run may have left, since TearDown does not run when
        // the test process is killed.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Runs belcaster (or its stand-in twin) in the work directory with
    // extra environment entries; argv[0] is "belcaster" for the usage text.
    run_result run(const std::vector<std::string> &args, const std::vector<std::string> &environment = {},
                   const char *program = BELCASTER_PROGRAM)
    {
        // Both files are reused and truncated by each run, so a run_result carries their contents
        // rather than their paths.
        fs::path out_path = dir / "stdout.txt", err_path = dir / "stderr.txt";
        pid_t child = fork();
        if (child == 0) {
            // The child leaves by _exit on failure, so the copied test process neither flushes
            // inherited stdio buffers nor runs exit handlers. Codes 126 and 127 mean the program
            // was never started and differ from the 0, 1 and 2 the tests expect.
            if (chdir(dir.c_str()) != 0)
                _exit(126);
            // The files are opened after the chdir, so BELCASTER_WORK_DIR has to be an absolute
            // path; a relative one would now be resolved from inside the work directory.
            int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(err, 2);
            // putenv keeps the pointer instead of copying the text. That is fine here because the
            // strings in environment outlive the loop and last until execv builds the new process
            // image.
            for (const auto &entry : environment)
                putenv(const_cast<char *>(entry.c_str()));
            std::vector<char *> argv{const_cast<char *>("belcaster")};
            for (const auto &arg : args)
                argv.push_back(const_cast<char *>(arg.c_str()));
            // execv finds the end of the argument list by this null pointer.
            argv.push_back(nullptr);
            execv(program, argv.data());
            _exit(127);
        }
        int status = 0;
        // Waiting comes before reading the two files, so their contents are complete when they are
        // compared.
        waitpid(child, &status, 0);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out_path), read_file(err_path)};
    }

    // Runs the twin program and hands it the kernel's answer through one environment variable, as
    // "heads sectors cylinders start". Everything else is the same as in run, so the same expected
    // texts apply.
    run_result run_stand_in(const std::vector<std::string> &args, const std::string &kernel_geometry)
    {
        return run(args, {"QV_STAND_IN_GEOMETRY=" + kernel_geometry}, BELCASTER_STAND_IN);
    }

    // Creates a zero-filled file of the given number of MiB and formats it; -F makes mkntfs accept
    // a regular file and -Q skips the slow full format. The path is put into a shell command
    // unquoted, so names must be free of spaces and shell characters. A failure is recorded but
    // does not stop the test.
    fs::path make_volume(const std::string &name, int megabytes, const std::string &options)
    {
        fs::path path = dir / name;
        std::string out;
        int status = shell("truncate -s " + std::to_string(megabytes) + "M " + path.string() +
                               " && mkntfs -F -Q -q " + options + " " + path.string(),
                           &out);
        EXPECT_EQ(status, 0) << out;
        return path;
    }

    // With -n ntfsfix only examines the volume and writes nothing, so the image can still be
    // compared afterwards. Its output is shown when the check fails.
    void expect_ntfsfix_passes(const fs::path &path)
    {
        std::string out;
        EXPECT_EQ(shell("ntfsfix -n " + path.string(), &out), 0) << out;
    }
};

// The image expected after a rewrite: the main sector with the new geometry,
// copied whole over the last 512 bytes, everything else as before.
std::string rewritten(std::string image, geometry target)
{
    auto [sectors, heads, hidden] = target;
    // Packs the three adjacent fields into one 64-bit number: sectors in bits 0-15, heads in
    // 16-31, hidden sectors from 32 up. For {63, 255, 63} this is 0x0000003f00ff003f, which the
    // loop stores at offset 24 as 3f 00 ff 00 3f 00 00 00.
    uint64_t value = sectors | uint64_t(heads) << 16 | hidden << 32;
    for (int i = 0; i < 8; i++)
        image[24 + i] = char(value >> (8 * i));
    // This has to follow the loop so that the backup receives the new geometry. It also discards
    // any byte in which the old backup differed from the main sector.
    image.replace(image.size() - 512, 512, image.substr(0, 512));
    return image;
}

using belcaster_options = belcaster_case;
using belcaster_report = belcaster_case;
using belcaster_rewrite = belcaster_case;
using belcaster_kernel_geometry = belcaster_case;
using belcaster_convert = belcaster_case;

// No v.img is created here, so the refusal has to come from parsing: an attempt to open the device
// would add an error to stderr and fail the comparison.
TEST_F(belcaster_options, refused_command_lines_print_message_and_usage)
{
    struct row {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    // The rows fix the grammar: options may follow the device, letters cannot be joined as in -wf,
    // the long option is matched with its exact case, and numbers are decimal. The limits are the
    // field widths: 65536 is the first value too large for 16 bits and 4294967296 the first too
    // large for 32. Having no arguments at all is the one case with status 2.
    const std::vector<row> rows = {
        {{}, 2, ""},
        {{"-x", "v.img"}, 1, "Unknown option '-x'\n"},
        {{"-wf", "v.img"}, 1, "Unknown option '-wf'\n"},
        {{"-", "v.img"}, 1, "Unknown option '-'\n"},
        {{"--convert-from-512-to-4K", "v.img"}, 1, "Unknown option '--convert-from-512-to-4K'\n"},
        {{"--w", "v.img"}, 1, "Unknown option '--w'\n"},
        {{"v.img", "-h"}, 1, "ERROR: Size must be specified for option -h\n"},
        {{"v.img", "-s"}, 1, "ERROR: Size must be specified for option -s\n"},
        {{"-t12x", "v.img"}, 1, "ERROR: Invalid size specified for option -t\n"},
        {{"-h", "0x10", "v.img"}, 1, "ERROR: Invalid size specified for option -h\n"},
        {{"-h", "65536", "-t", "63", "v.img"}, 1, "ERROR: Invalid size specified for option -h\n"},
        {{"-h255", "-t65536", "v.img"}, 1, "ERROR: Invalid size specified for option -t\n"},
        {{"-t-1", "v.img"}, 1, "ERROR: Invalid size specified for option -t\n"},
        {{"-s4294967296", "v.img"}, 1, "ERROR: Invalid size specified for option -s\n"},
        {{"-s", "99999999999999999999999", "v.img"}, 1, "ERROR: Invalid size specified for option -s\n"},
        {{"-s", "", "v.img"}, 1, "ERROR: Invalid size specified for option -s\n"},
        {{"a.img", "b.img"}, 1, "Only one device may be specified\n"},
        {{"-w", "-p"}, 1, "No device name specified\n"},
        {{"--"}, 1, "No device name specified\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.args));
        run_result result = run(r.args);
        EXPECT_EQ(result.status, r.status);
        EXPECT_EQ(result.out, banner);
        EXPECT_EQ(result.err, r.message + usage);
    }
}

TEST_F(belcaster_options, accepted_forms_reach_the_report)
{
    fs::path volume = make_volume("v.img", 8, volume_options);
    // A device name that starts with a dash can only be given after "--", which one of the rows
    // below does.
    fs::copy_file(volume, dir / "-v.img");
    const std::string header = "\t\tHeads\tSectors\tStart\nfilesystem:\t16\t63\t2048\nbackup sector\t16\t63\t2048\n";
    struct row {
        std::vector<std::string> args;
        int status;
        std::string target;
    };
    // These rows also show the defaults. With -s alone, heads and sectors are kept from the
    // filesystem, giving 16 and 63; with -h and -t but no -s the start becomes 0, because a
    // regular file has no kernel start to use. The largest accepted values are 65535 and
    // 4294967295.
    const std::vector<row> rows = {
        {{"-b", "-p", "-h255", "-t", "63", "-s", "4294967295", "v.img"}, 1, "255\t63\t4294967295"},
        {{"v.img", "-p", "-b", "-h", "65535", "-t65535", "-s0"}, 1, "65535\t65535\t0"},
        {{"-b", "-p", "-s", "+4096", "v.img"}, 1, "16\t63\t4096"},
        {{"-b", "-p", "-t", "1", "-h", "1", "v.img"}, 1, "1\t1\t0"},
        {{"-p", "-b", "--", "-v.img"}, 0, "16\t63\t2048"},
        {{"-p", "-b", "-s2048", "v.img"}, 0, "16\t63\t2048"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.args));
        run_result result = run(r.args);
        EXPECT_EQ(result.status, r.status);
        // Status 1 means the target differs and closes with the hint about -w; status 0 closes
        // with the message that nothing has to change.
        EXPECT_EQ(result.out, banner + header + "target:\t\t" + r.target + "\n" + (r.status ? needs_w : unchanged));
        EXPECT_EQ(result.err, "");
    }
}

TEST_F(belcaster_report, volume_in_a_file_is_reported_and_left_alone)
{
    fs::path volume = make_volume("v.img", 8, volume_options);
    const std::string original = read_file(volume);
    const std::string details = "\t\tHeads\tSectors\tStart\nfilesystem:\t16\t63\t2048\nbackup sector\t16\t63\t2048\n";
    struct row {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    // A regular file is refused without -b even if -s is given. A zero for -h counts as not given,
    // so -h0 -t63 fails like a lone -t. With -f equal values are treated as a change, which turns
    // the status of plain -b from 0 into 1.
    const std::vector<row> rows = {
        {{}, 2, "", no_geometry},
        {{"-w", "-s", "4096"}, 2, "", no_geometry},
        {{"-b"}, 0, unchanged, ""},
        {{"-b", "-p"}, 0, details + "target:\t\t16\t63\t2048\n" + unchanged, ""},
        {{"-b", "-w"}, 2, "", no_geometry_no_start},
        {{"-b", "-w", "-h255", "-t63"}, 2, "", no_geometry_no_start},
        {{"-b", "-s", "4096"}, 1, needs_w, ""},
        {{"-b", "-s", "2048"}, 0, unchanged, ""},
        {{"-b", "-w", "-s", "2048"}, 0, unchanged, ""},
        {{"-b", "-h255"}, 2, "", "Must specify both heads and sectors per track or none!\n"},
        {{"-b", "-t63", "-s100"}, 2, "", "Must specify both heads and sectors per track or none!\n"},
        {{"-b", "-h0", "-t63"}, 2, "", "Must specify both heads and sectors per track or none!\n"},
        {{"-b", "-p", "-h255", "-t63"}, 1, details + "target:\t\t255\t63\t0\n" + needs_w, ""},
        {{"-b", "-f"}, 1, needs_w, ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.args));
        std::vector<std::string> args = r.args;
        args.push_back("v.img");
        run_result result = run(args);
        EXPECT_EQ(result.status, r.status);
        EXPECT_EQ(result.out, banner + r.out);
        EXPECT_EQ(result.err, r.err);
        // Comparing inside EXPECT_TRUE keeps a failure short; EXPECT_EQ would try to print two
        // binary images of 8 MiB.
        EXPECT_TRUE(read_file(volume) == original);
    }
}

TEST_F(belcaster_report, devices_that_are_refused)
{
    fs::path volume = make_volume("v.img", 8, volume_options);
    make_volume("v4k.img", 8, "-s 4096");
    write_file(dir / "zeros.img", std::string(1 << 20, '\0'));
    // The boot sector is a good one, but nothing follows it, so the read of the main sector
    // succeeds and the search for the backup fails.
    write_file(dir / "one_sector.img", first_sector(read_file(volume)));
    write_file(dir / "short.img", read_file(volume).substr(0, 100));
    write_file(dir / "empty.img", "");
    const std::string not_ntfs = "This device does not appear to be a real NTFS volume.\n";
    const std::string not_512 = "Sector size is not 512. this mode is not supported!\n";
    struct row {
        std::vector<std::string> args;
        std::string err;
    };
    // The zeros.img rows show the order of the checks. Without -w the NTFS check only warns and
    // the sector size check ends the run; with -w the first one already ends it; -f silences the
    // first but not the second. The directory row needs -w because a directory can be opened for
    // reading but not for writing.
    const std::vector<row> rows = {
        {{"-b", "zeros.img"}, not_ntfs + not_512},
        {{"-b", "-w", "-s63", "zeros.img"}, not_ntfs},
        {{"-b", "-f", "zeros.img"}, not_512},
        {{"-b", "v4k.img"}, not_512},
        {{"-b", "one_sector.img"}, "Unable to determine last (backup) sector!\n"},
        {{"-b", "short.img"}, "Error reading device!\nread: unexpected end of input\n"},
        {{"-b", "empty.img"}, "Error reading device!\nread: unexpected end of input\n"},
        {{"-b", "missing.img"}, "open: No such file or directory\n"},
        {{"-b", "-w", "-s63", "."}, "open: Is a directory\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.args));
        // The missing file and the directory have no bytes to compare, so they get an empty string
        // here and are skipped after the run.
        const std::string before = fs::is_regular_file(dir / r.args.back()) ? read_file(dir / r.args.back()) : "";
        run_result result = run(r.args);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, banner);
        EXPECT_EQ(result.err, r.err);
        if (fs::is_regular_file(dir / r.args.back())) {
            EXPECT_TRUE(read_file(dir / r.args.back()) == before);
        }
    }
}

TEST_F(belcaster_rewrite, geometry_is_written_to_boot_sector_and_backup)
{
    // The volume is formatted once and copied for each row, so every row starts from the same
    // bytes and original serves as the reference for all of them.
    fs::path made = make_volume("made.img", 8, volume_options);
    const std::string original = read_file(made);
    struct row {
        std::vector<std::string> args;
        geometry target;
    };
    // Targets list sectors before heads, the reverse of the usual -h -t order: -h 255 -t 63
    // becomes {63, 255, ...}. The last two rows write values that are already there, which happens
    // only because of -f.
    const std::vector<row> rows = {
        {{"-b", "-w", "-s", "4096"}, {63, 16, 4096}},
        {{"-b", "-w", "-h", "255", "-t", "63", "-s", "63"}, {63, 255, 63}},
        {{"-w", "-b", "-h1", "-t1", "-s0"}, {1, 1, 0}},
        {{"-b", "-w", "-h65535", "-t65535", "-s4294967295"}, {65535, 65535, 4294967295u}},
        {{"-b", "-w", "-f", "-s2048"}, {63, 16, 2048}},
        {{"-b", "-w", "-f", "-s2048", "--", "v.img"}, {63, 16, 2048}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.args));
        fs::path volume = dir / "v.img";
        fs::copy_file(made, volume, fs::copy_options::overwrite_existing);
        std::vector<std::string> args = r.args;
        // The row with "--" names the device itself; appending it again would make two devices and
        // a refused command line.
        if (args.back() != "v.img")
            args.push_back("v.img");
        run_result result = run(args);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, banner + written);
        EXPECT_EQ(result.err, "");
        const std::string image = read_file(volume);
        // This check prints readable numbers on failure, while the next one compares the whole
        // image and so catches a write anywhere outside the two sectors.
        EXPECT_EQ(geometry_of(first_sector(image)), r.target);
        EXPECT_TRUE(image == rewritten(original, r.target));
        expect_ntfsfix_passes(volume);
        // Without -s the target is the filesystem's own geometry, so status 0 here also requires
        // the backup to equal the main sector.
        result = run({"-b", "v.img"});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, banner + unchanged);
    }
}

TEST_F(belcaster_rewrite, differing_backup_sector_is_replaced_by_the_main_one)
{
    fs::path made = make_volume("made.img", 8, volume_options);
    const std::string original = read_file(made);
    struct row {
        size_t backup_offset;  // byte of the backup sector changed before the run
        char value;
        std::string details;  // -p lines for filesystem, backup and target
    };
    // The byte at 0x100 lies outside the geometry, so the three printed lines agree and yet the
    // status must be 1: the sectors are compared as a whole. At 28 the low byte of 2048 (0x0800)
    // becomes 0x63, giving 0x0863, or 2147. At 26 the heads change from 16 to 2.
    const std::vector<row> rows = {
        {0x100, 0x5a, "filesystem:\t16\t63\t2048\nbackup sector\t16\t63\t2048\ntarget:\t\t16\t63\t2048\n"},
        {28, 0x63, "filesystem:\t16\t63\t2048\nbackup sector\t16\t63\t2147\ntarget:\t\t16\t63\t2048\n"},
        {26, 2, "filesystem:\t16\t63\t2048\nbackup sector\t2\t63\t2048\ntarget:\t\t16\t63\t2048\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.backup_offset);
        std::string damaged = original;
        damaged[damaged.size() - 512 + r.backup_offset] = r.value;
        fs::path volume = dir / "v.img";
        write_file(volume, damaged);
        // Confirms that ntfsfix objects to the changed backup, so its approval after the rewrite
        // means something.
        EXPECT_NE(shell("ntfsfix -n " + volume.string()), 0);

        run_result result = run({"-b", "-p", "v.img"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, banner + "\t\tHeads\tSectors\tStart\n" + r.details + needs_w);
        EXPECT_TRUE(read_file(volume) == damaged);

        // The start equals the one in the main sector and -f is absent, so the differing backup
        // alone has to trigger the write. As the main sector was never changed, copying it over
        // the backup restores the original image exactly.
        result = run({"-b", "-w", "-s2048", "v.img"});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, banner + written);
        EXPECT_TRUE(read_file(volume) == original);
        expect_ntfsfix_passes(volume);
    }
}

TEST_F(belcaster_kernel_geometry, geometry_from_the_kernel)
{
    fs::path made = make_volume("made.img", 8, volume_options);
    const std::string original = read_file(made);
    const std::string too_far = "ERROR: Partition start sector 4294967296 does not fit the 32-bit hidden sectors field.\n";
    struct row {
        std::string kernel;  // heads sectors cylinders start
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
        geometry after;  // of both sectors
    };
    // Doubles as a marker: a row whose after equals this value must leave the image byte for byte
    // as it was, and any other value must have been written to both sectors.
    const geometry as_made{63, 16, 2048};
    // Given -s alone, heads and sectors come from the filesystem and not from the kernel, hence
    // {63, 16, 8192}; given -h and -t alone, the start comes from the kernel. Start 0 blocks -w
    // even when all three values are supplied, until -f is added. A start of 4294967296 is an
    // error unless -s replaces it, while 4294967295 still fits.
    const std::vector<row> rows = {
        {"255 63 1024 2048", {"-p"}, 1,
         "\t\tHeads\tSectors\tStart\npartition:\t255\t63\t2048\nfilesystem:\t16\t63\t2048\n"
         "backup sector\t16\t63\t2048\ntarget:\t\t255\t63\t2048\n" + needs_w,
         "", as_made},
        {"255 63 1024 2048", {"-w"}, 0, written, "", {63, 255, 2048}},
        {"16 63 1024 2048", {}, 0, unchanged, "", as_made},
        {"16 63 1024 2048", {"-w", "-b"}, 0, unchanged, "", as_made},
        {"255 63 1024 0", {}, 1, needs_w, whole_disk, as_made},
        {"16 63 1024 0", {"-s2048"}, 0, unchanged, whole_disk, as_made},
        {"255 63 1024 0", {"-w"}, 2, "", whole_disk, as_made},
        {"255 63 1024 0", {"-w", "-s2048", "-h16", "-t63"}, 2, "", whole_disk, as_made},
        {"255 63 1024 0", {"-w", "-f"}, 0, written, "", {63, 255, 0}},
        {"255 63 1024 4096", {"-w", "-h", "128", "-t", "32"}, 0, written, "", {32, 128, 4096}},
        {"255 63 1024 4096", {"-w", "-s", "8192"}, 0, written, "", {63, 16, 8192}},
        {"255 63 1024 4096", {"-w", "-s", "8192", "-h2", "-t4"}, 0, written, "", {4, 2, 8192}},
        {"255 63 1024 4294967295", {"-w"}, 0, written, "", {63, 255, 4294967295u}},
        {"255 63 1024 4294967296", {}, 2, "", too_far, as_made},
        {"255 63 1024 4294967296", {"-w", "-h255", "-t63"}, 2, "", too_far, as_made},
        {"255 63 1024 4294967296", {"-w", "-s2048", "-h255", "-t63"}, 0, written, "", {63, 255, 2048}},
        {"255 63 1024 4294967296", {"-w", "-s4096"}, 0, written, "", {63, 16, 4096}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.kernel + " " + testing::PrintToString(r.args));
        fs::path volume = dir / "v.img";
        fs::copy_file(made, volume, fs::copy_options::overwrite_existing);
        std::vector<std::string> args = r.args;
        args.push_back("v.img");
        run_result result = run_stand_in(args, r.kernel);
        EXPECT_EQ(result.status, r.status);
        EXPECT_EQ(result.out, banner + r.out);
        EXPECT_EQ(result.err, r.err);
        const std::string image = read_file(volume);
        if (r.after == as_made) {
            EXPECT_TRUE(image == original);
        } else {
            EXPECT_TRUE(image == rewritten(original, r.after));
            expect_ntfsfix_passes(volume);
        }
    }
}

TEST_F(belcaster_convert, conversion_to_4k_on_loop_devices)
{
    // The cluster sizes decide what conversion can do: 4096 bytes become one 4K sector, 2048 bytes
    // are less than one and cannot be expressed, and 131072 bytes are 256 small sectors, more than
    // a plain byte can count, but only 32 large ones.
    make_volume("c4096.img", 8, volume_options + " -c 4096");
    make_volume("c2048.img", 8, volume_options + " -c 2048");
    make_volume("c128k.img", 16, volume_options + " -c 131072");
    make_volume("s4096.img", 8, "-s 4096");
    const std::string mode = "--- 512-byte to 4K Conversion Mode ---\n";
    const std::string passed = mode + "Checks passed: Source is 512b, Target is 4096b.\n";
    const std::string patched = "BPB values patched in memory.\n";
    const std::string convert = "--convert-from-512-to-4k";
    struct row {
        std::string made;
        int device_sector_bytes;  // 0: the regular file itself
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
        sector_layout after;  // of the main sector; {} when nothing may change
        uint64_t hidden_after;
    };
    // Totals are divided by 8 and rounded down: 16383 gives 2047, and the 16 MiB volume's 32767
    // gives 4095. The first row lacks -w, so the values are patched in memory and the file stays
    // as it was. The last row lacks -b and is refused before the conversion heading, since a loop
    // device does not answer the geometry ioctl either.
    const std::vector<row> rows = {
        {"c4096.img", 4096, {convert, "-b", "-p"}, 1,
         passed +
             "Old BPB: BytesPerSector=512, SectorsPerCluster=8, TotalSectors=16383\n"
             "New BPB: BytesPerSector=4096, SectorsPerCluster=1, TotalSectors=2047\n" +
             patched +
             "\t\tHeads\tSectors\tStart\nfilesystem:\t16\t63\t2048\nbackup sector\t16\t63\t2048\n"
             "target:\t\t16\t63\t2048\n" + needs_w +
             "In conversion mode, this means the BPB and geometry will be updated.\n",
         "", {}, 0},
        {"c4096.img", 4096, {convert, "-b", "-w", "-s", "256"}, 0, passed + patched + written, "", {4096, 1, 2047}, 256},
        {"c128k.img", 4096, {"-b", "-w", "-s2048", convert}, 0, passed + patched + written, "", {4096, 32, 4095}, 2048},
        {"c2048.img", 4096, {convert, "-b", "-w", "-s2048"}, 2, passed,
         "ERROR: Calculated target sectors-per-cluster is zero. Check cluster size. Aborting.\n", {}, 0},
        {"c4096.img", 512, {convert, "-b", "-w", "-s2048"}, 2, mode,
         "ERROR: Target device logical sector size is not 4096. Aborting.\n", {}, 0},
        {"c4096.img", 0, {convert, "-b", "-w", "-s2048"}, 2, mode,
         "ioctl(BLKSSZGET): Inappropriate ioctl for device\n"
         "ERROR: Could not determine target device sector size. Aborting.\n", {}, 0},
        {"s4096.img", 4096, {convert, "-b", "-w", "-s2048"}, 2, mode,
         "ERROR: Conversion source filesystem is not 512-byte sector size. Aborting.\n", {}, 0},
        {"c4096.img", 4096, {convert, "-w", "-s2048"}, 2, "", no_geometry, {}, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.made + " " + std::to_string(r.device_sector_bytes) + " " + testing::PrintToString(r.args));
        fs::path volume = dir / "v.img";
        fs::copy_file(dir / r.made, volume, fs::copy_options::overwrite_existing);
        const std::string original = read_file(volume);
        {
            // The pointer stays null for the row that uses the regular file. Its scope ends before
            // the image is read below, so the device is detached by then.
            std::unique_ptr<loop_device> loop;
            std::string device = volume.string();
            if (r.device_sector_bytes) {
                loop = std::make_unique<loop_device>(volume, r.device_sector_bytes);
                // Leaves the test at once if no device could be attached, because an empty device
                // name would make the results below meaningless.
                ASSERT_FALSE(loop->path.empty());
                device = loop->path;
            }
            std::vector<std::string> args = r.args;
            args.push_back(device);
            run_result result = run(args);
            EXPECT_EQ(result.status, r.status);
            EXPECT_EQ(result.out, banner + r.out);
            EXPECT_EQ(result.err, r.err);
        }
        const std::string image = read_file(volume);
        // An all-zero layout cannot belong to a converted volume, whose sector size is 4096, so it
        // can mark the rows that must change nothing; their hidden_after is not looked at.
        if (r.after == sector_layout{}) {
            EXPECT_TRUE(image == original);
            continue;
        }
        // The patched main sector goes to the start and to the last 512 bytes;
        // the geometry keeps its sectors per track and heads.
        EXPECT_EQ(layout_of(first_sector(image)), r.after);
        EXPECT_EQ(geometry_of(first_sector(image)), (geometry{63, 16, r.hidden_after}));
        EXPECT_TRUE(first_sector(image) == last_sector(image));
        std::string expected = original;
        // The sector is taken from the converted image itself, so the final comparison is about
        // the bytes between the two boot sectors, which must be untouched. The backup stays in the
        // last 512 bytes of the file although the device has 4096-byte sectors.
        expected.replace(0, 512, first_sector(image));
        expected.replace(expected.size() - 512, 512, first_sector(image));
        EXPECT_TRUE(image == expected);
    }
}

}  // namespace
