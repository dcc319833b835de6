// Exact positioned reads and the bitmap-pass progress thread, for the
// filesystem modules (module_services.h).
#include "module_services.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "device_io.h"
#include "log.h"
#include "fs_info.h"

int read_exact(int fd, void *buf, uint64_t bytes, uint64_t offset, uint64_t *got) {
    uint64_t moved = 0;
    int64_t r = pread_all(fd, static_cast<char *>(buf), bytes, offset, &moved);
    // A full count is tested first, so a request for 0 bytes that returns 0 counts as success and
    // not as an early end. errno is read before any other call can change it.
    int reason = r == int64_t(bytes) ? 0 : r == 0 ? read_ended_early : errno;
    if (got) *got = moved;
    return reason;
}

const char *read_failure_text(int reason) {
    return reason == read_ended_early ? "unexpected end of input" : strerror(reason);
}

static void run_progress(bitmap_progress_thread *t, progress_state *st, int interval_seconds,
                         std::function<uint64_t()> position) {
    std::unique_lock<std::mutex> hold(t->lock);
    while (!t->done) {
        // The lock is free during position() and the redraw, so bitmap_progress_stop can set
        // `done` without waiting for a slow display.
        hold.unlock();
        uint64_t at = position();
        progress_refresh(st, at, at, 0);
        hold.lock();
        // The predicate also catches a `done` set while the lock was free, so a stop never waits
        // out the interval.
        t->wake.wait_for(hold, std::chrono::seconds(interval_seconds), [t] { return t->done; });
    }
}

// The pass's progress thread that runs (one at a time), for the fatal exit.
static std::atomic<bitmap_progress_thread *> live_bitmap_progress;

bool bitmap_progress_start(bitmap_progress_thread *t, progress_state *st, int interval_seconds,
                           std::function<uint64_t()> position, int line) {
    t->done = false;
    try {
        t->thread = std::thread(run_progress, t, st, interval_seconds, std::move(position));
    } catch (...) {
        log_fatal(module_settings.debug, "%s, %i, thread create error\n", "read_bitmap", line);
        // Reached only when the force option lets log_fatal return; the thread was never
        // registered as live.
        return false;
    }
    live_bitmap_progress = t;
    return true;
}

void bitmap_progress_stop(bitmap_progress_thread *t) {
    bitmap_progress_thread *running = t;
    // Clears the slot only if it still holds this pass. A failed exchange overwrites `running`,
    // hence the copy of `t`.
    live_bitmap_progress.compare_exchange_strong(running, nullptr);
    {
        std::lock_guard<std::mutex> hold(t->lock);
        t->done = true;
    }
    t->wake.notify_all();
    // A stop made on the progress thread itself must not join, since a thread cannot wait for its
    // own end.
    if (t->thread.joinable() && t->thread.get_id() != std::this_thread::get_id()) t->thread.join();
}

void stop_bitmap_progress() {
    if (bitmap_progress_thread *t = live_bitmap_progress.exchange(nullptr)) bitmap_progress_stop(t);
}
