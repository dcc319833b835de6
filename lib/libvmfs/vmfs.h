// The VMFS volume library: volumes and the logical volume they form, the
// four metadata bitmaps, block ids, inodes, files, directories and the
// filesystem handle, read and (on a read-write open of a VMFS 3 volume)
// changed under heartbeats and metadata locks. The VMFS imaging modules and
// the type probe only read through it. Functions return negative errno
// values, -1 or NULL and print their own messages on the standard error
// stream; nothing here ends the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "vmfs_layout.h"

// Open flags shared by volumes, the logical volume and the filesystem.
constexpr uint32_t vmfs_flag_verbosity = 0x0F;
constexpr uint32_t vmfs_flag_read_write = 0x10;
constexpr uint32_t vmfs_flag_allow_missing_extents = 0x20;

// ---------------------------------------------------------------------------
// Host identity and utilities (vmfs_host.cpp)

int vmfs_init_host();
uint64_t vmfs_read_host_uptime();
void vmfs_print_host_identity();
void vmfs_copy_host_uuid(uint8_t *uuid);
char *vmfs_format_uuid(const uint8_t *uuid, char *buf);  // buf: 37 bytes
char *vmfs_format_time(time_t t, char *buf, size_t size);
char *vmfs_format_mode(uint32_t mode, char *buf);  // buf: 11 bytes
int vmfs_count_bits_in_byte(uint8_t byte);
void *vmfs_alloc_aligned_buffer(size_t len);
void vmfs_free_aligned_buffer(void *buf);
ssize_t vmfs_pread_retrying(int fd, void *buf, size_t len, uint64_t pos);
ssize_t vmfs_pwrite_retrying(int fd, const void *buf, size_t len, uint64_t pos);
char *vmfs_path_dirname(const char *path);
char *vmfs_path_basename(const char *path);

// The retry loop behind the two transfers, over any positioned transfer
// (tests hand it a stand-in that fails on purpose).
typedef ssize_t (*vmfs_transfer_fn)(int fd, void *buf, size_t len, off_t pos);
ssize_t vmfs_transfer_retrying(vmfs_transfer_fn op, int fd, void *buf, size_t len, uint64_t pos);

// ---------------------------------------------------------------------------
// Devices: volumes and the logical volume (vmfs_volume.cpp, vmfs_lvm.cpp)

struct vmfs_device_ops {
    ssize_t (*read)(const vmfs_device_ops *dev, uint64_t pos, void *buf, size_t len);
    ssize_t (*write)(const vmfs_device_ops *dev, uint64_t pos, const void *buf, size_t len);
    int (*reserve)(const vmfs_device_ops *dev, uint64_t pos);
    int (*release)(const vmfs_device_ops *dev, uint64_t pos);
    void (*close)(vmfs_device_ops *dev);
    const uint8_t *uuid;  // the logical-volume UUID this device belongs to
};

struct vmfs_volume {
    vmfs_device_ops dev;  // first: a volume is used through its operations
    char *device;
    int fd;
    uint32_t flags;
    uint32_t is_blkdev;
    uint64_t base;  // device offset of the VolInfo
    uint32_t magic;
    uint32_t version;
    uint8_t lun;
    char *name;
    uint32_t kept;
    uint8_t uuid[16];
    uint64_t lvm_desc[2];
    uint8_t lvm_uuid[16];
    uint32_t num_segments;
    uint32_t first_segment;
    uint32_t last_segment;
    uint32_t num_extents;
};

struct vmfs_lvm {
    vmfs_device_ops dev;  // first
    uint32_t flags;
    uint8_t uuid[16];
    uint32_t expected_extents;
    uint64_t lvm_desc[2];
    uint32_t num_extents;
    vmfs_volume *extents[vmfs_max_extents];  // sorted by first segment
};

vmfs_volume *vmfs_open_volume(const char *path, uint32_t flags);
ssize_t vmfs_volume_read(const vmfs_device_ops *dev, uint64_t pos, void *buf, size_t len);
ssize_t vmfs_volume_write(const vmfs_device_ops *dev, uint64_t pos, const void *buf, size_t len);
int vmfs_volume_reserve(const vmfs_device_ops *dev, uint64_t pos);
int vmfs_volume_release(const vmfs_device_ops *dev, uint64_t pos);
void vmfs_volume_close(vmfs_device_ops *dev);

