// Sources and targets of a run: opening them with the engine's rules
// (standard streams, direct I/O, the mount check, the compression command,
// the block-file directory), moving whole buffers, sizes, free space, sync
// and the primitives the copy roads use to skip, zero-fill and rescue.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "fs_info.h"
#include "options.h"

struct image_settings;

constexpr int sector_bytes = 512;

int open_source(const char *source, tool_options *o);
// A descriptor; 0 for block-file output (nothing goes through it); -1 when
// the open failed.
int open_target(const char *target, tool_options *o);
// Waits for a compression command (a failure of it is fatal) or closes fd.
int close_target(int fd);
// Whether the target is the pipe to a compression command.
bool target_is_command();

// Moves exactly count bytes; returns count, 0 at the end of the stream
// (rescue_size then holds what moved), -1 on an error.
int64_t io_all(int *fd, char *buf, uint64_t count, int do_write, tool_options *o);
// Quiet reads for the reader thread of the copy roads: the results of
// io_all (count, 0 at the end of the input, -1 on an error) without its log
// lines, and `moved` gets the bytes read before the end. The road logs the
// outcome in stream order (log_read_end).
int64_t pread_all(int fd, char *buf, uint64_t count, uint64_t offset, uint64_t *moved);
int64_t read_all(int fd, char *buf, uint64_t count, uint64_t *moved);
// Logs what io_all logs when a read ends early (end of input or error) and
// keeps the bytes read before the end as the rescue size.
void log_read_end(bool ended, int err, uint64_t moved);
int64_t pwrite_all(int fd, const char *buf, uint64_t count, uint64_t offset);
extern uint64_t rescue_size;

uint64_t get_device_size(int *fd);
// 512-byte blocks, all used, over the whole device (see module.h).
void whole_device_facts(const char *device, const char *fs, fs_info *out);
int check_target_size(int *fd, uint64_t needed);
uint64_t free_space(const char *path);
void check_free_space(const char *path, uint64_t needed);
void check_memory(fs_info facts, image_settings settings, tool_options options);
int check_mount(const char *device, char mount_point[4097]);
void sync_target(int fd, tool_options *o);
// The sync of a block-file run, which has no target descriptor: the same
// lines, and the filesystem holding the block files is flushed.
void sync_block_files(const char *dir, tool_options *o);
void rescue_read_sector(int *fd, uint64_t offset, char sector[512], tool_options *o);
int64_t write_or_seek(int *fd, const char *buf, uint64_t buf_len, uint64_t count, tool_options *o);
int write_or_seek_blocks(int *fd, const char *buf, uint64_t block_size, uint64_t n, tool_options *o,
                         uint64_t *counter);
int remove_tree(const char *path);
char *shell_quote(const char *text);

// True when fd supports positioning (files and devices, not pipes).
bool fd_is_seekable(int fd);
// Makes a pipe descriptor's buffer large, so a stream of image data does not
// cost a context switch every 64 KiB. Harmless on anything else.
void enlarge_pipe(int fd);
