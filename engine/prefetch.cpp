// The reader thread and its ring of slots.
#include "prefetch.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "options.h"

// The prefetcher of the road that runs (one at a time, on the main thread),
// for the fatal exit to stop.
static std::atomic<prefetcher *> live_prefetcher;

constexpr uint64_t min_slot_bytes = 4 << 20;
constexpr uint64_t big_slot_bytes = 64 << 20;

uint64_t prefetch_slot_bytes(uint64_t run_bytes) { return run_bytes > min_slot_bytes ? run_bytes : min_slot_bytes; }

int prefetch_slot_count(uint64_t slot_bytes) { return slot_bytes > big_slot_bytes ? 2 : 4; }

prefetcher::prefetcher(uint64_t slot_bytes, int slots, bool aligned, fill_function fill)
    : fill_(std::move(fill)), slots_(slots) {
    for (data_slot &s : slots_) {
        void *p = nullptr;
        if (aligned && posix_memalign(&p, 512, slot_bytes) != 0)
            log_fatal(opt.debug, "%s, %i, memory for read posix_memalign error\n", "main", __LINE__);
        else if (!aligned && !(p = malloc(slot_bytes)))
            log_fatal(opt.debug, "%s, %i, not enough memory\n", "main", __LINE__);
        if (p && aligned) memset(p, 0, slot_bytes);
        s.buf = static_cast<char *>(p);
        s.capacity = slot_bytes;
        free_.push_back(&s);
    }
    reader_ = std::thread([this] {
        reader_loop();
        std::lock_guard<std::mutex> hold(lock_);
        reader_ended_ = true;
        changed_.notify_all();
    });
    live_prefetcher = this;
}

prefetcher::~prefetcher() {
    live_prefetcher = nullptr;
    request_stop();
    reader_.join();
    for (data_slot &s : slots_) free(s.buf);
}

void prefetcher::request_stop() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stop_ = true;
    }
    changed_.notify_all();
}

bool prefetcher::stop_within(std::chrono::seconds patience) {
    request_stop();
    if (!reader_.joinable() || reader_.get_id() == std::this_thread::get_id()) return false;
    bool ended;
    {
        std::unique_lock<std::mutex> hold(lock_);
        ended = changed_.wait_for(hold, patience, [this] { return reader_ended_; });
    }
    if (ended)
        reader_.join();
    else
        reader_.detach();
    return ended;
}

void stop_read_ahead() {
    // A reader waiting for a free slot ends at once, one inside a read when
    // the read returns; one that a stalled pipe holds is not waited for
    // longer than this, the process ends around it.
    constexpr std::chrono::seconds patience(10);
    if (prefetcher *p = live_prefetcher.exchange(nullptr)) p->stop_within(patience);
}

void prefetcher::reader_loop() {
    for (;;) {
        data_slot *slot;
        {
            std::unique_lock<std::mutex> hold(lock_);
            changed_.wait(hold, [this] { return stop_ || !free_.empty(); });
            if (stop_) return;
            slot = free_.front();
            free_.pop_front();
        }
        slot->used = 0;
        slot->runs.clear();
        slot->end = false;
        bool more = fill_(*slot);
        if (!more) slot->end = true;
        {
            std::lock_guard<std::mutex> hold(lock_);
            filled_.push_back(slot);
        }
        changed_.notify_all();
        if (!more) return;
    }
}

data_slot *prefetcher::next() {
    std::unique_lock<std::mutex> hold(lock_);
    if (finished_) return nullptr;
    changed_.wait(hold, [this] { return !filled_.empty(); });
    data_slot *slot = filled_.front();
    filled_.pop_front();
    if (slot->end) finished_ = true;
    return slot;
}

void prefetcher::release(data_slot *slot) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        free_.push_back(slot);
    }
    changed_.notify_all();
}
