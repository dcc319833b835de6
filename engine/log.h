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

// Ends the program the way a fatal message does when force is off: runs the
// exit hooks, prints the fail line naming the log file, exits with status 1.
[[noreturn]] void log_fail_exit();

// What a run must do before it ends early (stop and join its threads, mark
// its status failed, close its display) is registered here by the run; the
// log runs it without knowing what it is, so it sits below everything that
// reports through it. A hook gets the number of the signal that ends the
// run, or 0 at the exit of a fatal message.
using log_exit_hook = void (*)(int signal);
// Adds a hook; the hooks run in the order they were added.
void log_add_exit_hook(log_exit_hook hook);
// Runs the exit hooks for `signal`, once per process: false (and nothing
// run) when an exit already runs them on another thread.
bool log_run_exit_hooks(int signal);
// Called before a fatal message is shown, so nothing draws over it.
void log_set_fatal_notice(void (*notice)());
// Where screen messages go instead of the standard error stream (the
// full-screen display's log window); `fatal` marks a fatal message.
void log_set_screen(void (*show)(const char *text, int fatal));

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
