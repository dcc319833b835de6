// The log file and log_message. Messages are formatted into a 512-byte
// buffer; they reach the file only when their level is within the debug
// level passed with them, and the screen only when asked. A fatal message
// ends the run unless the force option is set.
#include "log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "display.h"
#include "json_status.h"
#include "options.h"
#include "progress.h"
#include "run_threads.h"

static FILE *log_stream;
// Lines from the main thread and progress threads must not interleave inside
// one message.
static std::mutex log_lock;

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

void log_fail_exit() {
    progress_stop_drawing();
    stop_run_threads();
    json_status_failed();
    ncurses_close();
    fprintf(stderr, "Quorvalin fail, please check %s !\n", opt.logfile ? opt.logfile : default_logfile);
    exit(1);
}

void log_vmessage(int level, int exit_flag, int to_screen, int debug_level, const char *format,
                  va_list args) {
    // A message that ends the run is not drawn over by the progress display.
    if (exit_flag && !opt.force) progress_stop_drawing();
    if (level <= debug_level) {
        char text[log_text_bytes];
        vsnprintf(text, sizeof text, format, args);
        if (to_screen) {
            if (opt.ncurses)
                ncurses_log_print(text, exit_flag);
            else
                fputs(text, stderr);
        }
        std::lock_guard<std::mutex> hold(log_lock);
        if (log_stream) {
            fputs(text, log_stream);
            fflush(log_stream);
        }
    } else if (!exit_flag || opt.force) {
        return;
    }
    if (exit_flag && !opt.force) log_fail_exit();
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
    progress_stop_drawing();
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
