// The exFAT volume code: a mounted volume, its in-memory node tree and the
// operations the imaging module and the tests call. Functions return 0 or a
// negative errno value and report through the exfat_msg_* functions on the
// standard error stream; states the code treats as impossible abort.
// One volume record per mount; single-threaded.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "exfat_format.h"

// ---- device access (exfat_device.cpp) ----

enum exfat_open_mode { EXFAT_MODE_RO = 0, EXFAT_MODE_RW = 1, EXFAT_MODE_ANY = 2 };

struct exfat_blockdev {
    int32_t fd;
    int32_t read_write;  // 1 when opened read-write
    int64_t size;        // bytes, measured at open
};

exfat_blockdev *exfat_dev_open(const char *path, int mode);
int exfat_dev_open_rw(const char *path);
int exfat_dev_close(exfat_blockdev *dev);
int exfat_dev_sync(exfat_blockdev *dev);
int exfat_dev_mode(const exfat_blockdev *dev);
int64_t exfat_dev_size(const exfat_blockdev *dev);
off_t exfat_dev_lseek(exfat_blockdev *dev, off_t offset, int whence);
ssize_t exfat_dev_read(exfat_blockdev *dev, void *buffer, size_t size);
ssize_t exfat_dev_write(exfat_blockdev *dev, const void *buffer, size_t size);
ssize_t exfat_dev_pread(exfat_blockdev *dev, void *buffer, size_t size, off_t offset);
ssize_t exfat_dev_pwrite(exfat_blockdev *dev, const void *buffer, size_t size, off_t offset);

// ---- messages (exfat_messages.cpp) ----

[[noreturn]] void exfat_msg_internal(const char *format, ...) __attribute__((format(printf, 1, 2)));
void exfat_msg_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
void exfat_msg_warn(const char *format, ...) __attribute__((format(printf, 1, 2)));
void exfat_msg_debug(const char *format, ...) __attribute__((format(printf, 1, 2)));

// ---- records ----

// Node flags: bits 0-15 are the exFAT file attributes.
constexpr uint32_t EXFAT_ATTRIB_CONTIGUOUS = 0x10000;
constexpr uint32_t EXFAT_ATTRIB_CACHED = 0x20000;
constexpr uint32_t EXFAT_ATTRIB_DIRTY = 0x40000;
constexpr uint32_t EXFAT_ATTRIB_UNLINKED = 0x80000;
// The node's chain was walked and found sound (exfat_check_chain); this
// code's own changes keep it so.
constexpr uint32_t EXFAT_ATTRIB_CHAIN_CHECKED = 0x100000;

struct exfat_tree_node {
    exfat_tree_node *parent;
    exfat_tree_node *child;
    exfat_tree_node *next;
    exfat_tree_node *prev;
    int32_t references;
    uint32_t fptr_index;    // chain cursor: index into the chain ...
    uint32_t fptr_cluster;  // ... and the cluster at that index
    uint32_t entry_cluster; // cluster holding the node's file entry
    uint64_t entry_offset;  // byte offset of the file entry in the parent's data
    uint32_t start_cluster; // 0 for an empty node
    uint32_t flags;
    uint64_t size;          // bytes (the stream extension's data length)
    // Bytes below it hold the file's data; those from it to the size read
    // as zeros, whatever their clusters hold. Equal to the size for
    // directories and for everything this code writes.
    uint64_t valid_size;
    time_t mtime;
    time_t atime;
    uint16_t name[EXFAT_NAME_MAX + 4];
};

struct exfat_cluster_map {
    uint32_t start_cluster;
    uint32_t size;    // clusters
    uint64_t *chunk;  // bit n (word n / 64, bit n % 64) is cluster n + 2; 1 = allocated
    uint32_t chunk_size;  // bits
    bool dirty;
    // Clusters the directory tree uses that the disk's bitmap calls free
    // (same layout as chunk; null when there are none): set in chunk so
    // they are never allocated, written back clear as the disk had them.
    uint64_t *unmarked;
};

