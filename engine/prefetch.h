// A reader thread that fills a small ring of buffers ahead of the road, so
// reading the source overlaps checksumming and writing. The road takes the
// filled buffers in order and hands them back when it is done with them.
// Read errors are recorded in the buffer, never reported by the reader: the
// road reports them in stream order, after everything before them is out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// A stretch of used blocks read into a slot.
struct slot_run {
    uint64_t first_block;
    uint64_t blocks;
    uint64_t offset;  // in the slot's buffer
    uint64_t bytes;   // bytes the run counts as
    int error;        // errno of a failed read, -1 when the input ended early, 0 when the bytes are good
    int end_errno;    // errno when the input ended early
    uint64_t moved;   // bytes read before the input ended
};

struct data_slot {
    char *buf;
    uint64_t capacity;
    uint64_t used;  // bytes filled
    std::vector<slot_run> runs;
    bool end;  // the last slot of the stream
};

class prefetcher {
public:
    // `fill` runs on the reader thread; it fills one slot and returns false
    // once the input is exhausted (the slot it was given then holds the
    // final data, if any, and is marked `end`).
    using fill_function = std::function<bool(data_slot &)>;

    prefetcher(uint64_t slot_bytes, int slots, bool aligned, fill_function fill);
    ~prefetcher();
    prefetcher(const prefetcher &) = delete;
    prefetcher &operator=(const prefetcher &) = delete;

    // The next filled slot, in order; null after the end slot was taken.
    data_slot *next();
    void release(data_slot *slot);
    // Asks the reader to stop and waits for it to end, at most `patience`:
    // then it is joined (true), or left to the process's exit (false), when
    // it stays blocked in a read nothing wakes (a stalled pipe).
    bool stop_within(std::chrono::seconds patience);

private:
    void reader_loop();
    void request_stop();

    fill_function fill_;
    std::vector<data_slot> slots_;
    std::deque<data_slot *> free_, filled_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool stop_ = false, finished_ = false, reader_ended_ = false;
    std::thread reader_;
};

// Stops the read-ahead of the road that runs, if any (the fatal exit).
void stop_read_ahead();

// Slot sizing shared by the roads: a run of `capacity` blocks always fits;
// small buffers are grouped into larger reads. Big buffers get two slots so
// memory stays near the two buffers the memory check assumed.
uint64_t prefetch_slot_bytes(uint64_t run_bytes);
int prefetch_slot_count(uint64_t slot_bytes);