// SCSI requests on a descriptor (vmfs_scsi.cpp): 0 or -1.
int vmfs_scsi_reserve(int fd);
int vmfs_scsi_release(int fd);
// The LUN of a SCSI device, or -1 when the device does not answer.
int vmfs_scsi_get_lun(int fd);

vmfs_lvm *vmfs_create_lvm(uint32_t flags);
int vmfs_add_lvm_extent(vmfs_lvm *lvm, vmfs_volume *vol);
int vmfs_finish_lvm(vmfs_lvm *lvm);
ssize_t vmfs_read_lvm(const vmfs_device_ops *dev, uint64_t pos, void *buf, size_t len);
ssize_t vmfs_write_lvm(const vmfs_device_ops *dev, uint64_t pos, const void *buf, size_t len);
int vmfs_reserve_lvm(const vmfs_device_ops *dev, uint64_t pos);
int vmfs_release_lvm(const vmfs_device_ops *dev, uint64_t pos);
void vmfs_close_lvm(vmfs_device_ops *dev);
bool vmfs_is_lvm(const vmfs_device_ops *dev);

// ---------------------------------------------------------------------------
// Metadata bitmaps (vmfs_bitmap.cpp)

struct vmfs_file;
struct vmfs_dir;
struct vmfs_filesystem;
struct vmfs_inode_record;

struct vmfs_metadata_header {
    uint32_t magic;
    uint64_t pos;
    uint64_t hb_pos;
    uint64_t hb_seq;
    uint64_t obj_seq;
    uint32_t hb_lock;
    uint8_t hb_uuid[16];
    uint64_t mtime;
};

struct vmfs_bitmap_header {
    uint32_t items_per_entry;
    uint32_t entries_per_area;
    uint32_t header_size;
    uint32_t item_size;
    uint32_t area_size;
    uint32_t total_items;
    uint32_t area_count;
};

struct vmfs_bitmap_entry {
    vmfs_metadata_header mdh;
    uint32_t id;
    uint32_t total;
    uint32_t free;
    uint32_t ffree;
    uint8_t bitmap[vmfs_bme_bitmap_bytes];
};

struct vmfs_bitmap {
    vmfs_file *file;  // owned
    vmfs_bitmap_header bmh;
    // The last entry read, kept for status queries of read-only filesystems.
    bool cache_valid;
    uint64_t cache_pos;
    vmfs_bitmap_entry cache_entry;
    // Entries the last count or walk could not believe (more free items
    // than items, more items than an entry holds), and the first of them;
    // a walk takes all their items as allocated.
    uint32_t damaged_entries;
    uint32_t first_damaged_entry;
};

typedef int (*vmfs_bitmap_walk_fn)(vmfs_bitmap *b, uint32_t item, void *data);

void vmfs_parse_metadata_header(vmfs_metadata_header *mdh, const uint8_t *buf);
void vmfs_build_metadata_header(const vmfs_metadata_header *mdh, uint8_t *buf);
vmfs_bitmap *vmfs_open_bitmap(vmfs_file *f);
vmfs_bitmap *vmfs_open_bitmap_by_path(vmfs_dir *dir, const char *path);
vmfs_bitmap *vmfs_open_bitmap_by_inode(vmfs_inode_record *inode);
vmfs_bitmap *vmfs_open_bitmap_on_host_file(const char *path);
void vmfs_close_bitmap(vmfs_bitmap *b);
void vmfs_copy_bitmap_header(const vmfs_bitmap *from, vmfs_bitmap *to);
uint64_t vmfs_bitmap_entry_offset(const vmfs_bitmap *b, uint32_t entry, uint32_t item);
uint64_t vmfs_bitmap_item_offset(const vmfs_bitmap *b, uint32_t entry, uint32_t item);
int vmfs_read_bitmap_entry(vmfs_bitmap *b, uint32_t entry, uint32_t item, vmfs_bitmap_entry *out);
bool vmfs_read_bitmap_item(vmfs_bitmap *b, uint32_t entry, uint32_t item, uint8_t *buf);
int vmfs_test_item_allocated(const vmfs_bitmap *b, const vmfs_bitmap_entry *e, uint32_t entry, uint32_t item);
// Both note the entries whose counts cannot be right in the bitmap record;
// the count leaves them out, the walk reports every item of theirs (within
// the header's count), since leaving one out could lose a block in use.
uint32_t vmfs_count_allocated_items(vmfs_bitmap *b);
int vmfs_walk_allocated_items(vmfs_bitmap *b, vmfs_bitmap_walk_fn cb, void *data);
int vmfs_check_bitmap(vmfs_bitmap *b);
// The check across the bitmaps and the tree (vmfs_check.cpp): every
// allocated item belongs to an inode reachable from the root, and every
// item an inode names is allocated and named by no other inode. Each
// problem is printed on standard output; returns their number.
int vmfs_check_allocations(vmfs_filesystem *fs);
// Parses a 1024-byte entry; -1 when its counts cannot be right (more items
// than an entry holds, more free items than items).
int vmfs_parse_bitmap_entry(const vmfs_bitmap *b, const uint8_t *buf, vmfs_bitmap_entry *out);

