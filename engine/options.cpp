// The option record, its defaults, the version line and the command-line
// parser with its usage texts. A number is taken only when the whole value
// spells one that fits its option; -z keeps the low 32 bits of its value.
#include "options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdarg>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "options_parser.h"
#include "reports.h"
#include "version.h"

tool_options opt;
const char default_logfile[] = "/var/log/quorvalin.log";
const char default_json_file[] = "/var/log/quorvalin.json";

// Holds the name shown in usage and error texts; a longer one is cut to 255 bytes.
static char program_name[256] = "unset_name";
// Lets checksum_mode_of_option, which is given no variant, show the usage text of the program that
// is running.
static parser_variant current_variant = variant_imaging;

void set_program_name(const char *argv0) {
    // "/usr/sbin/tool" becomes "tool"; a name without a slash is kept whole.
    const char *slash = strrchr(argv0, '/');
    snprintf(program_name, sizeof program_name, "%s", slash ? slash + 1 : argv0);
}

const char *get_program_name() { return program_name; }

void show_version() {
    printf("Quorvalin : v%s (%s) \n", QV_VERSION, QV_REVISION);
    exit(0);
}

// Clears the whole record before setting the defaults that are not zero, so nothing from an
// earlier parse remains. The checksum default 0x20 is the value that -a1 selects.
void options_set_defaults(tool_options *o) {
    *o = tool_options{};
    o->check = 1;
    // The cast only fits the field's type. The text is constant, so nothing may write through this
    // pointer.
    o->logfile = const_cast<char *>(default_logfile);
    o->fresh = 2;
    o->json_fresh = 1;
    o->buffer_size = default_buffer_size;
    o->checksum_mode = 0x20;
    o->reseed_checksum = 1;
}

// Which programs show each usage line.
constexpr int all4 = variant_imaging | variant_dd | variant_restore | variant_chkimg;
// The variants are combined with | and tested with &, so each parser_variant must be a bit of its
// own. The checker is left out of this set because it has no target.
constexpr int writers = variant_imaging | variant_dd | variant_restore;
constexpr int imaging = variant_imaging;

struct usage_line {
    int variants;
    const char *text;
};

