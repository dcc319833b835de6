// Services the engine offers every filesystem module beside the bitmap
// helpers (bitmap.h) and the byte-order reads (byte_order.h): exact
// positioned reads of the source, and the progress thread that keeps the
// display alive while a long bitmap pass runs on the main thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "progress.h"

// The reason a read_exact call gives when the source ended before the
// bytes asked for: no error number says that.
constexpr int read_ended_early = -1;

// Reads exactly `bytes` at `offset`, finishing short transfers and retrying
// interrupted ones. 0 when every byte came; otherwise the reason: the
// failed read's error number, or read_ended_early. `got` (when given)
// receives the bytes that came.
int read_exact(int fd, void *buf, uint64_t bytes, uint64_t offset, uint64_t *got = nullptr);
// A read_exact reason as message text: the error number's text, or
// "unexpected end of input".
const char *read_failure_text(int reason);

// A progress thread for a module's bitmap pass: it redraws the pass with
// what `position` returns, at once and then every `interval_seconds`, until
// bitmap_progress_stop. Whatever `position` reads while the pass writes it
// must be std::atomic.
struct bitmap_progress_thread {
    std::thread thread;
    std::mutex lock;
    std::condition_variable wake;
    bool done = false;
};

// A thread that cannot be started is fatal: "%s, %i, thread create error\n"
// with "read_bitmap" and `line` (the module's own, part of the fixed text).
// Returns whether the thread runs.
bool bitmap_progress_start(bitmap_progress_thread *t, progress_state *st, int interval_seconds,
                           std::function<uint64_t()> position, int line);
// Wakes the thread and waits for it to end; afterwards nothing but the
// caller touches `st`. Safe when the thread never started.
void bitmap_progress_stop(bitmap_progress_thread *t);
// Stops the bitmap-pass progress thread that runs, if any (the fatal exit
// of a module's pass).
void stop_bitmap_progress();
