// Extent buffer allocation, the bounded buffer cache and byte access. The
// cache holds no reference of its own: a cached buffer at 0 references stays
// until trimming (oldest first, down to 9/10 of the limit) or cleanup.
#include "extent_io.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../base/err-ptr.h"
#include "../base/messages.h"
#include "accessors.h"
#include "fs-handle.h"
#include "messages.h"

// Hands out reference-counted buffers for tree blocks and checks the range of accesses made by
// offset. get_extent_buffer finds a buffer in the address tree or creates one, links it into the
// tree and the recency list and adds its length to cache_size; these three must change together,
// and free_extent_buffer_final undoes them. A successful lookup takes a reference that the caller
// gives back with put_extent_buffer. The dirty state holds a further reference, so a changed
// buffer is not trimmed.
void extent_buffer_cache_init(extent_buffer_cache *cache, uint64_t limit) {
    range_cache_init(&cache->tree);
    cache->limit = limit;
    cache->cache_size = 0;
    list_init(&cache->lru);
}

static inline bool eb_cached(const extent_buffer *eb) { return !(eb->flags & eb_flag_no_cache); }

extent_buffer *new_extent_buffer(btrfs_fs_handle *fs, uint64_t start, uint32_t len) {
    // Rounds the struct size up to a multiple of 8 so that data starts aligned behind it, for
    // example 130 to 136. One calloc holds both, so a single free releases them.
    size_t head = (sizeof(extent_buffer) + 7) & ~size_t(7);
    extent_buffer *eb = static_cast<extent_buffer *>(calloc(1, head + len));
    if (!eb) return nullptr;
    eb->data = reinterpret_cast<uint8_t *>(eb) + head;
    eb->start = start;
    eb->len = len;
    eb->refs = 1;
    eb->fs_info = fs;
    eb->cache_node.start = start;
    eb->cache_node.size = len;
    rbtree_clear_node(&eb->cache_node.rb_node);
    list_init(&eb->lru);
    list_init(&eb->recow);
    return eb;
}

extent_buffer *alloc_private_extent_buffer(btrfs_fs_handle *fs, uint64_t start, uint32_t len) {
    extent_buffer *eb = new_extent_buffer(fs, start, len);
    if (eb) eb->flags |= eb_flag_no_cache;
    return eb;
}

extent_buffer *copy_extent_buffer_private(const extent_buffer *src) {
    extent_buffer *eb = alloc_private_extent_buffer(src->fs_info, src->start, src->len);
    if (!eb) return nullptr;
    memcpy(eb->data, src->data, src->len);
    // Only the uptodate bit is carried over. A copied dirty bit would claim a reference and a
    // dirty range that the copy does not have.
    eb->flags |= src->flags & eb_flag_uptodate;
    return eb;
}

void free_extent_buffer_final(extent_buffer *eb) {
    if (eb->refs) lib_bug_on_fail("eb->refs", src_extent_io, __func__, 171, eb->refs);
    list_del_init(&eb->lru);
    if (eb_cached(eb) && !rbtree_node_unlinked(&eb->cache_node.rb_node)) {
        btrfs_fs_handle *fs = eb->fs_info;
        range_cache_remove(&fs->eb_cache.tree, &eb->cache_node);
        if (fs->eb_cache.cache_size < eb->len)
            lib_bug_on_fail("eb->fs_info->cache_size < eb->len", src_extent_io, __func__, 175, 1);
        fs->eb_cache.cache_size -= eb->len;
    }
    free(eb);
}

void free_extent_buffer_internal(extent_buffer *eb, bool free_now) {
    if (is_err_or_null(eb)) return;
    eb->refs--;
    if (eb->refs < 0) lib_bug_on_fail("eb->refs < 0", src_extent_io, __func__, 187, 1);
    if (eb->refs > 0) return;
    // The dirty state owns a reference, so a buffer that reaches 0 while dirty lost it without
    // passing through undirty_extent_buffer.
    if (eb->flags & eb_flag_dirty)
        msg_warning("dirty eb leak (aborted trans): start %llu len %u", (unsigned long long)eb->start, eb->len);
    list_del_init(&eb->recow);
    // A cached buffer stays in the tree at 0 references, where a later lookup can revive it; a
    // private one is in no tree and goes at once.
    if (!eb_cached(eb) || free_now) free_extent_buffer_final(eb);
}

void put_extent_buffer(extent_buffer *eb) { free_extent_buffer_internal(eb, false); }

void discard_extent_buffer(extent_buffer *eb) { free_extent_buffer_internal(eb, true); }

static extent_buffer *eb_of(range_cache_entry *e) { return reinterpret_cast<extent_buffer *>(e); }
// The cast above is valid only while cache_node is the first member; moving it breaks the build
// here.
static_assert(offsetof(extent_buffer, cache_node) == 0);

static void touch(extent_buffer *eb) { list_move_tail(&eb->lru, &eb->fs_info->eb_cache.lru); }

