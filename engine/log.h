// The log file and `log_message`, the one reporting call of the engine and of
// every filesystem module. A fatal message (exit_flag 1) ends the program with
// status 1 after the "Quorvalin fail" line unless the force option is set; then
// the call returns and the caller must stay safe.
#pragma once

#include <cstdarg>

constexpr int log_text_bytes = 512;  // a message is cut to 511 bytes

// Message texts are fixed, wording and all, since scripts and users match
// them. Those that carry a function name and a number ("%s, %i, not enough
// memory\n" with __LINE__) carry the line of the report in its source file
// on purpose: the number moves with the code.

void log_open(const char *path);
void log_close();
void log_message(int level, int exit_flag, int to_screen, int debug_level, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
void log_vmessage(int level, int exit_flag, int to_screen, int debug_level, const char *format,
                  va_list args);

// Ends the program the way a fatal message does when force is off: closes
// the display, prints the fail line naming the log file, exits with status 1.
[[noreturn]] void log_fail_exit();

// The few ways a message is sent, named so that a reader sees which it is.
// log_fatal: shown and logged; ends the run unless the force option is set.
// log_fatal_always: the same, but ends the run under force too (nothing safe
// can follow, e.g. no bitmap to image).
// log_screen: shown and logged at `level`; log_only: logged at `level`.
void log_fatal(int debug_level, const char *format, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void log_fatal_always(int debug_level, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void log_screen(int level, int debug_level, const char *format, ...) __attribute__((format(printf, 3, 4)));
void log_only(int level, int debug_level, const char *format, ...) __attribute__((format(printf, 3, 4)));
