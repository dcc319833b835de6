// The log file and `log_message`, the one reporting call of the engine and of
// every filesystem module. A fatal message (exit_flag 1) ends the program with
// status 1 after the "Quorvalin fail" line unless the force option is set; then
// the call returns and the caller must stay safe.
#pragma once

#include <cstdarg>

constexpr int log_text_bytes = 512;  // a message is cut to 511 bytes

void log_open(const char *path);
void log_close();
void log_message(int level, int exit_flag, int to_screen, int debug_level, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
void log_vmessage(int level, int exit_flag, int to_screen, int debug_level, const char *format,
                  va_list args);

// Ends the program the way a fatal message does when force is off: closes
// the display, prints the fail line naming the log file, exits with status 1.
[[noreturn]] void log_fail_exit();
