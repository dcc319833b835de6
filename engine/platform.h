// The operating-system queries the engine needs, behind plain functions:
// block-device size, the file behind a loop device, the mount table,
// filesystem free space, the effective user, the compression command's
// process and the signals that stop a run. Tests may link a stand-in
// defining the same functions.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Size in bytes of a block device; false when the query fails.
bool platform_block_device_size(int fd, uint64_t *bytes);
// The file behind the loop device (or partition of one) open on fd: its
// device and inode, as stat gives them for the file. False for any other
// device, a loop device without a file, or a failed query.
bool platform_loop_backing_file(int fd, dev_t *file_dev, ino_t *file_ino);
// Mount directory of the device, if the mount table lists it (both names
// resolved). 1 mounted, 0 not, -1 when the table cannot be read.
int platform_find_mount(const char *device, char mount_point[4097]);
// Free bytes of the filesystem holding path (counting superuser blocks).
bool platform_free_bytes(const char *path, uint64_t *bytes);
bool platform_is_root();
// Starts `command` (one program name, looked up in PATH, no shell, no
// arguments) with its standard input a new pipe and its standard output
// `out_fd`. Returns the pipe's write end and the child's pid, or -1.
int platform_start_command(const char *command, int out_fd, pid_t *pid);
// Waits for the child: 0 when it exited with status 0; else -1 with a
// description of what happened in `why`.
int platform_wait_command(pid_t pid, char *why, size_t why_bytes);
// Calls `on_signal` with the signal's number, on a thread of its own (not
// inside the signal handler), when SIGINT or SIGTERM arrives; a signal that
// was ignored at start stays ignored. A second such signal while the first
// is being handled ends the process at once, as it would without a handler.
// False when the watch could not be set up (the signals then act as usual).
bool platform_watch_stop_signals(void (*on_signal)(int signal));
// Ends the process by `signal`, as if it had no handler: the exit status a
// shell sees is 128 plus the signal's number.
[[noreturn]] void platform_end_by_signal(int signal);
// Waits until a child of this process has ended, without reaping it (its
// own wait still sees it): true with how it ended in `why`; false when
// there is no child.
bool platform_child_ended(char *why, size_t why_bytes);
