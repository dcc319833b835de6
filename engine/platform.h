// The operating-system queries the engine needs, behind plain functions:
// block-device size, the mount table, filesystem free space, the effective
// user and the compression command's process. Tests may link a stand-in
// defining the same functions.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Size in bytes of a block device; false when the query fails.
bool platform_block_device_size(int fd, uint64_t *bytes);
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
// Waits until a child of this process has ended, without reaping it (its
// own wait still sees it): true with how it ended in `why`; false when
// there is no child.
bool platform_child_ended(char *why, size_t why_bytes);
