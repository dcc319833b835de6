// Extended attributes: the list an inode keeps in its inline xattr area and
// continues in an optional xattr node, read whole for the printers and the
// checker, and one security attribute set for the file loader's labels.
// Area: a 24-byte header (magic, reference count), then entries (name
// index, name length, value size, name, value; each padded to 4 bytes),
// ended by a zero word.
#pragma once

#include <cstddef>
#include <cstdint>

#include "f2fs_mount_state.h"

constexpr uint32_t F2FS_XATTR_MAGIC = 0xF2F52011;
constexpr int F2FS_XATTR_INDEX_SECURITY = 6;
constexpr int F2FS_XATTR_CREATE = 1;
constexpr int F2FS_XATTR_REPLACE = 2;
constexpr uint32_t F2FS_XATTR_HEADER_SIZE = 24;
constexpr uint32_t F2FS_XATTR_NODE_BYTES = 4072;    // of an xattr node, the part holding the list
constexpr uint32_t F2FS_XATTR_LIST_MAX = 4068;      // header, entries and end word
constexpr uint32_t F2FS_XATTR_VALUE_MAX = 4040;

struct f2fs_xattr_entry {
    uint8_t e_name_index;
    uint8_t e_name_len;
    le16 e_value_size;
    char e_name[];
};
static_assert(sizeof(f2fs_xattr_entry) == 4);

// Bytes of an entry with these sizes.
inline uint32_t xattr_entry_size(uint32_t name_len, uint32_t value_size) {
    return (4 + name_len + value_size + 3) & ~3u;
}

// Bytes of the inline xattr area and its offset in the inode block.
uint32_t inline_xattr_size(const f2fs_inode *inode);
uint32_t inline_xattr_offset(const f2fs_inode *inode);

// A new area of (inline size + 4096) bytes; null when the checker finds the
// xattr node invalid. The caller frees it.
void *read_all_xattrs(f2fs_mount_info *sbi, const f2fs_node *inode);
// The entry after `entry` in an area of `size` bytes, or null at the end
// word or where an entry would run past the area.
const f2fs_xattr_entry *next_xattr_entry(const void *area, size_t size, const f2fs_xattr_entry *entry);
const f2fs_xattr_entry *first_xattr_entry(const void *area, size_t size);

int f2fs_setxattr(f2fs_mount_info *sbi, uint32_t ino, int index, const char *name, const void *value, size_t size,
                  int flags);
int inode_set_selinux(f2fs_mount_info *sbi, uint32_t ino, const char *secon);
