// Filesystem lines, warning assertions, error texts and the panic report of
// the tree code.
#include "messages.h"

#include <cstdarg>
#include <cstdio>

#include "../base/messages.h"

// The handle is not read, so the line names no filesystem. The empty first argument of msg_vline
// is the prefix.
void msg_fs(const btrfs_fs_handle *, const char *format, ...) {
    va_list args;
    va_start(args, format);
    msg_vline("", format, args);
    va_end(args);
}

// Callers reach this after the check has failed, so the value is always printed as 1. The flush
// pushes the line out ahead of the backtrace.
void lib_warn_on_fail(const char *condition, const char *file, const char *function, unsigned line) {
    fprintf(stderr, "%s:%u: %s: Warning: assertion `%s` failed, value %ld\n", file, line, function, condition,
            1L);
    fflush(stderr);
    lib_print_backtrace();
}

// Takes negative error numbers: -5 gives "IO failure", while 5 gives "unknown".
const char *btrfs_error_text(int err) {
    switch (err) {
    case -2: return "No such entry";
    case -5: return "IO failure";
    case -12: return "Out of memory";
    case -17: return "Object already exists";
    case -28: return "No space left";
    case -30: return "Readonly filesystem";
    case -95: return "Operation not supported";
    case -117: return "Filesystem corrupted";
    case -122: return "Quota exceeded";
    default: return "unknown";
    }
}

void btrfs_panic_report(const btrfs_fs_handle *fs, const char *function, int line, int err, const char *format,
                        ...) {
    // The caller's text is formatted first, so that msg_fs can add the error to it; beyond 1023
    // characters it is cut.
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    msg_fs(fs, "panic in %s:%d: %s (error=%d %s)", function, line, text, err, btrfs_error_text(err));
}

void btrfs_report_forced_readonly(const btrfs_fs_handle *fs) { msg_fs(fs, "forced readonly"); }

// False for I/O failure, lack of memory and a read-only filesystem; another error, such as -117,
// gives true.
bool abort_wants_backtrace(int err) { return err != -5 && err != -12 && err != -30; }
