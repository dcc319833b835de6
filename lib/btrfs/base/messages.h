// The Btrfs library's output layer: "ERROR: "/"WARNING: " lines on the
// standard error stream, verbosity-gated lines, the process-wide
// configuration record and the fatal checks that print where they failed and
// abort. Library output never reaches the engine log.
#pragma once

#include <cstdarg>
#include <cstdint>

struct lib_param {
    char *name;
    char *value;  // null when the parameter has no value
    lib_param *next;
};

struct lib_config_record {
    int32_t verbosity;  // -1 unset, 0 quiet, 1 default, more for detail
    int32_t dry_run;
    lib_param *params;  // newest first
};

extern lib_config_record lib_config;

enum common_error_code {
    error_no_memory,
    error_start_transaction,
    error_commit_transaction,
    error_unexpected,
    error_read,
    error_write,
};

const char *common_error_text(common_error_code code);

void msg_print(const char *format, ...) __attribute__((format(printf, 1, 2)));
void msg_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
void msg_warning(const char *format, ...) __attribute__((format(printf, 1, 2)));
void msg_internal_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
// A null format prints the code's text alone.
void msg_error_code(common_error_code code, const char *format, ...) __attribute__((format(printf, 2, 3)));
// The prefix and the formatted text as one line of the standard error stream.
void msg_vline(const char *prefix, const char *format, va_list args) __attribute__((format(printf, 2, 0)));
void msg_verbose(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void msg_verbose_stderr(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
bool msg_verbose_allowed(int level);

void lib_config_init();
void lib_be_verbose();
void lib_be_quiet();
int lib_param_add(const char *name, const char *value);
const char *lib_param_get(const char *name);
int lib_param_parse(char *text);
void lib_set_dry_run();
bool lib_is_dry_run();
inline const char *global_param_value(const char *name) { return lib_param_get(name); }

// Fatal checks: print the report line and a backtrace, then abort. The
// file, function and line of a report are those the library's reports have
// always named for the check, not where this code keeps it: each caller
// passes its check's fixed line number, so that a report stays the same
// however this code moves.
[[noreturn]] void lib_bug_on_fail(const char *condition, const char *file, const char *function,
                                  unsigned line, long value);
[[noreturn]] void lib_assert_fail(const char *expression, const char *file, const char *function,
                                  int line, long value);
void lib_print_backtrace();