// Changing the bitmaps (vmfs_bitmap_write.cpp). An entry is changed only
// while its metadata lock is held; items of a metadata file are written
// within the file's own blocks, which never grow.
void vmfs_build_bitmap_entry(const vmfs_bitmap_entry *e, uint8_t *buf);
// The logical-volume position of [file_pos, file_pos + len) of a metadata
// file, which must lie within one allocated file block; -1 otherwise.
int vmfs_bitmap_lv_pos(const vmfs_bitmap *b, uint64_t file_pos, uint64_t len, uint64_t *lv);
int vmfs_write_bitmap_entry(vmfs_filesystem *fs, const vmfs_bitmap_entry *e);
bool vmfs_write_bitmap_item(vmfs_bitmap *b, uint32_t entry, uint32_t item, const uint8_t *buf);
int vmfs_set_item_status(const vmfs_bitmap *b, vmfs_bitmap_entry *e, uint32_t entry, uint32_t item, int allocate);
int vmfs_take_free_item(vmfs_bitmap_entry *e);
int vmfs_lock_entry_with_free_items(vmfs_bitmap *b, uint32_t area, uint32_t wanted, vmfs_bitmap_entry *out);
int vmfs_find_entry_with_free_items(vmfs_bitmap *b, uint32_t wanted, vmfs_bitmap_entry *out);

// ---------------------------------------------------------------------------
// Block ids, block status and block reads (vmfs_block.cpp)

struct vmfs_block_info {
    uint32_t entry;
    uint32_t item;
    uint32_t flags;
    uint32_t type;
};

// A block id: the type in bits 0-2, where the object lies in the rest.
typedef uint32_t vmfs_block_id;

inline uint32_t vmfs_block_type(vmfs_block_id id) { return id & 7; }
int vmfs_decode_block_id(vmfs_block_id id, vmfs_block_info *out);  // -1 for types 5-7
vmfs_block_id vmfs_compose_fb(uint32_t entry, uint32_t item, uint32_t items_per_entry);
vmfs_block_id vmfs_compose_sb(uint32_t entry, uint32_t item);
vmfs_block_id vmfs_compose_pb(uint32_t entry, uint32_t item);
vmfs_block_id vmfs_compose_fd(uint32_t entry, uint32_t item);
vmfs_bitmap *vmfs_bitmap_of_type(const vmfs_filesystem *fs, uint32_t type);

int vmfs_query_block_status(vmfs_filesystem *fs, uint32_t id);
ssize_t vmfs_read_file_block_raw(const vmfs_filesystem *fs, uint32_t fb, uint64_t offset, void *buf, size_t len);
ssize_t vmfs_read_file_block(const vmfs_filesystem *fs, uint32_t id, uint64_t pos, uint8_t *buf, size_t len);
ssize_t vmfs_read_sub_block(const vmfs_filesystem *fs, uint32_t id, uint64_t pos, uint8_t *buf, size_t len);

