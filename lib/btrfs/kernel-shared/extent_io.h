// Extent buffers: the in-memory copy of one tree block (normally nodesize
// bytes at a logical address) with a reference count, held in the handle's
// bounded cache ordered by address and by recent use. Private buffers are
// never cached. Byte access here is bounds-safe: a range outside the
// buffer is reported, never touched.
#pragma once

#include <cstdint>

#include "../base/extent-cache.h"
#include "../base/list.h"

struct btrfs_fs_handle;
struct trans_handle;

constexpr uint32_t eb_flag_uptodate = 0x1;
constexpr uint32_t eb_flag_dirty = 0x2;
constexpr uint32_t eb_flag_bad_transid = 0x4;  // EXTENT_BUFFER_BAD_TRANSID
constexpr uint32_t eb_flag_no_cache = 0x8;

struct extent_buffer {
    range_cache_entry cache_node;  // start and size equal start and len
    uint64_t start;
    list_link lru;
    list_link recow;  // re-copy (bad transid) or dirty list
    uint32_t len;
    int32_t refs;
    uint32_t flags;
    btrfs_fs_handle *fs_info;
    uint8_t *data;  // len bytes in the same allocation, 8-byte aligned
};

struct extent_buffer_cache {
    extent_range_cache tree;
    uint64_t limit;       // bytes
    uint64_t cache_size;  // sum of len of the cached buffers
    list_link lru;        // oldest first
};

void extent_buffer_cache_init(extent_buffer_cache *cache, uint64_t limit);

extent_buffer *new_extent_buffer(btrfs_fs_handle *fs, uint64_t start, uint32_t len);
extent_buffer *lookup_extent_buffer(btrfs_fs_handle *fs, uint64_t start);
extent_buffer *first_extent_buffer_from(btrfs_fs_handle *fs, uint64_t start);
extent_buffer *get_extent_buffer(btrfs_fs_handle *fs, uint64_t start, uint32_t len);
extent_buffer *alloc_private_extent_buffer(btrfs_fs_handle *fs, uint64_t start, uint32_t len);
extent_buffer *copy_extent_buffer_private(const extent_buffer *src);
void put_extent_buffer(extent_buffer *eb);
void discard_extent_buffer(extent_buffer *eb);
void free_extent_buffer_internal(extent_buffer *eb, bool free_now);
void free_extent_buffer_final(extent_buffer *eb);
void dirty_extent_buffer(extent_buffer *eb);
void undirty_extent_buffer(trans_handle *trans, extent_buffer *eb);
void extent_buffer_cache_cleanup(btrfs_fs_handle *fs);

inline void mark_extent_buffer_uptodate(extent_buffer *eb) { eb->flags |= eb_flag_uptodate; }
inline void clear_extent_buffer_uptodate(extent_buffer *eb) { eb->flags &= ~eb_flag_uptodate; }
inline bool extent_buffer_uptodate(const extent_buffer *eb) { return eb->flags & eb_flag_uptodate; }

// Byte access; offsets are relative to the buffer's first byte.
void copy_from_extent_buffer(const extent_buffer *eb, void *dst, unsigned long offset, unsigned long len);
void copy_to_extent_buffer(extent_buffer *eb, const void *src, unsigned long offset, unsigned long len);
int compare_extent_buffer(const extent_buffer *eb, const void *bytes, unsigned long offset, unsigned long len);
void copy_extent_buffer_whole(extent_buffer *dst, const extent_buffer *src);
void copy_between_extent_buffers(extent_buffer *dst, const extent_buffer *src, unsigned long dst_off,
                                 unsigned long src_off, unsigned long len);
void copy_within_extent_buffer(extent_buffer *eb, unsigned long dst_off, unsigned long src_off, unsigned long len);
void move_within_extent_buffer(extent_buffer *eb, unsigned long dst_off, unsigned long src_off, unsigned long len);
void fill_extent_buffer(extent_buffer *eb, uint8_t byte, unsigned long offset, unsigned long len);
int test_extent_buffer_bit(const extent_buffer *eb, unsigned long offset, unsigned long bit);
void set_extent_buffer_bits(extent_buffer *eb, unsigned long offset, unsigned long first_bit, unsigned long count);
void clear_extent_buffer_bits(extent_buffer *eb, unsigned long offset, unsigned long first_bit,
                              unsigned long count);
void write_header_fsid(extent_buffer *eb, const uint8_t fsid[16]);
void write_header_chunk_tree_uuid(extent_buffer *eb, const uint8_t uuid[16]);

// Names of the service interface.
inline extent_buffer *find_cached_tree_block(btrfs_fs_handle *fs, uint64_t bytenr, uint32_t) {
    return lookup_extent_buffer(fs, bytenr);
}
extent_buffer *find_or_create_tree_block(btrfs_fs_handle *fs, uint64_t bytenr);
inline void drop_tree_block_ref(extent_buffer *eb) { put_extent_buffer(eb); }
inline void set_tree_block_uptodate(extent_buffer *eb) { mark_extent_buffer_uptodate(eb); }
inline void mark_leaf_dirty(extent_buffer *eb) { dirty_extent_buffer(eb); }
inline void clean_dirty_tree_block(trans_handle *trans, extent_buffer *eb) { undirty_extent_buffer(trans, eb); }
inline void read_eb_bytes(const extent_buffer *eb, void *dst, unsigned long off, unsigned long len) {
    copy_from_extent_buffer(eb, dst, off, len);
}
inline void write_eb_bytes(extent_buffer *eb, const void *src, unsigned long off, unsigned long len) {
    copy_to_extent_buffer(eb, src, off, len);
}
inline void move_eb_bytes(extent_buffer *eb, unsigned long dst, unsigned long src, unsigned long len) {
    move_within_extent_buffer(eb, dst, src, len);
}
inline void fill_eb_bytes(extent_buffer *eb, uint8_t c, unsigned long off, unsigned long len) {
    fill_extent_buffer(eb, c, off, len);
}
inline void eb_bitmap_set(extent_buffer *eb, unsigned long pos, unsigned long first, unsigned long n) {
    set_extent_buffer_bits(eb, pos, first, n);
}
inline void eb_bitmap_clear(extent_buffer *eb, unsigned long pos, unsigned long first, unsigned long n) {
    clear_extent_buffer_bits(eb, pos, first, n);
}
inline int eb_test_bit(const extent_buffer *eb, unsigned long pos, unsigned long bit) {
    return test_extent_buffer_bit(eb, pos, bit);
}
