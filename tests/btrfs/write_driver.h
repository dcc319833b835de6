// Pieces of the test-only write driver (write_driver.cpp) shared by its
// command files: failure exit, transactions and commits, and the file
// commands of write_driver_files.cpp.
#pragma once

#include <cstdint>
#include <functional>

#include "kernel-shared/ctree.h"

struct btrfs_fs_handle;
struct btrfs_root_handle;
struct trans_handle;

namespace write_driver {

[[noreturn]] void fail(const char *what, long err);
// Search paths of the command: a failure frees the ones still held before
// it closes the filesystem, so that what stays behind is the library's.
tree_path *new_path();
void free_path(tree_path *path);
uint64_t number(const char *s);
// Calls visit(leaf, slot, key) for every item from `from` on, in key order,
// until it returns false; a search error fails the command.
void walk_items(btrfs_root_handle *root, tree_key from,
                const std::function<bool(extent_buffer *, int, const tree_key &)> &visit);
btrfs_root_handle *tree_of(btrfs_fs_handle *fs, uint64_t id);
trans_handle *start(btrfs_root_handle *root, uint32_t items = 1);
void commit(trans_handle *trans, btrfs_root_handle *root);

// Files of the top directory of the filesystem tree.
void cmd_write_file(btrfs_fs_handle *fs, const char *source, const char *name);
void cmd_truncate(btrfs_fs_handle *fs, const char *name, uint64_t size);
void cmd_unlink(btrfs_fs_handle *fs, const char *name);
void cmd_link(btrfs_fs_handle *fs, const char *existing, const char *name);
void cmd_free_unpin(btrfs_fs_handle *fs, const char *name, const char *source, const char *new_name);

}  // namespace write_driver
