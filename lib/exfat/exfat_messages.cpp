// The four message functions of the exFAT volume code: a prefix and the text
// on the standard error stream, plus a copy in the system log when that
// stream is not a terminal (a service's stderr usually goes nowhere useful).
// exfat_msg_internal marks states the code treats as impossible and aborts.
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "exfat.h"

static void report(const char *prefix, int priority, const char *format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    fflush(stdout);
    fputs(prefix, stderr);
    vfprintf(stderr, format, args);
    fputs(".\n", stderr);
    if (priority >= 0 && !isatty(STDERR_FILENO)) vsyslog(priority, format, copy);
    va_end(copy);
}

void exfat_msg_internal(const char *format, ...) {
    va_list args;
    va_start(args, format);
    report("BUG: ", LOG_CRIT, format, args);
    va_end(args);
    abort();
}

void exfat_msg_error(const char *format, ...) {
    va_list args;
    va_start(args, format);
    report("ERROR: ", LOG_ERR, format, args);
    va_end(args);
}

void exfat_msg_warn(const char *format, ...) {
    va_list args;
    va_start(args, format);
    report("WARN: ", LOG_WARNING, format, args);
    va_end(args);
}

void exfat_msg_debug(const char *format, ...) {
    va_list args;
    va_start(args, format);
    report("DEBUG: ", -1, format, args);
    va_end(args);
}
