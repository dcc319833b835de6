// Sources and targets of a run: opening and closing them with the engine's
// rules, the compression command, whole transfers, sizes and free space,
// sync, and rescue reads of unreadable sectors. One file per concept:
// device_open, compress_command, device_transfer, device_size, device_sync,
// device_rescue.
//
// Descriptors are passed by pointer (int *fd) where callers across the suite
// pass them so; none of these functions writes through such a pointer.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "fs_info.h"
#include "options.h"

struct image_settings;
struct iovec;

constexpr int sector_bytes = 512;

// The compression command a run writes its image through: the child, the
// pipe into it and the file it writes. pid -1 when there is none.
struct command_target {
    pid_t pid = -1;
    int pipe = -1;
    int out = -1;
};

// Opening and closing (device_open.cpp). What is opened follows the run's
// mode (roads.h).
int open_source(const char *source, tool_options *o);
// A descriptor; 0 for block-file output (nothing goes through it); -1 when
// the open failed. A compression command is recorded in `command`.
int open_target(const char *target, tool_options *o, command_target *command);
// Waits for a compression command (a failure of it is fatal) or closes fd.
int close_target(int fd, command_target *command);
int check_mount(const char *device, char mount_point[4097]);
int remove_tree(const char *path);

// The compression command (compress_command.cpp): the image goes to its
// standard input, it writes the target file that is opened here.
int open_command_target(const char *target, tool_options *o, int base_flags, command_target *command);
int close_command_target(command_target *command);
// Called before a failed write is reported: when the write met a closed
// pipe, the compression command has ended, and how it ended (exit status or
// signal) is the real reason; it is shown first.
void note_command_end(int err);
// A failed write of the image stream, fatal with `format` (its one %s is
// the error text of errno), after note_command_end.
void report_image_write_error(const char *format);

// Whole transfers (device_transfer.cpp). io_all moves exactly count bytes;
// returns count, 0 at the end of the stream, -1 on an error.
int64_t io_all(int *fd, char *buf, uint64_t count, int do_write, tool_options *o);
// Quiet reads for the reader thread of the copy roads: the results of
// io_all (count, 0 at the end of the input, -1 on an error) without its log
// lines, and `moved` gets the bytes read before the end. The road logs the
// outcome in stream order (log_read_end).
int64_t pread_all(int fd, char *buf, uint64_t count, uint64_t offset, uint64_t *moved);
int64_t read_all(int fd, char *buf, uint64_t count, uint64_t *moved);
// Logs what io_all logs when a read ends early (end of input or error).
void log_read_end(bool ended, int err, uint64_t moved);
int64_t pwrite_all(int fd, const char *buf, uint64_t count, uint64_t offset);
// Every byte of an iovec list, in sequence or at `pos`; false on an error
// (errno set). The list is consumed.
bool writev_all(int fd, iovec *iov, size_t count);
bool pwritev_all(int fd, iovec *iov, size_t count, uint64_t pos);
// True when fd supports positioning (files and devices, not pipes).
bool fd_is_seekable(int fd);
// Makes a pipe descriptor's buffer large, so a stream of image data does not
// cost a context switch every 64 KiB. Harmless on anything else.
void enlarge_pipe(int fd);

// Sizes, free space and memory (device_size.cpp).
uint64_t get_device_size(int *fd);
// 512-byte blocks, all used, over the whole device (see module.h).
void whole_device_facts(const char *device, const char *fs, fs_info *out);
int check_target_size(int *fd, uint64_t needed);
// The bytes a target must hold to take `device_size` bytes after the -E
// offset (the most a 64-bit size can say, when the sum would wrap).
uint64_t target_bytes_needed(uint64_t device_size, const tool_options &o);
uint64_t free_space(const char *path);
void check_free_space(const char *path, uint64_t needed);
void check_memory(fs_info facts, image_settings settings, tool_options options);

// Sync (device_sync.cpp).
void sync_target(int fd, tool_options *o);
// The sync of a block-file run, which has no target descriptor: the same
// lines, and the filesystem holding the block files is flushed.
void sync_block_files(const char *dir, tool_options *o);

// Rescue reads (device_rescue.cpp): an unreadable sector comes back as the
// placeholder "BADSECTOR", a NUL and 502 '?'.
void rescue_read_sector(int *fd, uint64_t offset, char sector[512], tool_options *o);
// Re-reads a failed run sector by sector from byte `pos`; never past `bytes`.
void rescue_read_run(int fd, char *buf, uint64_t pos, uint64_t bytes);

// Named by the I/O description but called by no program (unreached.cpp).
int64_t write_or_seek(int *fd, const char *buf, uint64_t buf_len, uint64_t count, tool_options *o);
int write_or_seek_blocks(int *fd, const char *buf, uint64_t block_size, uint64_t n, tool_options *o,
                         uint64_t *counter);
char *shell_quote(const char *text);