static const usage_line usage_lines[] = {
    {writers, "    -o,  --output FILE      Output FILE"},
    {writers, "    -O   --overwrite FILE   Output FILE, overwriting if exists"},
    {writers, "    -W   --restore_raw_file create special raw file for loop device"},
    {all4, "    -s,  --source FILE      Source FILE"},
    {all4, "    -L,  --logfile FILE     Log FILE"},
    {variant_dd, "    -S,  --device-size      Define device size"},
    {imaging, "    -c,  --clone            Save to the special image format"},
    {imaging, "    -r,  --restore          Restore from the special image format"},
    {imaging, "    -b,  --dev-to-dev       Local device to device copy mode"},
    {imaging, "    -x,  --compresscmd CMD  Start CMD as an output pipe to compress the cloned image"},
    {imaging, "    -n,  --note NOTE        Display Message Note (128 words)"},
    {imaging, "    -D,  --domain           Create ddrescue domain log from source device"},
    {imaging, "         --offset_domain=X  Add offset X (bytes) to domain log values"},
    {imaging, "    -R,  --rescue           Continue clone while disk read errors"},
    {imaging, "    -aX  --checksum-mode=X  Checksum formula to use to add error detection"},
    {imaging, "                            where X:"},
    {imaging, "                            0: No checksum (no slowdown, smallest image)"},
    {imaging, "                            1: CRC32 (Fast to compute, basic detection)"},
    {imaging, "                            2: XXH64 (Extremely fast, modern detection)"},
    {imaging, "                            3: XXH128 (Strong and extremely fast, best detection)"},
    {imaging, "    -kX  --blocks-per-checksum=X"},
    {imaging, "                            Write one checksum for every X blocks"},
    {imaging, "    -K,  --no-reseed        Do not reseed the checksum at each write (TEST)"},
    {writers, "    -w,  --skip_write_error Continue restore while write errors"},
    {all4, "    -dX, --debug=X          Set the debug level to X = [0|1|2]"},
    {all4, "    -C,  --no_check         Don't check device size and free space"},
    {all4, "    -N,  --ncurses          Using Ncurses User Interface"},
    {writers, "    -I,  --ignore_fschk     Ignore filesystem check"},
    {writers, "         --write-direct-io  Writing data to TARGET partition without cache"},
    {writers, "         --read-direct-io   Reading data from SOURCE partition without cache"},
    {all4, "    -i,  --ignore_crc       Ignore checksum error"},
    {all4, "    -F,  --force            Force progress"},
    {all4, "    -f,  --UI-fresh         Fresh times of progress"},
    {all4, "    -B,  --no_block_detail  Show progress message without block detail"},
    {all4, "         --binary-prefix    Show progress with bit size (default is MB, GB...)"},
    {all4, "         --prog-second      Show progress in seconds (default is minute)"},
    {all4, "         --json-status=[FILE]  Write progress status to FILE in JSON format"},
    {all4, "                            (default FILE: /var/log/quorvalin.json)"},
    {all4, "         --json-fresh=N     JSON status fresh interval in seconds (default: 1)"},
    {all4, "    -z,  --buffer_size SIZE Read/write buffer size (default: %d)"},
    {writers, "    -q,  --quiet            Disable progress message"},
    {writers, "    -E,  --offset=X         Add offset X (bytes) to OUTPUT"},
    {writers, "    -T,  --btfiles          Restore block as file for HarrowmereBT"},
    {writers, "    -t,  --btfiles_torrent  Restore block as file for HarrowmereBT but only generate torrent"},
    {all4, "    -v,  --version          Display quorvalin version"},
    {all4, "    -h,  --help             Display this help"},
};

// Does not return: it ends the program with status 1, for -h as well as for a wrong option.
// Callers rely on this and have no break or return after it.
void usage_variant(parser_variant variant) {
    const char *description = variant == variant_restore ? "    Restore quorvalin image to a device or standard output."
                              : variant == variant_chkimg ? "    Check quorvalin image."
                                                          : "    Efficiently clone to an image, device or standard output.";
    fprintf(stderr, "%s v%s %s\n", program_name, QV_VERSION, project_home_page);
    fprintf(stderr, "Usage: %s [OPTIONS]\n%s\n\n", program_name, description);
    for (const usage_line &line : usage_lines) {
        if (!(line.variants & variant)) continue;
        // Each usage text is itself the format, with the default buffer size as its one argument.
        // Only the -z line uses it; a literal percent sign in a new line must be doubled.
        fprintf(stderr, line.text, int(default_buffer_size));
        fputc('\n', stderr);
    }
    exit(1);
}

int32_t checksum_mode_of_option(uint64_t value) {
    static const int32_t modes[] = {0x00, 0x20, 0x30, 0x31};
    // The option's digit is an index: -a2 gives 0x30 and -a3 gives 0x31. A negative number arrives
    // converted to a huge unsigned one, so this single test refuses it too.
    if (value < 4) return modes[value];
    fprintf(stderr, "Unknown checksum mode '%lu'.\n", (unsigned long)value);
    usage_variant(current_variant);
}

// Codes for options without a letter start at 1000, above every character and above the 1 that
// getopt_long returns for a plain argument, so they cannot collide in apply_option.
enum long_only_code {
    code_offset_domain = 1000, code_write_direct_io, code_read_direct_io, code_binary_prefix, code_prog_second,
    code_json_status, code_json_fresh
};

// One row of the long option table with the programs that accept it. The last member of
// getopt_entry is the code apply_option switches on; using the short letter there makes both
// spellings take the same case.
struct option_entry {
    int variants;
    option getopt_entry;
};