// Allocation and release (vmfs_alloc.cpp).
int vmfs_change_block_status(vmfs_filesystem *fs, uint32_t id, int allocate);
int vmfs_mark_block_allocated(vmfs_filesystem *fs, uint32_t id);
int vmfs_release_block(vmfs_filesystem *fs, uint32_t id);
int vmfs_allocate_block(vmfs_filesystem *fs, uint32_t type, uint32_t *id);
// The logical-volume position of the bitmap entry that accounts for block
// `id`; -1 when no entry of its bitmap holds it.
int vmfs_block_entry_pos(const vmfs_filesystem *fs, uint32_t id, uint64_t *lv);

// Block writes (vmfs_block_write.cpp).
// A file block that holds volume metadata: the blocks before the FDC (the
// filesystem information and the heartbeats) and the blocks of the four
// metadata files. No file's data is written there, nor is one released.
bool vmfs_is_metadata_block(const vmfs_filesystem *fs, uint32_t fb);
// 0 when a file may write or release `id` as a block of `type`: of that
// type, inside its bitmap, and for a file block not metadata; -5 otherwise
// (damage: a pointer naming an inode, a pointer block, a metadata block, or
// a block past the volume's end).
int vmfs_check_owned_block(const vmfs_filesystem *fs, uint32_t id, uint32_t type);
int vmfs_zero_file_block(vmfs_filesystem *fs, uint32_t id);
int vmfs_free_pointer_block_range(vmfs_filesystem *fs, uint32_t pb_id, uint32_t first, uint32_t end);
// The same, with the count apart from the result (0 or a negative errno).
int vmfs_free_pointer_range(vmfs_filesystem *fs, uint32_t pb_id, uint32_t first, uint32_t end, uint64_t *freed);
ssize_t vmfs_write_file_block_raw(const vmfs_filesystem *fs, uint32_t fb, uint64_t offset, const void *buf,
                                  size_t len);
ssize_t vmfs_write_file_block(const vmfs_filesystem *fs, uint32_t id, uint64_t pos, const uint8_t *buf, size_t len);
ssize_t vmfs_write_sub_block(const vmfs_filesystem *fs, uint32_t id, uint64_t pos, const uint8_t *buf, size_t len);

// ---------------------------------------------------------------------------
// Inodes (vmfs_inode.cpp)

struct vmfs_inode_record {
    vmfs_metadata_header mdh;
    uint32_t id;
    uint32_t id2;  // record id
    uint32_t nlink;
    uint32_t type;
    uint32_t flags;
    uint64_t size;
    uint64_t blk_size;
    uint64_t blk_count;
    uint32_t mtime;
    uint32_t ctime;
    uint32_t atime;
    uint32_t uid;
    uint32_t gid;
    uint32_t mode;  // permission bits
    uint32_t zla;   // addressing form
    uint32_t tbz;
    uint32_t cow;
    uint32_t cmode;  // full mode: permission bits with the file kind
    uint32_t rdm_id;
    uint32_t blocks[vmfs_inode_blocks];
    uint8_t data[vmfs_inode_content_bytes];  // inline content
    vmfs_filesystem *fs;
    uint32_t ref_count;
    vmfs_inode_record *next;
    vmfs_inode_record **pprev;
    uint32_t update_flags;
    // Raised at every change of the content, so that directory handles
    // holding a copy of it read it again.
    uint32_t content_gen;
    // Holds of the inode's metadata lock by this host (vmfs_lock_inode;
    // nested holds count): while held, the record is written under it.
    uint32_t lock_depth;
};

constexpr uint32_t vmfs_update_fields = 0x01;  // fields changed
constexpr uint32_t vmfs_update_blocks = 0x02;  // block list (content) changed

typedef void (*vmfs_inode_walk_fn)(const vmfs_inode_record *inode, uint32_t pb_id, uint32_t id, void *data);

