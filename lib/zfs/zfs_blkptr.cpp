// Reading the block a block pointer names: embedded payloads, gang blocks
// (a 512-byte header of three member pointers whose data is concatenated)
// and normal blocks from the first DVA that reads and decompresses. Gang
// members may themselves be gang blocks; the nesting is bounded so that a
// header naming itself fails instead of recursing without end.
#include <cstdlib>
#include <cstring>

#include "zfs_reader.h"

int zfs_reader_read_dva(zfs_pool_handle *pool, const uint8_t *bp, int dva, uint8_t *buffer, size_t length) {
    if (dva < 0 || dva >= zfs_dva_count || !zfs_dva_vdev_sane(bp, dva)) return -1;
    uint64_t asize = zfs_dva_asize_bytes(bp, dva);
    if (asize == 0) return -1;
    uint64_t n = asize < length ? asize : length;
    uint64_t offset = zfs_dva_offset_bytes(bp, dva) + zfs_alloc_start;
    if (offset > pool->device_size || n > pool->device_size - offset) return -1;
    return zfs_reader_pread(pool, buffer, size_t(n), offset);
}

static int read_embedded(const uint8_t *bp, uint8_t **out, size_t *out_size) {
    uint64_t logical = zfs_bp_embedded_lsize(bp);
    uint64_t physical = zfs_bp_embedded_psize(bp);
    if (physical > logical || physical > zfs_embedded_payload_bytes) return -1;
    uint8_t payload[zfs_embedded_payload_bytes];
    size_t at = 0;
    for (int word = 0; word < 16; word++) {
        if (word == 6 || word == 10) continue;  // properties and birth txg
        memcpy(payload + at, bp + 8 * word, 8);
        at += 8;
    }
    uint8_t *data = static_cast<uint8_t *>(calloc(1, logical));
    if (!data) return -1;
    if (zfs_reader_decompress(zfs_bp_compression(bp), payload, physical, data, logical) != 0) {
        free(data);
        return -1;
    }
    *out = data;
    *out_size = logical;
    return 0;
}

static int read_blkptr_at_depth(zfs_pool_handle *pool, const uint8_t *bp, int gang_depth, uint8_t **out,
                                size_t *out_size);

// A gang block: the members' data, concatenated, must fill the logical size.
static int read_gang(zfs_pool_handle *pool, const uint8_t *bp, int gang_depth, uint8_t *data, uint64_t logical) {
    if (gang_depth >= zfs_gang_max_depth) return -1;
    uint8_t header[512] = {};
    if (zfs_reader_read_dva(pool, bp, 0, header, sizeof header) != 0) return -1;
    uint64_t filled = 0;
    for (int member = 0; member < 3 && filled < logical; member++) {
        const uint8_t *member_bp = header + member * zfs_blkptr_bytes;
        if (zfs_dva_is_zero(member_bp, 0) && !zfs_bp_is_embedded(member_bp)) continue;
        uint8_t *part;
        size_t part_size;
        if (read_blkptr_at_depth(pool, member_bp, gang_depth + 1, &part, &part_size) != 0) return -1;
        uint64_t take = part_size < logical - filled ? part_size : logical - filled;
        memcpy(data + filled, part, take);
        filled += take;
        free(part);
    }
    return filled == logical ? 0 : -1;
}

static int read_blkptr_at_depth(zfs_pool_handle *pool, const uint8_t *bp, int gang_depth, uint8_t **out,
                                size_t *out_size) {
    *out = nullptr;
    *out_size = 0;
    if (!zfs_bp_is_little_endian(bp) || zfs_bp_is_encrypted(bp)) return -1;
    if (zfs_bp_is_embedded(bp)) return read_embedded(bp, out, out_size);
    if (zfs_dva_is_zero(bp, 0)) return -1;
    uint64_t logical = zfs_bp_lsize_bytes(bp);
    uint64_t physical = zfs_bp_psize_bytes(bp);
    uint8_t *data = static_cast<uint8_t *>(calloc(1, logical));
    if (!data) return -1;
    int result = -1;
    if (zfs_dva_is_gang(bp, 0)) {
        result = read_gang(pool, bp, gang_depth, data, logical);
    } else {
        uint8_t *raw = static_cast<uint8_t *>(malloc(physical));
        for (int dva = 0; raw && dva < zfs_dva_count && result != 0; dva++) {
            if (zfs_dva_asize_bytes(bp, dva) == 0) continue;
            // A DVA smaller than the physical size leaves zeros behind it.
            memset(raw, 0, physical);
            if (zfs_reader_read_dva(pool, bp, dva, raw, physical) != 0) continue;
            memset(data, 0, logical);
            result = zfs_reader_decompress(zfs_bp_compression(bp), raw, physical, data, logical);
        }
        free(raw);
    }
    if (result != 0) {
        free(data);
        return -1;
    }
    *out = data;
    *out_size = logical;
    return 0;
}

int zfs_reader_read_blkptr(zfs_pool_handle *pool, const uint8_t *bp, uint8_t **out, size_t *out_size) {
    return read_blkptr_at_depth(pool, bp, 0, out, out_size);
}

int zfs_reader_read_block(zfs_pool_handle *pool, const uint8_t *bp, uint8_t **out, size_t *out_size) {
    return zfs_reader_read_blkptr(pool, bp, out, out_size);
}