// dd accepts the checksum options only to warn that it ignores them.
static const option_entry option_table[] = {
    {all4, {"help", no_argument, nullptr, 'h'}},
    {all4, {"version", no_argument, nullptr, 'v'}},
    {all4, {"note", required_argument, nullptr, 'n'}},
    {all4, {"source", required_argument, nullptr, 's'}},
    {all4, {"debug", optional_argument, nullptr, 'd'}},
    {all4, {"logfile", required_argument, nullptr, 'L'}},
    {all4, {"UI-fresh", required_argument, nullptr, 'f'}},
    {all4, {"no_check", no_argument, nullptr, 'C'}},
    {all4, {"ignore_crc", no_argument, nullptr, 'i'}},
    {all4, {"force", no_argument, nullptr, 'F'}},
    {all4, {"no_block_detail", no_argument, nullptr, 'B'}},
    {all4, {"buffer_size", required_argument, nullptr, 'z'}},
    {all4, {"binary-prefix", no_argument, nullptr, code_binary_prefix}},
    {all4, {"prog-second", no_argument, nullptr, code_prog_second}},
    {all4, {"write-direct-io", no_argument, nullptr, code_write_direct_io}},
    {all4, {"read-direct-io", no_argument, nullptr, code_read_direct_io}},
    {all4, {"json-status", optional_argument, nullptr, code_json_status}},
    {all4, {"json-fresh", required_argument, nullptr, code_json_fresh}},
    {all4, {"ncurses", no_argument, nullptr, 'N'}},
    {imaging, {"clone", no_argument, nullptr, 'c'}},
    {imaging, {"compresscmd", required_argument, nullptr, 'x'}},
    {imaging, {"restore", no_argument, nullptr, 'r'}},
    {imaging, {"dev-to-dev", no_argument, nullptr, 'b'}},
    {imaging, {"domain", no_argument, nullptr, 'D'}},
    {imaging, {"offset_domain", required_argument, nullptr, code_offset_domain}},
    {imaging, {"rescue", no_argument, nullptr, 'R'}},
    {imaging | variant_dd, {"checksum-mode", required_argument, nullptr, 'a'}},
    {imaging | variant_dd, {"blocks-per-checksum", required_argument, nullptr, 'k'}},
    {imaging | variant_dd, {"no-reseed", no_argument, nullptr, 'K'}},
    {writers, {"output", required_argument, nullptr, 'o'}},
    {writers, {"overwrite", required_argument, nullptr, 'O'}},
    {writers, {"restore_raw_file", no_argument, nullptr, 'W'}},
    {writers, {"skip_write_error", no_argument, nullptr, 'w'}},
    {writers, {"ignore_fschk", no_argument, nullptr, 'I'}},
    {writers, {"quiet", no_argument, nullptr, 'q'}},
    {writers, {"offset", required_argument, nullptr, 'E'}},
    {writers, {"btfiles", no_argument, nullptr, 'T'}},
    {writers, {"btfiles_torrent", no_argument, nullptr, 't'}},
    {variant_dd, {"device-size", required_argument, nullptr, 'S'}},
};

// The leading "-" makes getopt_long return each plain argument in its place as code 1, which
// apply_option refuses. One colon means a required value. The two after d mean an optional one
// that must be attached: -d2 sets level 2, while "-d 2" sets level 1 and then fails on the plain
// argument "2". A new letter needs an entry here, in option_table and in apply_option.
static const char *short_options_of(parser_variant variant) {
    switch (variant) {
    case variant_dd: return "-hvd::L:o:O:s:f:CFINiqwWBz:E:n:TtS:a:k:K";
    case variant_restore: return "-hvd::L:o:O:s:f:CFINiqwWBz:E:n:Tt";
    case variant_chkimg: return "-hvd::L:s:f:CFiBz:Nn:";
    default: return "-hvd::L:cx:brDo:O:s:f:RCFINiqwWBz:E:a:k:Kn:Tt";
    }
}