extent_buffer *lookup_extent_buffer(btrfs_fs_handle *fs, uint64_t start) {
    range_cache_entry *e = range_cache_lookup(&fs->eb_cache.tree, start, 1);
    if (!e) return nullptr;
    extent_buffer *eb = eb_of(e);
    // Asking for one byte also matches a buffer that merely covers start. With 16384-byte nodes
    // and a buffer at 65536, a lookup of 69632 finds it and is turned down here.
    if (eb->start != start || eb->len != fs->nodesize) return nullptr;
    touch(eb);
    eb->refs++;
    return eb;
}

// Takes what the range search returns without comparing start or length, so the caller must read
// eb->start to learn which block it got.
extent_buffer *first_extent_buffer_from(btrfs_fs_handle *fs, uint64_t start) {
    range_cache_entry *e = range_cache_search(&fs->eb_cache.tree, start);
    if (!e) return nullptr;
    extent_buffer *eb = eb_of(e);
    touch(eb);
    eb->refs++;
    return eb;
}

static void trim_cache(btrfs_fs_handle *fs) {
    extent_buffer_cache *c = &fs->eb_cache;
    list_link *l = c->lru.next;
    while (l != &c->lru) {
        // Saved first because freeing eb also frees the link that l points to.
        list_link *next = l->next;
        extent_buffer *eb = list_entry(l, extent_buffer, lru);
        if (eb->refs == 0) free_extent_buffer_final(eb);
        // Tested after each buffer, held or not. A limit of 1000 ends the trimming at 900 bytes or
        // less; if held buffers keep the size above that, the walk ends at the list head.
        if (c->cache_size <= c->limit / 10 * 9) break;
        l = next;
    }
}

extent_buffer *get_extent_buffer(btrfs_fs_handle *fs, uint64_t start, uint32_t len) {
    extent_buffer_cache *c = &fs->eb_cache;
    range_cache_entry *e;
    // Loops because a large request can overlap several small buffers, such as four of 4096 bytes
    // under one of 16384. Each pass returns a match, gives up or removes one.
    while ((e = range_cache_lookup(&c->tree, start, len))) {
        extent_buffer *eb = eb_of(e);
        if (eb->start == start && eb->len == len) {
            touch(eb);
            eb->refs++;
            return eb;
        }
        // An overlapping buffer of another shape blocks the new one; drop it
        // when nobody holds it.
        if (eb->refs) return nullptr;
        free_extent_buffer_final(eb);
    }
    extent_buffer *eb = new_extent_buffer(fs, start, len);
    if (!eb) return nullptr;
    if (range_cache_insert(&c->tree, &eb->cache_node)) {
        free(eb);
        return nullptr;
    }
    list_add_tail(&eb->lru, &c->lru);
    c->cache_size += len;
    if (c->cache_size >= c->limit) trim_cache(fs);
    return eb;
}

extent_buffer *find_or_create_tree_block(btrfs_fs_handle *fs, uint64_t bytenr) {
    return get_extent_buffer(fs, bytenr, fs->nodesize);
}

void dirty_extent_buffer(extent_buffer *eb) {
    // Repeated calls change nothing, so the dirty state holds exactly one reference.
    if (eb->flags & eb_flag_dirty) return;
    eb->flags |= eb_flag_dirty;
    mark_extent_bits(&eb->fs_info->dirty_buffers, eb->start, eb->start + eb->len - 1, extent_dirty, nullptr);
    eb->refs++;
}

void undirty_extent_buffer(trans_handle *, extent_buffer *eb) {
    if (!(eb->flags & eb_flag_dirty)) return;
    eb->flags &= ~eb_flag_dirty;
    __clear_extent_bit(&eb->fs_info->dirty_buffers, eb->start, eb->start + eb->len - 1, extent_clear_dirty_mask,
                       nullptr, nullptr);
    // Gives back the reference taken by dirty_extent_buffer. If it was the last one, a private
    // buffer is freed here.
    free_extent_buffer_internal(eb, false);
}

void extent_buffer_cache_cleanup(btrfs_fs_handle *fs) {
    extent_buffer_cache *c = &fs->eb_cache;
    while (!list_empty(&c->lru)) {
        extent_buffer *eb = list_entry(c->lru.next, extent_buffer, lru);
        if (eb->refs) {
            fprintf(stderr, "extent buffer leak: start %llu len %u\n", (unsigned long long)eb->start, eb->len);
            // Whatever the leaked count was, 1 lets the next call drop it to 0 and free the
            // buffer, which also takes it off the list.
            eb->refs = 1;
            free_extent_buffer_internal(eb, true);
        } else {
            free_extent_buffer_final(eb);
        }
    }
    // Buffers that never reached the recency list.
    range_cache_entry *e;
    while ((e = range_cache_first(&c->tree))) {
        range_cache_remove(&c->tree, e);
        rbtree_clear_node(&e->rb_node);
    }
    c->cache_size = 0;
}

