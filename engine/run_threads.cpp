// The progress thread of the copy roads, and the stop of every thread of a
// run before a fatal exit (run_threads.h).
#include "run_threads.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "json_status.h"
#include "log.h"
#include "module_services.h"
#include "options.h"
#include "prefetch.h"
#include "progress.h"
#include "run_state.h"

// Never destroyed: the process may end with exit() while the thread object
// is joinable or a waiter uses the lock, and destroying either then would
// end the exit in std::terminate or block it.
static std::mutex &done_lock = *new std::mutex;
static std::condition_variable &done_signal = *new std::condition_variable;
static std::thread &progress = *new std::thread;

// Refreshes the display and the JSON status every -f seconds until the road
// is done; a wake-up on done keeps the finish from waiting out an interval.
static void progress_loop() {
    int64_t interval = opt.fresh > 0 ? opt.fresh : 1;
    while (!copy_done.load()) {
        uint64_t copied = copied_blocks.load(std::memory_order_relaxed);
        uint64_t current = current_block.load(std::memory_order_relaxed);
        if (!opt.quiet) progress_refresh(&copy_progress, copied, current, 0);
        json_status_update(&copy_progress, copied, current, "running");
        std::unique_lock<std::mutex> hold(done_lock);
        done_signal.wait_for(hold, std::chrono::seconds(interval), [] { return copy_done.load() != 0; });
    }
}

void progress_thread_start() {
    try {
        progress = std::thread(progress_loop);
    } catch (...) {
        log_fatal(opt.debug, "%s, %i, thread create error\n", "main", __LINE__);
    }
}

void progress_thread_stop() {
    {
        // Set under the lock, so the thread cannot test it just before this
        // and then sleep through the wake-up.
        std::lock_guard<std::mutex> hold(done_lock);
        copy_done = 1;
    }
    done_signal.notify_all();
    if (progress.joinable() && progress.get_id() != std::this_thread::get_id()) progress.join();
}

void stop_run_threads() {
    stop_read_ahead();
    progress_thread_stop();
    stop_bitmap_progress();
}