// Writes straight to standard error because main parses the options before it opens the log. It
// never returns, so callers use the value after their checks without another test.
[[noreturn]] __attribute__((format(printf, 2, 3))) static void refuse_value(const char *name, const char *format,
                                                                            ...) {
    fprintf(stderr, "Option %s: ", name);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputs(" Use --help get more info.\n", stderr);
    exit(1);
}

// strtoll and strtoull take a value without digits as 0 and stop at the
// first character that is no digit, which would run with a value nobody
// gave: the whole text must be the number.
static bool spells_number(const char *text, const char *end) {
    // Refuses "" and "abc" (no digits), "12k" (text left over) and " 12", whose leading blank the
    // conversion would skip. The cast is needed because isspace is undefined for negative char
    // values.
    return end != text && *end == '\0' && !isspace(static_cast<unsigned char>(*text));
}

int64_t option_number(const char *name, const char *text, int64_t low, int64_t high) {
    char *end;
    // strtoll sets errno only on failure, so an old value must be cleared first. The range test
    // needs it: 99999999999999999999 comes back as INT64_MAX, which would pass when `high` is
    // INT64_MAX.
    errno = 0;
    long long value = strtoll(text, &end, 10);
    if (!spells_number(text, end)) refuse_value(name, "'%s' is not a number.", text);
    if (errno == ERANGE || value < low || value > high)
        refuse_value(name, "%s is out of range (%lld to %lld).", text, (long long)low, (long long)high);
    return value;
}

// `wraps`: a value with a minus sign is taken as strtoull reads it (-1 is
// the largest value), for an option whose own check refuses it by name.
static uint64_t unsigned_value(const char *name, const char *text, int base, uint64_t high, bool wraps) {
    char *end;
    errno = 0;
    // Base 0 lets the prefix choose: "0x200" is 512 and "010" is 8. The options -S and
    // --offset_domain are read this way, while -z and -k are decimal only.
    unsigned long long value = strtoull(text, &end, base);
    if (!spells_number(text, end)) refuse_value(name, "'%s' is not a number.", text);
    // Otherwise a size or count is never negative.
    if (errno == ERANGE || (*text == '-' && !wraps) || value > high)
        refuse_value(name, "%s is out of range (0 to %llu).", text, (unsigned long long)high);
    return value;
}

// The form for ordinary sizes and counts: any minus sign is refused instead of wrapping to a huge
// value.
uint64_t option_unsigned(const char *name, const char *text, int base, uint64_t high) {
    return unsigned_value(name, text, base, high, false);
}