int vmfs_parse_inode(vmfs_inode_record *inode, const uint8_t *buf);
int vmfs_read_inode(vmfs_filesystem *fs, uint32_t id, vmfs_inode_record *inode);
vmfs_inode_record *vmfs_acquire_inode(vmfs_filesystem *fs, uint32_t id);
// Puts a record (its id and filesystem set) at the head of its cache bucket.
void vmfs_cache_inode(vmfs_inode_record *inode);
uint32_t vmfs_inode_release(vmfs_inode_record *inode);
int vmfs_map_file_offset(const vmfs_inode_record *inode, uint64_t pos, uint32_t *id);
int vmfs_walk_inode_blocks(const vmfs_inode_record *inode, vmfs_inode_walk_fn cb, void *data);
int vmfs_stat_inode(const vmfs_inode_record *inode, struct stat *st);
int vmfs_stat_inode_by_blkid(vmfs_filesystem *fs, uint32_t id, struct stat *st);

// Changing inodes (vmfs_inode_write.cpp).
int vmfs_write_inode(vmfs_inode_record *inode, int with_blocks);
// Writes the record now when it has changes, and forgets them once written.
int vmfs_flush_inode(vmfs_inode_record *inode);
// Holding an inode while other hosts share the volume. The lock is taken
// for a change that reads and rewrites the inode (a directory's entries):
// the inode is read again under it, since another host may have changed it
// after this record was read; writes of the record go out under the lock
// until the last hold is dropped. 0, -16 (held elsewhere, no heartbeat),
// -5, -30.
int vmfs_lock_inode(vmfs_inode_record *inode);
int vmfs_unlock_inode(vmfs_inode_record *inode);
// Reads a cached record again when another host changed the inode since
// (writable filesystems only; a record with changes of its own is kept).
void vmfs_refresh_inode(vmfs_inode_record *inode);
int vmfs_map_file_offset_for_write(vmfs_inode_record *inode, uint64_t pos, uint32_t *id);
// The same for a write of `len` bytes at pos: a block the write covers whole
// is not zeroed first.
int vmfs_map_file_range_for_write(vmfs_inode_record *inode, uint64_t pos, uint64_t len, uint32_t *id);
int vmfs_inode_aggregate_pb(vmfs_inode_record *inode, uint64_t new_size);
// The bitmap entries one change will rewrite, locked together before it
// changes anything: a lock another live host holds then refuses the change
// while the volume is still as it was. The entries are locked in the order
// of their positions; the change's own calls then hold them once more
// (vmfs_lock_set_add, _take and _drop below, with the metadata locks).
struct vmfs_lock_set {
    uint64_t *pos;              // entry positions, sorted and unique once taken
    vmfs_metadata_header *mdh;  // the headers of the locks taken
    uint32_t count;
    uint32_t cap;
    uint32_t taken;
    int error;  // the first failure of an add
};

// A move to the next addressing form, kept open while the write that needs
// it runs: the old form's sub-blocks are released only by
// vmfs_finish_form_change, and vmfs_undo_form_change releases what the new
// form took and puts the old one back, so that a write that fails before
// any byte lands leaves the file as it was. The entries of those
// sub-blocks are locked before anything moves and stay locked until the
// change is finished or undone.
struct vmfs_form_change {
    bool changed;
    uint32_t zla;
    uint64_t blk_size;
    uint64_t blk_count;
    uint32_t tbz;
    uint32_t update_flags;
    uint32_t blocks[vmfs_inode_blocks];
    vmfs_lock_set locks;  // the entries of the sub-blocks the change gives back
};
int vmfs_begin_form_change(vmfs_inode_record *inode, uint64_t new_size, vmfs_form_change *fc);
int vmfs_finish_form_change(vmfs_inode_record *inode, vmfs_form_change *fc);
void vmfs_undo_form_change(vmfs_inode_record *inode, vmfs_form_change *fc);
// 0 when truncating to new_size can release what it would release: a known
// form, a size the form can hold, and every block id it names of the type
// its place allows; -5 (damage) or -27 otherwise. Nothing is changed. With
// `locks`, the bitmap entries of the blocks the truncation releases are
// added to it.
int vmfs_check_truncate(const vmfs_inode_record *inode, uint64_t new_size, vmfs_lock_set *locks);
int vmfs_truncate_inode(vmfs_inode_record *inode, uint64_t new_size);
int vmfs_create_inode(vmfs_filesystem *fs, uint32_t type, uint32_t mode, vmfs_inode_record **out);
int vmfs_chmod_inode(vmfs_inode_record *inode, uint32_t mode);
// The largest size the file can reach in the addressing forms it may still
// move to (a directory also stays within what is read into memory).
uint64_t vmfs_inode_capacity(const vmfs_inode_record *inode);
// Zeros [from, to) within the block that holds `from` (bytes past a file's
// old end, which may hold what the file held before it shrank).
int vmfs_zero_inode_tail(vmfs_inode_record *inode, uint64_t from, uint64_t to);

