// Names of directory entries as the kernel accepts them: 1 to 255 bytes,
// no '/' and no NUL, neither "." nor "..". Checked where an entry is made
// and once more on every leaf before it is written, so that the library
// never writes an entry the kernel would read back as an I/O error.
#pragma once

#include <cstddef>

struct extent_buffer;

// 0, -36 for a name longer than 255 bytes, -22 for any other fault.
int btrfs_check_dir_name(const char *name, size_t len);
// 0, or -117 after an error line naming the first bad name of the leaf's
// directory items, directory indexes and inode references (the item
// layout must have passed the tree checker).
int check_leaf_dir_names(extent_buffer *leaf);