static bool range_ok(const extent_buffer *eb, unsigned long offset, unsigned long len) {
    // Compares by subtraction because offset + len could wrap. In a 16384-byte buffer, offset
    // 16380 with len 8 fails since only 4 bytes remain, while offset 16384 with len 0 passes.
    if (offset <= eb->len && len <= eb->len - offset) return true;
    eb_member_check(eb, offset, 0, int(len));
    return false;
}

// An empty copy (an item without data) touches nothing, not even a null pointer.
void copy_from_extent_buffer(const extent_buffer *eb, void *dst, unsigned long offset, unsigned long len) {
    if (!len) return;
    if (range_ok(eb, offset, len))
        memcpy(dst, eb->data + offset, len);
    else
        memset(dst, 0, len);
}

void copy_to_extent_buffer(extent_buffer *eb, const void *src, unsigned long offset, unsigned long len) {
    if (len && range_ok(eb, offset, len)) memcpy(eb->data + offset, src, len);
}

int compare_extent_buffer(const extent_buffer *eb, const void *bytes, unsigned long offset, unsigned long len) {
    if (!range_ok(eb, offset, len)) return 1;
    return memcmp(eb->data + offset, bytes, len);
}

void copy_extent_buffer_whole(extent_buffer *dst, const extent_buffer *src) {
    unsigned long n = dst->len < src->len ? dst->len : src->len;
    memcpy(dst->data, src->data, n);
}

void copy_between_extent_buffers(extent_buffer *dst, const extent_buffer *src, unsigned long dst_off,
                                 unsigned long src_off, unsigned long len) {
    if (range_ok(dst, dst_off, len) && range_ok(src, src_off, len)) memcpy(dst->data + dst_off, src->data + src_off, len);
}

void copy_within_extent_buffer(extent_buffer *eb, unsigned long dst_off, unsigned long src_off, unsigned long len) {
    // memcpy requires that the two ranges do not overlap; shifting data over itself needs
    // move_within_extent_buffer.
    if (range_ok(eb, dst_off, len) && range_ok(eb, src_off, len)) memcpy(eb->data + dst_off, eb->data + src_off, len);
}

void move_within_extent_buffer(extent_buffer *eb, unsigned long dst_off, unsigned long src_off, unsigned long len) {
    if (range_ok(eb, dst_off, len) && range_ok(eb, src_off, len))
        memmove(eb->data + dst_off, eb->data + src_off, len);
}

void fill_extent_buffer(extent_buffer *eb, uint8_t byte, unsigned long offset, unsigned long len) {
    if (range_ok(eb, offset, len)) memset(eb->data + offset, byte, len);
}

int test_extent_buffer_bit(const extent_buffer *eb, unsigned long offset, unsigned long bit) {
    // Bits count from the lowest bit of each byte: bit 10 at offset 100 is bit 2 of byte 101.
    unsigned long byte = offset + bit / 8;
    if (!range_ok(eb, byte, 1)) return 0;
    return (eb->data[byte] >> (bit % 8)) & 1;
}

static void change_bits(extent_buffer *eb, unsigned long offset, unsigned long first_bit, unsigned long count,
                        bool set) {
    unsigned long first_byte = offset + first_bit / 8;
    // Rounds up to the byte after the last one touched. First bit 5 with count 14 gives 26 / 8 =
    // 3, so bytes 0 to 2 from offset are checked before the first change.
    unsigned long last_byte = offset + (first_bit + count + 7) / 8;
    if (!count || !range_ok(eb, first_byte, last_byte - first_byte)) return;
    uint8_t *p = eb->data + first_byte;
    unsigned long bit = first_bit % 8;
    // First partial byte, whole bytes, last partial byte.
    while (count && bit) {
        if (set)
            *p |= uint8_t(1u << bit);
        else
            *p &= uint8_t(~(1u << bit));
        count--;
        bit = (bit + 1) % 8;
        if (!bit) p++;
    }
    // In that example the single steps covered bits 5 to 7 and left 11; one whole byte follows
    // here, and the loop below changes the 3 low bits of the next byte.
    while (count >= 8) {
        *p++ = set ? 0xFF : 0x00;
        count -= 8;
    }
    for (unsigned long b = 0; b < count; b++) {
        if (set)
            *p |= uint8_t(1u << b);
        else
            *p &= uint8_t(~(1u << b));
    }
}

void set_extent_buffer_bits(extent_buffer *eb, unsigned long offset, unsigned long first_bit, unsigned long count) {
    change_bits(eb, offset, first_bit, count, true);
}

void clear_extent_buffer_bits(extent_buffer *eb, unsigned long offset, unsigned long first_bit,
                              unsigned long count) {
    change_bits(eb, offset, first_bit, count, false);
}

void write_header_fsid(extent_buffer *eb, const uint8_t fsid[16]) {
    copy_to_extent_buffer(eb, fsid, btrfs_header_off_fsid, btrfs_fsid_size);
}

void write_header_chunk_tree_uuid(extent_buffer *eb, const uint8_t uuid[16]) {
    copy_to_extent_buffer(eb, uuid, btrfs_header_off_chunk_tree_uuid, btrfs_uuid_size);
}