// ---------------------------------------------------------------------------
// Files (vmfs_file.cpp)

constexpr uint8_t vmfs_file_host = 0x02;

struct vmfs_file {
    vmfs_inode_record *inode;
    int host_fd;
    uint8_t flags;
};

vmfs_file *vmfs_open_host_file(const char *path);
vmfs_file *vmfs_open_file_from_inode(vmfs_inode_record *inode);
vmfs_file *vmfs_open_file_by_blkid(vmfs_filesystem *fs, uint32_t id);
vmfs_file *vmfs_open_file_by_path(vmfs_dir *dir, const char *path);
int vmfs_close_file(vmfs_file *f);
ssize_t vmfs_read_file(vmfs_file *f, uint8_t *buf, size_t len, uint64_t pos);
int vmfs_file_dump(vmfs_file *f, uint64_t start, uint64_t end, FILE *out);
int vmfs_stat_file(const vmfs_file *f, struct stat *st);
int vmfs_stat_path(vmfs_dir *dir, const char *path, struct stat *st);
int vmfs_lstat_path(vmfs_dir *dir, const char *path, struct stat *st);
uint64_t vmfs_file_size(const vmfs_file *f);

// Changing files (vmfs_file_write.cpp). A change holds the inode's lock
// from before it changes anything (-16 while another live host holds it).
// Writes and truncations of a directory are refused (-21): its content is
// its entries, which only the directory layer changes, through the two
// calls after these (which refuse anything but a directory, -20).
ssize_t vmfs_write_file(vmfs_file *f, const uint8_t *buf, size_t len, uint64_t pos);
int vmfs_truncate_file(vmfs_file *f, uint64_t size);
ssize_t vmfs_write_dir_file(vmfs_file *f, const uint8_t *buf, size_t len, uint64_t pos);
int vmfs_truncate_dir_file(vmfs_file *f, uint64_t size);
int vmfs_truncate_path(vmfs_dir *dir, const char *path, uint64_t size);
int vmfs_chmod_file(vmfs_file *f, uint32_t mode);
int vmfs_chmod_path(vmfs_dir *dir, const char *path, uint32_t mode);
int vmfs_create_file_in_dir(vmfs_dir *dir, const char *name, uint32_t mode, vmfs_inode_record **out);
vmfs_file *vmfs_create_file_by_path(vmfs_dir *dir, const char *path, uint32_t mode);
int vmfs_delete_file(vmfs_dir *dir, const char *name);

// ---------------------------------------------------------------------------
// Directories (vmfs_dir.cpp)

struct vmfs_dirent {
    uint32_t type;
    uint32_t block_id;
    uint32_t record_id;
    char name[vmfs_dirent_name_bytes + 1];
};

struct vmfs_dir {
    vmfs_file *file;  // owned
    uint32_t pos;     // entry index
    vmfs_dirent dirent;
    uint8_t *buf;      // the whole directory, or NULL
    uint32_t buf_gen;  // the inode's content_gen when buf was read
};

vmfs_dir *vmfs_open_dir_from_file(vmfs_file *f);
vmfs_dir *vmfs_open_dir_from_inode(vmfs_inode_record *inode);
vmfs_dir *vmfs_open_dir_by_blkid(vmfs_filesystem *fs, uint32_t id);
vmfs_dir *vmfs_open_dir_by_path(vmfs_dir *dir, const char *path);
int vmfs_close_dir(vmfs_dir *d);
const vmfs_dirent *vmfs_next_dir_entry(vmfs_dir *d);
const vmfs_dirent *vmfs_find_dir_entry(vmfs_dir *d, const char *name);
uint32_t vmfs_resolve_path(vmfs_dir *dir, const char *path, int follow);
vmfs_filesystem *vmfs_dir_fs(const vmfs_dir *d);
void vmfs_cache_dir_content(vmfs_dir *d);