struct exfat_volume {
    exfat_blockdev *dev;
    exfat_boot_sector *sb;
    uint16_t *upcase;  // 65536 entries
    exfat_tree_node *root;
    exfat_cluster_map cmap;
    char label[EXFAT_LABEL_BUFFER];
    void *zero_cluster;
    uint32_t dmask, fmask;
    int32_t uid, gid;
    int32_t ro;  // 0 writable, 1 read-only, -1 read-only after a failed read-write open
    bool noatime;
};

// Cluster geometry of a mounted volume.
inline int exfat_sector_bits(const exfat_volume *v) { return v->sb->sector_bits; }
inline int exfat_spc_bits(const exfat_volume *v) { return v->sb->spc_bits; }
inline uint64_t exfat_sector_size(const exfat_volume *v) { return uint64_t(1) << v->sb->sector_bits; }
inline uint64_t exfat_cluster_size(const exfat_volume *v) {
    return uint64_t(1) << (v->sb->sector_bits + v->sb->spc_bits);
}

// ---- mount (exfat_mount.cpp, exfat_special_entries.cpp) ----

int exfat_mount(exfat_volume *v, const char *path, const char *options);
void exfat_umount(exfat_volume *v);
const char *exfat_volume_label(const exfat_volume *v);
long long exfat_option_number(const char *options, const char *name, int base, long long fallback);
bool exfat_option_flag(const char *options, const char *name);
// Handlers of the allocation bitmap, up-case table and volume label entries
// met while reading a directory: 0, -5 or -12.
int exfat_read_bitmap_entry(exfat_volume *v, const exfat_entry_bitmap *e);
int exfat_read_upcase_entry(exfat_volume *v, const exfat_entry_upcase *e);
int exfat_read_label_entry(exfat_volume *v, const exfat_entry_label *e);

// ---- clusters and chains (exfat_cluster.cpp) ----

// A cluster of the heap: clusters 2 .. cluster count + 1. Cluster values come
// from the FAT and from entries on disk; nothing is written, freed or linked
// through the FAT unless it passes this test.
inline bool exfat_cluster_in_heap(const exfat_volume *v, uint32_t c) {
    return c >= EXFAT_FIRST_DATA_CLUSTER && c - EXFAT_FIRST_DATA_CLUSTER < v->sb->cluster_count.get();
}

uint64_t exfat_cluster_offset(const exfat_volume *v, uint32_t cluster);
uint32_t exfat_chain_next(const exfat_volume *v, const exfat_tree_node *node, uint32_t cluster);
uint32_t exfat_chain_seek(const exfat_volume *v, exfat_tree_node *node, uint32_t index);
uint32_t exfat_free_cluster_total(const exfat_volume *v);
bool exfat_free_clusters_at_least(const exfat_volume *v, uint64_t wanted);
int exfat_next_used_run(const exfat_volume *v, uint64_t *start_sector, uint64_t *end_sector);
int exfat_flush_bitmap(exfat_volume *v);
// Walks the whole directory tree and keeps every cluster it uses out of
// allocation (exfat_tree_clusters.cpp): 0, -5 or -12.
int exfat_reserve_tree_clusters(exfat_volume *v);
// Allocated in the bitmap as the disk holds it.
bool exfat_cluster_marked(const exfat_volume *v, uint32_t cluster);
int exfat_flush_tree(exfat_volume *v);
int exfat_flush_subtree(exfat_volume *v, exfat_tree_node *node);
void exfat_touch_atime(exfat_tree_node *node);
void exfat_touch_mtime(exfat_tree_node *node);

// ---- allocation in the cluster bitmap (exfat_allocate.cpp) ----

uint32_t exfat_bitmap_take_free(uint64_t *words, uint32_t first_bit, uint32_t end_bit);
uint32_t exfat_allocate_near(exfat_volume *v, uint32_t hint);
void exfat_release_cluster(exfat_volume *v, uint32_t cluster);

// ---- chain length and node data (exfat_resize.cpp, exfat_node_data.cpp) ----

