// Adding a member device to an open filesystem inside a transaction: the
// device gets a new UUID and a DEV_ITEM, the super block counts it, and a
// copy of the super block describing it is written to the device so that
// it is recognised as a member; the commit then writes the checksummed
// super blocks to every member, the new one included.
#pragma once

#include <cstdint>

struct btrfs_root_handle;
struct trans_handle;

// 0, -17 (the device belongs to the filesystem already), -12 (no memory),
// -5 (the super block could not be written) or the error of the device
// item; the last two abort the transaction, the first two change nothing.
int add_device_to_filesystem(trans_handle *trans, btrfs_root_handle *root, int fd, const char *path,
                             uint64_t device_bytes, uint32_t io_width, uint32_t io_align, uint32_t sectorsize);