// Changing directories (vmfs_dir_write.cpp).
// 0 for a name an entry can hold: not empty, no '/', at most 128 bytes
// (-22, -36 otherwise).
int vmfs_check_entry_name(const char *name);
// Holding a directory for a change: its inode lock, the directory read
// again under it (another host may have changed it). 0, -5 for a directory
// whose size is no whole number of entries (new entries would land between
// entries), or vmfs_lock_inode's failure. Holds nest. The unlock returns
// `result` when that is a failure, else its own.
int vmfs_lock_dir(vmfs_dir *dir);
int vmfs_unlock_dir(vmfs_dir *dir, int result);
// A hard link to a directory is refused (-1): it would make a cycle, or
// keep naming the directory's descriptor after rmdir released it through
// the other name. The inode's lock is held across the link (-16).
int vmfs_link_in_dir(vmfs_dir *dir, const char *name, vmfs_inode_record *inode);
// The same for an inode nobody else reaches yet (a new file or directory,
// its "." and ".."), or for the directory that ".." names when the caller
// holds it: into a directory the caller holds locked (vmfs_lock_dir) or
// that is new itself. No lock of the inode is taken here.
int vmfs_link_new_inode(vmfs_dir *dir, const char *name, vmfs_inode_record *inode);
int vmfs_unlink_dir_entry(vmfs_dir *dir, uint64_t pos, const vmfs_dirent *entry);
int vmfs_make_dir(vmfs_dir *dir, const char *name, uint32_t mode, vmfs_inode_record **out);
int vmfs_make_dir_by_path(vmfs_dir *dir, const char *path, uint32_t mode);
int vmfs_remove_dir(vmfs_dir *dir, const char *name);

// ---------------------------------------------------------------------------
// Filesystem open and close (vmfs_fs.cpp)

constexpr uint32_t vmfs_inode_cache_buckets = 256;

// One heartbeat slot, as on disk.
struct vmfs_heartbeat {
    uint32_t magic;
    uint64_t pos;
    uint64_t seq;
    uint64_t uptime;
    uint8_t uuid[16];
    uint32_t kept;
};

// A metadata lock this filesystem holds, and how many of its calls hold it.
struct vmfs_held_lock {
    uint64_t pos;
    uint32_t depth;
};

struct vmfs_filesystem {
    uint32_t debug_level;
    uint32_t fs_magic;
    uint32_t vol_version;
    uint32_t version;
    uint32_t mode;
    uint8_t uuid[16];
    char *label;
    uint64_t ctime;
    uint64_t block_size;
    uint32_t kept[3];
    uint8_t lvm_uuid[16];
    vmfs_device_ops *dev;  // the logical volume
    vmfs_bitmap *fbb;
    vmfs_bitmap *sbc;
    vmfs_bitmap *pbc;
    vmfs_bitmap *fdc;
    vmfs_heartbeat hb;  // the slot taken last; magic active while it is ours
    uint32_t hb_id;
    uint64_t hb_seq;
    uint32_t hb_refcount;
    uint64_t hb_expire;    // host uptime when the slot is due to be renewed
    uint64_t hb_lease_us;  // how long another host's unchanged slot takes to count as gone
    // From the first slot claim to the close a thread renews the slot as
    // time passes, so that an open but idle host stays live. The mutex
    // keeps the slot record and the device's reservation to one thread at
    // a time; the thread changes only the slot's uptime and, when another
    // host took the slot over, its magic.
    pthread_mutex_t hb_mutex;
    pthread_cond_t hb_wake;
    pthread_t hb_thread;
    bool hb_thread_running;
    bool hb_stop;
    vmfs_held_lock *held_locks;  // sorted by position
    uint32_t held_count;
    uint32_t held_cap;
    uint32_t inode_gen;
    uint32_t inode_hash_buckets;
    vmfs_inode_record **inodes;
};

vmfs_filesystem *vmfs_open_filesystem(const char *const *paths, uint32_t flags);
void vmfs_close_filesystem(vmfs_filesystem *fs);
int vmfs_read_fsinfo(vmfs_filesystem *fs);
int vmfs_open_metadata_files(vmfs_filesystem *fs);
vmfs_bitmap *vmfs_open_metadata_bitmap(vmfs_dir *root, const char *name, uint32_t max_item, uint32_t max_entry,
                                       const char *desc);