// Applies one option; returns true when it selected a mode.
static bool apply_option(int c, tool_options *o, parser_variant variant) {
    // Text options keep the optarg pointer without copying, so the argument strings must outlive
    // the record; only the note is copied.
    switch (c) {
    // This case and the next need no break, since both calls end the program.
    case 'h': usage_variant(variant);
    case 'v': show_version();
    case 'n':
        // The note is cut to 127 bytes, or earlier if its field is smaller, and is always
        // terminated.
        snprintf(o->note, sizeof o->note, "%.127s", optarg);
        break;
    case 's': o->source = optarg; break;
    case 'd': o->debug = optarg ? int32_t(option_number("-d", optarg, 0, INT32_MAX)) : 1; break;
    case 'L': o->logfile = optarg; break;
    case 'f': o->fresh = option_number("-f", optarg, INT64_MIN, INT64_MAX); break;
    case 'C': o->check = 0; break;
    case 'i': o->ignore_crc = 1; break;
    case 'F': o->force++; break;
    case 'B': o->no_block_detail = 1; break;
    // Kept in 32 bits: a larger value is taken modulo 2^32, then checked.
    case 'z': o->buffer_size = uint32_t(option_unsigned("-z", optarg, 10, UINT64_MAX)); break;
    case code_binary_prefix: o->binary_prefix = 1; break;
    case code_prog_second: o->prog_second = 1; break;
    case code_write_direct_io: o->write_direct_io = 1; break;
    case code_read_direct_io: o->read_direct_io = 1; break;
    case code_json_status: o->json_file = optarg ? optarg : const_cast<char *>(default_json_file); break;
    case code_json_fresh: o->json_fresh = option_number("--json-fresh", optarg, INT64_MIN, INT64_MAX); break;
    case 'N': o->ncurses = 1; break;
    // The mode options count their uses and return true, which tells parse_options_variant that a
    // mode was chosen. Giving two different modes is not refused here; run_mode_of settles which
    // one counts.
    case 'c': o->clone++; return true;
    case 'x': o->compresscmd = optarg; break;
    case 'r': o->restore++; return true;
    case 'b': o->dev_to_dev++; return true;
    case 'D': o->domain++; return true;
    // A negative offset is refused by the final checks, by name.
    case code_offset_domain: o->offset_domain = unsigned_value("--offset_domain", optarg, 0, UINT64_MAX, true); break;
    case 'R': o->rescue++; break;
    case 'a':
        // For dd this case and the next two only warn and leave the record alone. Its checksum
        // mode is 0, so storing a value from -k or -K would make options_check_common refuse the
        // run.
        if (variant == variant_dd)
            fprintf(stderr, "Warning: checksum-mode option is ignored in DD mode\n");
        else
            o->checksum_mode = checksum_mode_of_option(uint64_t(option_number("-a", optarg, INT64_MIN, INT64_MAX)));
        break;
    case 'k':
        if (variant == variant_dd)
            fprintf(stderr, "Warning: blocks-per-checksum option is ignored in DD mode\n");
        else
            o->blocks_per_checksum = option_unsigned("-k", optarg, 10, UINT32_MAX);  // the image holds 32 bits
        break;
    case 'K':
        if (variant == variant_dd)
            fprintf(stderr, "Warning: no-reseed option is ignored in DD mode\n");
        else
            o->reseed_checksum = 0;
        break;
    case 'o': o->target = optarg; break;
    case 'O':
        o->overwrite++;
        o->target = optarg;
        break;
    case 'W': o->restore_raw_file = 1; break;
    case 'w': o->skip_write_error = 1; break;
    case 'I': o->ignore_fschk++; break;
    case 'q': o->quiet = 1; break;
    case 'E': o->offset = option_number("-E", optarg, INT64_MIN, INT64_MAX); break;
    case 'T': o->blockfile = 1; break;
    // Implies -T, so -t works when given alone.
    case 't':
        o->blockfile = 1;
        o->torrent_only = 1;
        break;
    case 'S': o->device_size = option_unsigned("-S", optarg, 0, UINT64_MAX); break;
    // Code 1 is a plain argument, such as a file name without -s or -o.
    case 1:
        fprintf(stderr, "Unknown option '%s'.\n", optarg);
        usage_variant(variant);
    // Also takes the '?' that getopt_long returns for an unknown option or a missing value.
    default: usage_variant(variant);
    }
    return false;
}

[[noreturn]] static void refuse(const char *message) {
    fputs(message, stderr);
    exit(1);
}

