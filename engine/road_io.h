// The per-run work of the copy roads, each piece written once: buffers,
// reading runs and recording how each read went, reporting a read that
// failed or ended early (with the rescue path), the checksum groups of the
// data stream, placing a run on the target (passing over free blocks,
// reporting a failed write, starting writeback), block-file runs, the zero
// tail of a stream target and the truncation of a raw file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "block_files.h"
#include "checksum.h"
#include "fs_info.h"
#include "image_format.h"
#include "options.h"

struct iovec;
struct data_slot;
struct slot_run;

extern const char bad_sector_warning[];

// Buffer of `bytes`, 512-byte aligned and zeroed when `aligned`; a failure is
// fatal with the road's memory messages.
char *alloc_road_buffer(uint64_t bytes, bool aligned);
void free_road_buffer(char *buf);

// Notes in `run` how a read of `wanted` bytes went, from its result `got`
// and errno: good, failed, or cut short by the end of the input.
void record_read(slot_run &run, int64_t got, uint64_t wanted);

// How a road words a read that failed or ended early: the clone "read
// error: ", the image reader "read ERROR:", the copies "source read ERROR ".
enum read_wording { read_wording_clone, read_wording_image, read_wording_copy };
// Handles a run whose read failed or ended early: logs it, then with -R
// re-reads a device run that failed with EIO sector by sector into `buf`
// (true: the run's bytes are then good); otherwise the road's fatal message
// (the bad-sector banner for EIO on a device), and false. When the force
// option lets the road go on, the unread part of `buf` (when given) is
// zeroed and its blocks are added to unread_blocks.
bool settle_failed_run(int fd, char *buf, const slot_run &run, read_wording wording);

// The reader of the clone and device-to-device roads: runs of used blocks,
// each at most `capacity` blocks, read at their positions. A run never
// starts past the device end; one that ends past it is read as far as the
// device goes and zero-filled.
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

// The running checksum of a data stream and its group counter. A group runs
// on across runs, slots and chunks; only a stored checksum ends it. With
// `compute` off (a restore with -i) groups are only counted.
struct checksum_groups {
    image_settings s;
    bool compute;
    unsigned char running[checksum_max_size];
    unsigned char finished[checksum_max_size];
    uint32_t group;

    void start(const image_settings &settings, bool compute_sums);
    // Feeds the blocks at `data`, at most n, up to the end of the current
    // group; returns how many it took.
    uint64_t feed(const char *data, uint64_t n, uint32_t block_size);
    // The last feed completed a group: its stored checksum follows.
    bool complete() const { return s.blocks_per_checksum && group == s.blocks_per_checksum; }
    // Ends the completed group: its checksum (logged at level 3), or null
    // when not computing. The running checksum restarts when reseeding.
    const unsigned char *end_group();
    // The checksum of the blocks fed since the last stored one (the
    // trailing checksum of a stream whose last group is short).
    const unsigned char *final();
};
// Logs "<label> = <hex>" at `level` (the hex text is made only when logged).
void log_checksum_code(int level, const char *label, const unsigned char *sum, uint32_t size);

// Where a restore or copy road places its runs. Files and block devices are
// written at absolute positions (the -E offset plus the block's place), so
// a skipped write error never shifts the blocks after it; the standard
// output gets zeros for the stretches passed over; any other target is
// written in sequence and passes over stretches with relative seeks.
enum target_kind { target_positioned, target_stdout, target_sequential };
target_kind target_kind_of(int fd, bool is_stdout);

struct run_target {
    int *fd;
    target_kind kind;
    uint64_t offset;       // bytes before block 0 (option -E)
    uint32_t block_size;
    uint64_t next_block;   // the block the target's position stands at
    uint64_t writeback_started, writeback_previous;
};
run_target run_target_on(int *fd, target_kind kind, uint64_t offset, uint32_t block_size);
// Moves a stream or sequential target past the -E offset (fatal on failure).
void run_target_begin(run_target &t);
// How the restore road and the copy roads word a failed write: the restore
// gives the block unsigned, the copies signed.
enum write_wording { write_wording_restore, write_wording_copy };
// A failed write of the block `block` (errno set): logged and skipped with
// -w when `may_skip`, fatal otherwise.
void report_write_failure(uint64_t block, write_wording wording, bool may_skip);
// Places a run of `blocks` blocks starting at `first_block`: passes over
// the free blocks before it (fatal on failure), writes `bytes` from the
// pieces, and starts writeback. A failed write is reported with
// `report_block` (skipped with -w on a positioned target, else fatal) and
// gives false. The pieces are consumed.
bool place_run(run_target &t, uint64_t first_block, uint64_t blocks, iovec *pieces, size_t count, uint64_t bytes,
               uint64_t report_block, write_wording wording);
// After a copy road's failed write the read and written counts differ:
// fatal unless -w lets the run go on.
void report_short_copy();
// The bytes of a run on the device: a run that starts inside the device and
// ends past its end is cut there (an image's last block may be partial).
uint64_t run_bytes_on_device(const fs_info &f, uint64_t first_block, uint64_t blocks);
// A stream target carries the whole device: zeros after the last run up to
// the end of the last block or to the device size, whichever is further.
// A failure is fatal with `failure_format` (one %s for the error text).
void finish_stream_target(run_target &t, const fs_info &f, const char *failure_format);
// -W on a regular file whose last block is free: the file must still be as
// long as the device, after the -E offset.
void truncate_raw_file(int fd, const fs_info &f, const uint64_t *bitmap);
// Starts the kernel's writeback of what a stream target holds up to
// `end_position`, a stretch at a time (see road_io.cpp).
void start_writeback(int fd, uint64_t end_position, uint64_t *started, uint64_t *previous);

// Writes `count` zero bytes in sequence; false on a failure (errno set).
bool write_zeros(int *fd, uint64_t count);

// A run as a block file named by its byte position, listed in torrent.info;
// with -t only listed. Returns the bytes written (`bytes` with -t), -1 or
// fewer on a failure (errno set).
int64_t write_block_file_run(torrent_state *torrent, const char *data, uint64_t bytes, uint64_t pos);
// Names the reason a block file was not written whole (errno), for the
// roads whose own message has no place for it.
void report_block_file_failure(uint64_t pos);
