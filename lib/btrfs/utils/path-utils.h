// Paths on the host: what a path names, canonical device paths (loop and
// device-mapper devices resolved), whether a device or image file is mounted
// and where, the mount that holds a path, opening a mounted Btrfs filesystem
// for control requests, joining paths and a sorted directory walk. Path
// buffers hold 4096 bytes; a result that does not fit is -36. Failures are
// negative error numbers (or null), with the messages named in the code.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

struct btrfs_dev_list;

constexpr size_t path_buffer_size = 4096;

// Status read with stat (links followed); a negative error number when it
// cannot be read, unless said otherwise.
int is_block_device_path(const char *path);
int path_is_regular_file(const char *path);
int path_is_directory(const char *path);
// 1 present, 0 absent, else the negative error number.
int path_is_present(const char *path);
// 1 for a block device or regular file; 0 for anything else or an absent path.
int path_is_blk_or_reg(const char *path);
int path_is_loop_device(const char *path);
// 1 when /proc/self/mounts has exactly this mount point, 0 when not, -1
// when the table cannot be read.
int path_is_mount_point(const char *path);
inline int path_is_device_or_file(const char *path) { return path_is_blk_or_reg(path); }

// The backing file of a loop device into a 4096-byte output.
int loop_backing_file(const char *loop_path, char *out);
// 1 when both paths name the same file or device (a loop device standing for
// its backing file), 0 when not or when one is absent.
int same_device_file(const char *a, const char *b);
// "/dev/mapper/<name>" of a "dm-N" kernel name, or null; the caller frees.
char *dm_mapper_path(const char *kernel_name);
// The canonical path (device-mapper devices by their /dev/mapper name), a
// copy of the path when it cannot be resolved, null for an empty path; the
// caller frees.
char *canonical_device_path(const char *path);

// "first/second", one trailing "/" of each part dropped; -36 beyond 4093 bytes.
int path_join(char *out, const char *first, const char *second);
// The same with three parts; -36 beyond 4092 bytes.
int path_join3(char *out, const char *first, const char *second, const char *third);
inline int path_join2(char *out, const char *first, const char *second) { return path_join(out, first, second); }
int copy_path_checked(char *out, const char *source, size_t out_size);
// POSIX base and directory names ("." for null or empty); the argument may
// be changed and the result may point into it.
char *path_base_name(char *path);
char *path_dir_name(char *path);
// The link target into a 4096-byte output; its length.
int read_link_text(char *out, const char *path);
// 1 when parent is the path or one of its ancestors.
int dir_contains_path(const char *parent, const char *path);
// 0 with the canonical mount point of the Btrfs mount that holds the path
// (new string), 1 when the mount holding it is not Btrfs, -2 when none.
int mount_root_of_path(const char *path, char **mount_root);
// The mount point of the Btrfs mount of that root path and subvolume id.
int find_subvol_mount(const char *root_path, const char *subvol_id, char **mount_point);
// The part of full_path below mount_point; exits 1 when it is not below it.
const char *strip_mount_point(const char *mount_point, const char *full_path);

// Directory walk: entries in byte order of their names, a directory before
// its contents. Kinds below; a non-zero callback result ends the walk.
enum walk_kind { walk_file = 0, walk_dir = 1, walk_dir_unreadable = 2, walk_no_status = 3, walk_symlink = 4 };
struct walk_position {
    int base;   // offset of the last component in the path
    int depth;  // 0 for the start path
};
typedef int (*walk_callback)(const char *path, const struct stat *st, int kind, const walk_position *pos);
int walk_directory(const char *path, walk_callback callback);

// 1 when the device or image behind fd is mounted, 0 when not. For a Btrfs
// member every device of its filesystem is looked for. The mount point goes
// to mount_point (bounded by its size) when given; the scanned filesystem to
// fs_out when given, else it is released when release is set and no open
// filesystem uses it.
int mount_check_where(int fd, const char *path, char *mount_point, size_t size, btrfs_dev_list **fs_out,
                      int sb_read_flags, bool release);
int mount_check(const char *path);
inline int device_mounted_state(const char *path) { return mount_check(path); }
// 0 with the mount point of a mounted Btrfs block device, -22 when it is not
// mounted or not a block device.
int btrfs_mount_of_device(const char *device, char *mount_point, size_t size);

// Descriptors for control requests on a mounted Btrfs filesystem.
int open_btrfs_path(const char *path, bool read_write_files, bool dirs_only);
int open_btrfs_file_or_dir(const char *path);
int open_btrfs_dir(const char *path);
int open_btrfs_path_or_device(const char *path);