// Every change below returns -EROFS on a read-only volume before it touches
// anything, and checks the cluster numbers it reads from the disk against
// the heap before it writes, links or frees through them.
// Walks a node's chain before it is changed: exactly as many clusters as
// its size needs, each inside the heap and allocated in the bitmap, the last
// one ending the chain (a chain that loops back or runs on into another
// node's does not end there). 0, or -EIO (reported) with nothing changed:
// a change through a damaged chain would spread the damage.
int exfat_check_chain(exfat_volume *v, exfat_tree_node *node);
int exfat_chain_shrink(exfat_volume *v, exfat_tree_node *node, uint32_t current, uint32_t count);
// With `erase`, a grown node's bytes from its valid length to the new size
// are zeroed and the valid length becomes the size; without, the valid
// length stays and the new bytes read as zeros until they are written.
int exfat_resize_node(exfat_volume *v, exfat_tree_node *node, uint64_t size, bool erase);
// Zeros a node's bytes from its valid length up to `end` (its chain reaches
// that far), then makes `end` the valid length.
int exfat_raise_valid_size(exfat_volume *v, exfat_tree_node *node, uint64_t end);
// A change of a file's size: -EISDIR for a directory, whose size follows
// its entries; otherwise exfat_resize_node with erase.
int exfat_truncate_node(exfat_volume *v, exfat_tree_node *node, uint64_t size);
ssize_t exfat_node_read(exfat_volume *v, exfat_tree_node *node, void *buffer, size_t size, uint64_t offset);
// Bytes written, or a negative errno value: -ENOSPC (volume full; nothing
// changed), -EROFS, -EISDIR (a directory), -EFBIG (past what a chain can
// address), -EIO.
ssize_t exfat_node_write(exfat_volume *v, exfat_tree_node *node, const void *buffer, size_t size,
                         uint64_t offset);

// ---- nodes and directories (exfat_node.cpp, exfat_directory.cpp) ----

struct exfat_entry_cursor {
    uint32_t cluster;
    uint64_t offset;  // bytes into the directory
    uint8_t *data;    // the current cluster
};

exfat_tree_node *exfat_node_ref(exfat_tree_node *node);
void exfat_node_unref(exfat_volume *v, exfat_tree_node *node);
void exfat_drop_cache(exfat_volume *v, exfat_tree_node *node);
void exfat_drop_all_cache(exfat_volume *v);
int exfat_entry_cursor_open(exfat_volume *v, exfat_tree_node *dir, exfat_entry_cursor *cursor);
bool exfat_entry_cursor_next(exfat_volume *v, exfat_tree_node *dir, exfat_entry_cursor *cursor);
void exfat_entry_cursor_close(exfat_entry_cursor *cursor);
int exfat_read_directory(exfat_volume *v, exfat_tree_node *dir);
bool exfat_validate_node(const exfat_volume *v, const exfat_tree_node *node, uint16_t computed_checksum,
                         uint16_t stored_checksum, uint64_t valid_size, uint64_t cluster_size);
int exfat_write_back_node(exfat_volume *v, exfat_tree_node *node);
int exfat_sync_node(exfat_volume *v, exfat_tree_node *node);

// ---- entry sets on the disk (exfat_entry_set.cpp) ----

// A node's whole entry set as the disk holds it, with the device position of
// each entry: 0, or -EIO when it cannot be read or its checksum does not
// match its entries (a set is never changed on the strength of a bad one).
// `when` ends the read messages ("flush", "rename", "remove").
int exfat_read_entry_set(exfat_volume *v, const exfat_tree_node *node, exfat_entry *entries, off_t *positions,
                         int *count, const char *when);
// Writes `count` entries into consecutive slots of `dir` from the one at
// (cluster, offset); `when` is appended to the messages ("" or " on rename").
int exfat_write_entries(exfat_volume *v, exfat_tree_node *dir, uint32_t cluster, uint64_t offset,
                        const exfat_entry *entries, int count, const char *when);
bool exfat_erase_entry_set(exfat_volume *v, exfat_tree_node *node);
int exfat_find_free_slots(exfat_volume *v, exfat_tree_node *dir, uint32_t *cluster, uint64_t *offset, int count);
// Puts `name` into a set whose file entry and stream extension are otherwise
// filled: the entry count, name length and hash, the name entries, and last
// the checksum over the whole set; the number of entries.
int exfat_put_entry_name(const exfat_volume *v, exfat_entry *entries, const uint16_t *name);

