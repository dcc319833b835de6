// Pieces the copy roads share: buffer allocation, reading a run of blocks
// from the source with the rescue path, and writing a run to the target at
// its position (or in sequence on a stream).
#pragma once

#include <cstddef>
#include <cstdint>

#include "fs_info.h"
#include "options.h"

extern const char bad_sector_warning[];

// Buffer of `bytes`, 512-byte aligned and zeroed when `aligned`; a failure is
// fatal with the road's memory messages.
char *alloc_road_buffer(uint64_t bytes, bool aligned);
void free_road_buffer(char *buf);

// How a short read of the source is worded.
enum read_wording { read_wording_clone, read_wording_copy };

// Writes at byte `pos` of a seekable target, or appends on a stream.
// Returns true when every byte was written.
bool write_target(int *fd, bool positional, const char *buf, uint64_t bytes, uint64_t pos);
// Writes `count` zero bytes to a stream from a shared zero buffer.
bool write_zeros(int *fd, uint64_t count);

struct iovec;
struct data_slot;
struct slot_run;

// Writes every byte of the iovec list in order (any count, partial writes
// and interruptions handled). Returns false on an error (errno set).
bool writev_all(int fd, iovec *iov, size_t count);
bool pwritev_all(int fd, iovec *iov, size_t count, uint64_t pos);

// A failed write of a run: logged and skipped with -w, fatal otherwise. On a
// target written in sequence it is always fatal: every later block would
// land too early. The restore road words the block number unsigned, the
// copy roads signed.
enum write_wording { write_wording_restore, write_wording_copy };
void report_write_failure(uint64_t block, write_wording wording, bool may_skip);

// How the restore and device-to-device roads reach a block's place: files
// and block devices are written at absolute positions; the standard output
// gets zeros for the stretches passed over; any other target is written in
// sequence and passes over stretches with relative seeks.
enum target_kind { target_positioned, target_stdout, target_sequential };
target_kind target_kind_of(int fd, bool is_stdout);
// Passes over `bytes` of the target (nothing to do when positioned); false
// on failure, with errno set.
bool pass_over_target(int *fd, target_kind kind, uint64_t bytes);

// Starts the kernel's writeback of what was written so far, so a large
// target is written to disk while the source is still being read and the
// final sync has little left to do. No-op for pipes and terminals.
void start_writeback(int fd, uint64_t end_position);

// The reader of the clone and device-to-device roads: runs of used blocks,
// each at most `capacity` blocks, read at their positions.
struct used_run_reader {
    int fd;
    const uint64_t *bitmap;
    uint64_t totalblock;
    uint32_t block_size;
    uint64_t device_size;
    uint64_t capacity;
    uint64_t next_block;
    bool fill(data_slot &slot);
};

// Handles a run whose read failed: rescue with -R after EIO, else the
// road's fatal message. The run's bytes in `buf` are then what the road
// writes.
void settle_failed_run(int fd, char *buf, slot_run &run, read_wording wording);