// Runs after all options are read, because several checks combine them and their order on the
// command line must not matter. The order inside matters too: missing names are detected before
// they are replaced by "-", and the stdin checks come after that.
void options_check_common(tool_options *o) {
    // Copy and domain runs drop all checksum settings without a message. Doing it before the last
    // two checks means that -b with -k 64 is accepted, while -c with -a0 and -k 64 is refused.
    if (o->dev_to_dev || o->domain) {
        o->checksum_mode = 0;
        o->reseed_checksum = 1;
        o->blocks_per_checksum = 0;
    }
    // The checker has no target: without -s it reads the image from stdin.
    if (!o->target && !o->source && !o->chkimg) refuse("There is no image name. Use --help get more info.\n");
    // Tests the value already cut to 32 bits: -z 4294967296 has become 0 and is refused, while
    // 4294967808 has become 512 and passes.
    if (o->buffer_size < 512) refuse("Too small or bad buffer size. Use --help get more info.\n");
    if (o->offset < 0) refuse("Too small or bad offset. Use --help get more info.\n");
    // The field is unsigned: an offset of -1 was stored as the largest value and reads as -1 again
    // here. Values from 2^63 up are refused in the same way.
    if (int64_t(o->offset_domain) < 0) refuse("Too small or bad offset of domain file. Use --help get more info.\n");
    // An interval of 0 is replaced by the default of one second.
    if (o->json_fresh == 0) o->json_fresh = 1;
    // One missing name is allowed and stands for the standard stream; a run without either name
    // was refused above, except for the checker.
    if (!o->target) o->target = const_cast<char *>("-");
    if (!o->source) o->source = const_cast<char *>("-");
    // Cloning and the domain log cannot take their source from stdin. An omitted -s has become "-"
    // by now, so it is caught like an explicit one.
    const char *from_stdin = nullptr;
    if (o->clone && strcmp(o->source, "-") == 0)
        from_stdin = "clone";
    else if (o->domain && strcmp(o->source, "-") == 0)
        from_stdin = "make domain log";
    if (from_stdin) {
        fprintf(stderr, "Quorvalin can't %s from stdin.\nFor help, type: %s -h\n", from_stdin, program_name);
        exit(1);
    }
    if (o->checksum_mode == 0 && o->blocks_per_checksum != 0)
        refuse("No checksum mode specified with blocks_per_checksum\nUse --help to get more info.\n");
    if (o->checksum_mode == 0 && o->reseed_checksum == 0)
        refuse("No checksum mode specified with reseed_checksum\nUse --help to get more info.\n");
    // The mode is worked out once from the final flags; main picks its road from this field.
    o->mode = run_mode_of(*o);
}

// The order of the tests is the priority when several flags are set: -c with -r gives run_clone.
// chkimg counts only together with restore, which is why the checker's parser sets both.
run_mode run_mode_of(const tool_options &o) {
    if (o.clone) return run_clone;
    if (o.restore) return o.chkimg ? run_check : run_restore;
    if (o.dev_to_dev) return run_dev_to_dev;
    if (o.domain) return run_domain;
    if (o.dd) return run_dd;
    if (o.info) return run_info;
    return run_none;
}

// Sets the defaults, then the program's fixed mode, then applies the options from left to right,
// so a later value replaces an earlier one. The combined checks come last. A wrong command line
// ends the program here, so a return means the record is complete.
void parse_options_variant(int argc, char **argv, tool_options *o, parser_variant variant) {
    set_program_name(argv[0]);
    current_variant = variant;
    options_set_defaults(o);
    if (variant == variant_dd) {
        // The general default is 0x20, so dd has to clear it after the defaults are set.
        o->checksum_mode = 0;
        o->dd = 1;
    } else if (variant == variant_restore) {
        o->restore = 1;
    } else if (variant == variant_chkimg) {
        o->restore = 1;
        o->chkimg = 1;
    }
    std::vector<option> long_options;
    // Only this program's options reach getopt_long, so one that belongs to another program is
    // reported as unknown.
    for (const option_entry &e : option_table)
        if (e.variants & variant) long_options.push_back(e.getopt_entry);
    // getopt_long finds the end of the table by this zero entry.
    long_options.push_back(option{nullptr, 0, nullptr, 0});
    const char *short_options = short_options_of(variant);
    // Only the imaging program has to be told its mode; the other three have it built in.
    bool mode_given = variant != variant_imaging;
    // getopt keeps its position in this global, so it is reset for a parse to start at the first
    // argument.
    optind = 1;
    int c;
    while ((c = getopt_long(argc, argv, short_options, long_options.data(), nullptr)) != -1)
        mode_given |= apply_option(c, o, variant);
    // Tested before the final checks, so an imaging call without a mode shows the usage text
    // instead of a message about a missing name.
    if (!mode_given) usage_variant(variant);
    options_check_common(o);
}
