// Library messages and fatal checks. Everything goes straight to the
// standard streams; the Btrfs module turns library failures it sees into its
// own log messages.
#include "messages.h"

#include <execinfo.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Formats diagnostics and holds the process-wide settings that gate them. Errors and warnings pass
// through msg_vline, which adds a prefix and a newline, whereas msg_print and the verbose
// functions write the caller's format as it is. The record starts zeroed, which means quiet, so
// verbose lines appear only once lib_config_init or lib_be_verbose has raised the level. Fatal
// checks print their report and a backtrace, then abort.
lib_config_record lib_config = {0, 0, nullptr};

const char *common_error_text(common_error_code code) {
    switch (code) {
    case error_no_memory: return "not enough memory";
    case error_start_transaction: return "failed to start transaction";
    case error_commit_transaction: return "failed to commit transaction";
    case error_unexpected: return "unexpected condition, probably corruption";
    case error_read: return "read() failed";
    case error_write: return "write() failed";
    }
    return "unknown";
}

void msg_vline(const char *prefix, const char *format, va_list args) {
    // One buffered write per line keeps concurrent test output readable.
    char text[2048];
    // Formatting the prefix may change errno, which a %m in the caller's format still has to
    // report.
    int errno_saved = errno;
    int n = snprintf(text, sizeof text, "%s", prefix);
    errno = errno_saved;
    // Text beyond the 2048-byte buffer is cut off, not split into a second line.
    vsnprintf(text + n, sizeof text - size_t(n), format, args);
    fprintf(stderr, "%s\n", text);
}

void msg_print(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
}

void msg_error(const char *format, ...) {
    va_list args;
    va_start(args, format);
    msg_vline("ERROR: ", format, args);
    va_end(args);
}

void msg_warning(const char *format, ...) {
    va_list args;
    va_start(args, format);
    msg_vline("WARNING: ", format, args);
    va_end(args);
}

void msg_internal_error(const char *format, ...) {
    va_list args;
    va_start(args, format);
    msg_vline("INTERNAL ERROR: ", format, args);
    va_end(args);
    lib_print_backtrace();
}

void msg_error_code(common_error_code code, const char *format, ...) {
    if (!format) {
        fprintf(stderr, "ERROR: %s\n", common_error_text(code));
        return;
    }
    char prefix[96];
    snprintf(prefix, sizeof prefix, "ERROR: %s: ", common_error_text(code));
    va_list args;
    va_start(args, format);
    msg_vline(prefix, format, args);
    va_end(args);
}

bool msg_verbose_allowed(int level) {
    int v = lib_config.verbosity;
    if (v == 0 || level == 0) return false;
    // An unset verbosity (-1) behaves like 1, letting level 1 through but not level 2. Level 0 is
    // never printed, and verbosity 0 silences everything here.
    return (level == 1 && v == -1) || level <= v;
}

void msg_verbose(int level, const char *format, ...) {
    if (!msg_verbose_allowed(level)) return;
    va_list args;
    va_start(args, format);
    vfprintf(stdout, format, args);
    va_end(args);
}

void msg_verbose_stderr(int level, const char *format, ...) {
    if (!msg_verbose_allowed(level)) return;
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
}

void lib_config_init() {
    lib_config.verbosity = -1;
    // Entries are never freed while the process runs; emptying only forgets them.
    lib_config.params = nullptr;
}

void lib_be_verbose() {
    // Adding one to the unset value would give 0, which is quiet, so it jumps straight to 1.
    if (lib_config.verbosity == -1)
        lib_config.verbosity = 1;
    else
        lib_config.verbosity++;
}

void lib_be_quiet() { lib_config.verbosity = 0; }

int lib_param_add(const char *name, const char *value) {
    lib_param *p = static_cast<lib_param *>(calloc(1, sizeof *p));
    if (!p) return -12;
    // Both strings are copied, so the caller may reuse or change its buffers.
    p->name = strdup(name);
    p->value = value ? strdup(value) : nullptr;
    if (!p->name || (value && !p->value)) {
        // Either copy may be null here; free accepts that, so one path handles both failures.
        free(p->name);
        free(p->value);
        free(p);
        return -12;
    }
    // Adding at the front makes the latest value win when a name is given twice, since lookup
    // stops at the first match.
    p->next = lib_config.params;
    lib_config.params = p;
    return 0;
}

const char *lib_param_get(const char *name) {
    for (lib_param *p = lib_config.params; p; p = p->next)
        if (strcmp(p->name, name) == 0) return p->value;
    // Null means either an unknown name or a parameter stored without a value.
    return nullptr;
}

int lib_param_parse(char *text) {
    // Splits at the first equals sign: "a=b=c" stores name a with value "b=c", and "a=" stores an
    // empty value, not null. The text must be writable, because the sign is briefly replaced by a
    // terminator and then put back.
    char *eq = strchr(text, '=');
    if (!eq) {
        if (lib_param_add(text, nullptr) < 0) return -12;
        printf("Global param: %s\n", text);
        return 0;
    }
    *eq = 0;
    int ret = lib_param_add(text, eq + 1);
    if (ret == 0) printf("Global param: %s=%s\n", text, eq + 1);
    *eq = '=';
    return ret < 0 ? -12 : 0;
}

void lib_set_dry_run() {
    msg_verbose(2, "Dry-run requested\n");
    lib_config.dry_run = 1;
}

bool lib_is_dry_run() { return lib_config.dry_run == 1; }

void lib_print_backtrace() {
    void *frames[16];
    int n = backtrace(frames, 16);
    // Writes directly to descriptor 2 without allocating the strings, so it does not need a
    // working heap.
    backtrace_symbols_fd(frames, n, 2);
}

void lib_bug_on_fail(const char *condition, const char *file, const char *function, unsigned line,
                     long value) {
    fprintf(stderr, "%s:%u: %s: BUG_ON `%s` triggered, value %ld\n", file, line, function, condition, value);
    // The backtrace bypasses stdio, so flushing first keeps the report line ahead of it.
    fflush(stderr);
    lib_print_backtrace();
    abort();
}

void lib_assert_fail(const char *expression, const char *file, const char *function, int line, long value) {
    fprintf(stderr, "%s:%d: %s: Assertion `%s` failed, value %ld\n", file, line, function, expression, value);
    fflush(stderr);
    lib_print_backtrace();
    abort();
}
