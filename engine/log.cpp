// The log file and log_message. Messages are formatted into a 512-byte
// buffer; they reach the file only when their level is within the debug
// level passed with them, and the screen only when asked. A fatal message
// ends the run unless the force option is set; what the run must do first
// are hooks it registered, which the log runs without knowing them.
#include "log.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "options.h"

static FILE *log_stream;
// Lines from the main thread and progress threads must not interleave inside
// one message.
static std::mutex log_lock;

constexpr int max_exit_hooks = 8;
static log_exit_hook exit_hooks[max_exit_hooks];
static int exit_hook_count;
static void (*fatal_notice)();
static void (*screen)(const char *text, int fatal);
// Set by the first exit that runs the hooks; the thread running them may
// end in a fatal message of its own, which then exits at once.
static std::atomic<bool> exit_begun;
static thread_local bool running_exit_hooks;
// A fatal message that reached neither the log file (its disk is full) nor
// the standard error stream (it went to the full-screen display, which the
// exit closes): printed there after the display is gone, so the fail line
// never points at an empty log alone.
static char undelivered[log_text_bytes];

void log_open(const char *path) {
    log_stream = fopen(path, "w");
    if (!log_stream) {
        fprintf(stderr, "open logfile %s error\n", path);
        exit(1);
    }
}

void log_close() {
    std::lock_guard<std::mutex> hold(log_lock);
    if (log_stream) fclose(log_stream);
    log_stream = nullptr;
}

void log_add_exit_hook(log_exit_hook hook) {
    if (exit_hook_count < max_exit_hooks) exit_hooks[exit_hook_count++] = hook;
}

void log_set_fatal_notice(void (*notice)()) { fatal_notice = notice; }

void log_set_screen(void (*show)(const char *text, int fatal)) { screen = show; }

bool log_run_exit_hooks(int signal) {
    if (exit_begun.exchange(true)) return false;
    running_exit_hooks = true;
    for (int i = 0; i < exit_hook_count; i++) exit_hooks[i](signal);
    running_exit_hooks = false;
    return true;
}

void log_fail_exit() {
    // Another thread ends the run already (a signal): it ends the process.
    if (!running_exit_hooks && !log_run_exit_hooks(0))
        for (;;) pause();
    if (undelivered[0]) fputs(undelivered, stderr);
    fprintf(stderr, "Quorvalin fail, please check %s !\n", opt.logfile ? opt.logfile : default_logfile);
    exit(1);
}

void log_vmessage(int level, int exit_flag, int to_screen, int debug_level, const char *format,
                  va_list args) {
    bool ends_run = exit_flag && !opt.force;
    // A message that ends the run is not drawn over by the progress display.
    if (ends_run && fatal_notice) fatal_notice();
    if (level <= debug_level) {
        char text[log_text_bytes];
        vsnprintf(text, sizeof text, format, args);
        bool on_stderr = false;
        if (to_screen) {
            if (screen) {
                screen(text, exit_flag);
            } else {
                fputs(text, stderr);
                on_stderr = true;
            }
        }
        std::lock_guard<std::mutex> hold(log_lock);
        bool logged = false;
        if (log_stream) {
            logged = fputs(text, log_stream) >= 0;
            logged = fflush(log_stream) == 0 && logged;
        }
        if (ends_run && !logged && !on_stderr) snprintf(undelivered, sizeof undelivered, "%s", text);
    } else if (!exit_flag || opt.force) {
        return;
    }
    if (ends_run) log_fail_exit();
}

void log_message(int level, int exit_flag, int to_screen, int debug_level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    log_vmessage(level, exit_flag, to_screen, debug_level, format, args);
    va_end(args);
}

void log_fatal(int debug_level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    log_vmessage(0, 1, 1, debug_level, format, args);
    va_end(args);
}

void log_fatal_always(int debug_level, const char *format, ...) {
    // Under the force option log_vmessage leaves the display drawing; this
    // message ends the run all the same.
    if (fatal_notice) fatal_notice();
    va_list args;
    va_start(args, format);
    log_vmessage(0, 1, 1, debug_level, format, args);
    va_end(args);
    log_fail_exit();
}

void log_screen(int level, int debug_level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    log_vmessage(level, 0, 1, debug_level, format, args);
    va_end(args);
}

void log_only(int level, int debug_level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    log_vmessage(level, 0, 0, debug_level, format, args);
    va_end(args);
}
