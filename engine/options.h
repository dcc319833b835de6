// The option record of a run and the command-line parsers that fill it.
// One global record (`opt`), filled once by `parse_options` before anything
// else reads it. The imaging programs link options.cpp; the dd, restore and
// check programs link their own parser from engine/tools/, which fills the
// same record with other presets.
#pragma once

#include <cstdint>

// The road a run takes. Derived once from the mode flags when parsing ends,
// in the order the flags are tested: clone, restore (the check when
// `chkimg` is also set), dev_to_dev, domain, dd, info. Everything that
// differs between the roads is read from the road table (roads.h) by it.
enum run_mode { run_none, run_clone, run_restore, run_check, run_dev_to_dev, run_domain, run_dd, run_info };

struct tool_options {
    int32_t clone;
    int32_t restore;
    int32_t dev_to_dev;
    int32_t dd;
    int32_t domain;
    int32_t chkimg;
    int32_t info;
    int32_t debug;
    char *source;
    char *target;
    char *compresscmd;
    char *logfile;
    char *json_file;
    int64_t json_fresh;
    char note[128];
    int32_t overwrite;
    int32_t rescue;
    int32_t check;
    int32_t ncurses;
    int32_t force;
    int32_t ignore_fschk;
    int32_t ignore_crc;
    int32_t quiet;
    int32_t blockfile;
    int32_t torrent_only;
    int32_t no_block_detail;
    int32_t restore_raw_file;
    int32_t skip_write_error;
    int32_t write_direct_io;
    int32_t read_direct_io;
    int32_t binary_prefix;
    int32_t prog_second;
    uint32_t buffer_size;
    int64_t offset;
    int64_t fresh;
    uint64_t offset_domain;
    int32_t checksum_mode;
    int32_t reseed_checksum;
    uint64_t blocks_per_checksum;
    uint64_t device_size;
    run_mode mode;  // set from the flags above by the parser, never by an option
};

// The one option record of the process.
extern tool_options opt;

constexpr uint32_t default_buffer_size = 1048576;
extern const char default_logfile[];
extern const char default_json_file[];

// Fills `o` from the command line or ends the program (usage: status 1,
// -v: status 0, refusals: status 1). Each program links exactly one.
void parse_options(int argc, char **argv, tool_options *o);

// Shared by every parser variant.
[[noreturn]] void show_version();
const char *get_program_name();
void set_program_name(const char *argv0);
void options_set_defaults(tool_options *o);
int32_t checksum_mode_of_option(uint64_t value);  // prints usage on error
// The whole number an option's value spells, from `low` to `high` (base
// 10), or from 0 to `high` (`base` 0 also takes a 0x or 0 prefix). Anything
// else ends the program with status 1 and a message naming the option
// (`name`, as "-k" or "--json-fresh").
int64_t option_number(const char *name, const char *text, int64_t low, int64_t high);
uint64_t option_unsigned(const char *name, const char *text, int base, uint64_t high);
// The checks every parser runs once its options are read (mode presets
// aside); they end by deriving `mode`.
void options_check_common(tool_options *o);
run_mode run_mode_of(const tool_options &o);