// Device offset of the first extent's volume information: 1 MiB, or 1 MiB
// past the start of its partition of type 0xFB. Logical position 0 of a
// volume on one device lies 16 MiB after it.
uint64_t vmfs_fs_volume_base(const vmfs_filesystem *fs);
// True for a filesystem whose device has no write operation.
inline bool vmfs_fs_readonly(const vmfs_filesystem *fs) { return !fs->dev || !fs->dev->write; }

// ---------------------------------------------------------------------------
// Heartbeats and metadata locks (vmfs_heartbeat.cpp, vmfs_lock.cpp)

// The device's reservation around a read and rewrite of a slot or a lock;
// a device without reservations has nothing to take. 0, or -1 (reported).
int vmfs_reserve_device(const vmfs_device_ops *dev, uint64_t pos);
void vmfs_release_device(const vmfs_device_ops *dev, uint64_t pos);
void vmfs_parse_heartbeat(vmfs_heartbeat *hb, const uint8_t *buf);
void vmfs_build_heartbeat(const vmfs_heartbeat *hb, uint8_t *buf);
void vmfs_print_heartbeat(const vmfs_heartbeat *hb);
int vmfs_show_active_heartbeats(vmfs_filesystem *fs);
int vmfs_claim_heartbeat_slot(vmfs_filesystem *fs, uint32_t slot, vmfs_heartbeat *hb);
int vmfs_free_heartbeat_slot(vmfs_filesystem *fs, vmfs_heartbeat *hb);
int vmfs_refresh_heartbeat(const vmfs_device_ops *dev, vmfs_heartbeat *hb);
// Renews the filesystem's own slot now (what its renewal thread does): 0,
// or -1 when it holds none, cannot write it, or another host took it over
// (the slot is then no longer taken for its own).
int vmfs_renew_heartbeat(vmfs_filesystem *fs);
// Sets the lease by which this host judges other hosts' slots; it renews
// its own a few times within one lease.
void vmfs_set_heartbeat_lease(vmfs_filesystem *fs, uint64_t lease_us);
// Stops the renewal thread (the close does); the slot is renewed no more.
void vmfs_stop_heartbeat_renewal(vmfs_filesystem *fs);
// Starts a thread (vmfs_thread.cpp): 0 or -1.
int vmfs_start_thread(pthread_t *thread, void *(*run)(void *), void *arg);
int vmfs_hold_heartbeat(vmfs_filesystem *fs);
int vmfs_drop_heartbeat(vmfs_filesystem *fs);
// 1 when the heartbeat named by a lock holder (slot position, sequence,
// UUID) belongs to a live host other than this one, 2 when it is this
// host's current slot, 0 when its holder is gone; -1 when it cannot be read.
int vmfs_heartbeat_holder_state(vmfs_filesystem *fs, uint64_t hb_pos, uint64_t hb_seq, const uint8_t *uuid);
// A lock this filesystem already holds is held once more (the object is
// read again into buf); the unlock of an inner hold writes nothing.
int vmfs_lock_metadata(vmfs_filesystem *fs, uint64_t pos, uint8_t *buf, size_t len, vmfs_metadata_header *mdh);
int vmfs_unlock_metadata(vmfs_filesystem *fs, vmfs_metadata_header *mdh);

// Lock sets (vmfs_lock_set above): the entries of a change, locked first.
// Adds the entry that accounts for block `id`: 0, -5 (no entry holds it), -12.
int vmfs_lock_set_add(vmfs_filesystem *fs, vmfs_lock_set *set, uint32_t id);
// Locks every entry added: 0, or with none of them held the first add's
// failure or -16 (one is held by a live host, or no heartbeat slot).
int vmfs_lock_set_take(vmfs_filesystem *fs, vmfs_lock_set *set);
// Unlocks what was taken, the last first, and empties the set: 0 or -5.
int vmfs_lock_set_drop(vmfs_filesystem *fs, vmfs_lock_set *set);
