// The hooks of an early end (run_exit.h).
#include "run_exit.h"

#include "display.h"
#include "json_status.h"
#include "log.h"
#include "platform.h"
#include "progress.h"
#include "run_threads.h"

static void stop_drawing(int) { progress_stop_drawing(); }

static void stop_threads(int signal) {
    // A signal is handled on a thread of its own while the main thread goes
    // on with the road and owns its threads; the kernel ends them all with
    // the process right after, and no exit handler runs, so none is joined.
    if (signal == 0) stop_run_threads();
}

static void mark_failed(int) { json_status_failed(); }

static void close_display(int signal) {
    // The pause leaves a fatal message readable; a stop asked for needs none.
    if (signal == 0)
        ncurses_close();
    else
        ncurses_end();
}

static void end_by_signal(int signal) {
    // When a fatal exit runs the hooks already, it ends the run.
    if (log_run_exit_hooks(signal)) platform_end_by_signal(signal);
}

void prepare_run_exit() {
    log_set_fatal_notice(progress_stop_drawing);
    log_add_exit_hook(stop_drawing);
    log_add_exit_hook(stop_threads);
    log_add_exit_hook(mark_failed);
    log_add_exit_hook(close_display);
    platform_watch_stop_signals(end_by_signal);
}