// ---- changing the tree (exfat_create.cpp, exfat_remove.cpp, exfat_move.cpp,
//      exfat_node.cpp, exfat_label.cpp) ----

// Each returns 0 or a negative errno value; -EROFS on a read-only volume,
// before anything is looked at. Names longer than 255 units: -ENAMETOOLONG.
bool exfat_name_storable(const uint16_t *name);
int exfat_create_node(exfat_volume *v, const char *path, uint16_t attributes);
int exfat_make_file(exfat_volume *v, const char *path);
int exfat_make_dir(exfat_volume *v, const char *path);
int exfat_release_node(exfat_volume *v, exfat_tree_node *node);
int exfat_remove_node(exfat_volume *v, exfat_tree_node *node);
int exfat_remove_file(exfat_volume *v, exfat_tree_node *node);
int exfat_remove_dir(exfat_volume *v, exfat_tree_node *node);
int exfat_move_node(exfat_volume *v, const char *old_path, const char *new_path);
// Access time from times[0], modification time from times[1] (seconds).
int exfat_set_times(exfat_volume *v, exfat_tree_node *node, const struct timespec times[2]);
int exfat_write_label(exfat_volume *v, const char *label);

// ---- names, lookup and checksums (exfat_utf.cpp, exfat_lookup.cpp, exfat_checksum.cpp) ----

struct exfat_dir_iterator {
    exfat_tree_node *parent;
    exfat_tree_node *current;
};

int exfat_convert_utf16_utf8(char *output, const uint16_t *input, size_t outsize, size_t insize);
int exfat_convert_utf8_utf16(uint16_t *output, const char *input, size_t outsize, size_t insize);
size_t exfat_utf16_length(const uint16_t *text);
void exfat_node_name_utf8(const exfat_tree_node *node, char *buffer, size_t size);
// The name for a message: lone surrogates (possible in names read from the
// disk) print as U+FFFD instead of ending the process.
void exfat_node_name_printable(const exfat_tree_node *node, char *buffer, size_t size);
void exfat_node_stat(const exfat_volume *v, const exfat_tree_node *node, struct stat *st);
int exfat_find_child(exfat_volume *v, exfat_tree_node *dir, exfat_tree_node **node, const char *name,
                     size_t n);
int exfat_resolve_path(exfat_volume *v, exfat_tree_node **node, const char *path);
int exfat_split_path(exfat_volume *v, exfat_tree_node **dir, exfat_tree_node **node, uint16_t *name,
                     const char *path);
int exfat_dir_open(exfat_volume *v, exfat_tree_node *dir, exfat_dir_iterator *it);
exfat_tree_node *exfat_dir_next(exfat_dir_iterator *it);
void exfat_dir_close(exfat_volume *v, exfat_dir_iterator *it);

uint16_t exfat_entry_checksum_start(const exfat_entry *file_entry);
uint16_t exfat_entry_checksum_add(uint16_t sum, const exfat_entry *entry);
uint16_t exfat_entry_set_checksum(const exfat_entry_meta1 *meta1, const exfat_entry_meta2 *meta2,
                                  const uint16_t *name);
uint32_t exfat_boot_checksum_start(const void *sector, size_t size);
uint32_t exfat_boot_checksum_add(uint32_t sum, const void *sector, size_t size);
uint16_t exfat_name_hash(const exfat_volume *v, const uint16_t *name);

// ---- reports (exfat_report.cpp) ----

void exfat_size_to_text(uint64_t bytes, uint64_t *value, const char **unit);
void exfat_show_volume(const exfat_boot_sector *sb, uint32_t free_clusters);

// ---- timestamps (exfat_time.cpp) ----

void exfat_zone_offset_init();
time_t exfat_time_to_unix(uint16_t date, uint16_t time, uint8_t centisec);
void exfat_unix_to_time(time_t unix_time, uint16_t *date, uint16_t *time, uint8_t *centisec);
