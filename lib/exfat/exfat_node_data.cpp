// Reading and writing a node's data through its cluster chain: reads take a
// cluster per transfer, writes a run of adjacent clusters. Bytes past the
// valid length read as zeros. A write first grows the node to cover it (the
// gap between the valid length and the write is zeroed on the disk); reads
// move the access time only on a writable volume.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "exfat.h"

ssize_t exfat_node_read(exfat_volume *v, exfat_tree_node *node, void *buffer, size_t size, uint64_t offset) {
    if (offset >= node->size || size == 0) return 0;
    uint64_t total = size < node->size - offset ? size : node->size - offset;
    // Past the valid length the file holds zeros; its clusters may still
    // hold what an earlier owner left there.
    uint64_t stored = offset >= node->valid_size ? 0 : node->valid_size - offset;
    if (stored > total) stored = total;
    uint8_t *out = static_cast<uint8_t *>(buffer);
    memset(out + stored, 0, total - stored);
    uint64_t cs = exfat_cluster_size(v);
    // No chain has more than 2^32 clusters; an index past that cannot be reached.
    uint32_t cluster = stored == 0 || offset / cs > UINT32_MAX ? EXFAT_CLUSTER_END
                                                               : exfat_chain_seek(v, node, uint32_t(offset / cs));
    uint64_t remainder = stored;
    uint64_t position = offset % cs;
    while (remainder > 0) {
        if (exfat_cluster_invalid(cluster) || !exfat_cluster_in_heap(v, cluster)) {
            exfat_msg_error("invalid cluster 0x%x while reading", cluster);
            return -1;
        }
        uint64_t chunk = cs - position < remainder ? cs - position : remainder;
        if (exfat_dev_pread(v->dev, out, chunk, off_t(exfat_cluster_offset(v, cluster) + position)) !=
            ssize_t(chunk)) {
            exfat_msg_error("failed to read cluster %#x", cluster);
            return -1;
        }
        out += chunk;
        remainder -= chunk;
        position = 0;
        if (remainder > 0) cluster = exfat_chain_next(v, node, cluster);
    }
    if (v->ro == 0 && !v->noatime) exfat_touch_atime(node);
    return ssize_t(total);
}

// Writes `size` bytes at `offset` of a node whose chain covers them. Adjacent
// clusters go out in one call.
static int write_chain(exfat_volume *v, exfat_tree_node *node, const uint8_t *data, uint64_t size,
                       uint64_t offset) {
    uint64_t cs = exfat_cluster_size(v);
    uint32_t cluster = exfat_chain_seek(v, node, uint32_t(offset / cs));
    uint64_t position = offset % cs;
    while (size > 0) {
        if (exfat_cluster_invalid(cluster) || !exfat_cluster_in_heap(v, cluster)) {
            exfat_msg_error("invalid cluster 0x%x while writing", cluster);
            return -EIO;
        }
        // Extend the run over the clusters that follow on the disk.
        uint32_t first = cluster;
        uint64_t length = cs - position < size ? cs - position : size;
        while (length < size) {
            uint32_t next = exfat_chain_next(v, node, cluster);
            if (next != cluster + 1 || !exfat_cluster_in_heap(v, next)) {
                cluster = next;
                break;
            }
            cluster = next;
            length += cs < size - length ? cs : size - length;
        }
        off_t at = off_t(exfat_cluster_offset(v, first) + position);
        if (exfat_dev_pwrite(v->dev, data, length, at) != ssize_t(length)) {
            exfat_msg_error("failed to write cluster %#x", first);
            return -EIO;
        }
        data += length;
        size -= length;
        position = 0;
    }
    return 0;
}

ssize_t exfat_node_write(exfat_volume *v, exfat_tree_node *node, const void *buffer, size_t size,
                         uint64_t offset) {
    if (v->ro) {
        exfat_msg_error("unable to change a read-only volume");
        return -EROFS;
    }
    // A directory's bytes are its entries: only the entry changes write them.
    if (node->flags & EXFAT_ATTRIB_DIR) return -EISDIR;
    if (offset + size < offset) {
        exfat_msg_error("write of %zu bytes at %lu is past the largest file", size, (unsigned long)offset);
        return -EFBIG;
    }
    // A write through a damaged chain would land on clusters that are not
    // the node's to write.
    if (int rc = exfat_check_chain(v, node)) return rc;
    // The whole growth must fit before any of it is taken: a write that
    // cannot be done leaves the node as it was.
    uint64_t cs = exfat_cluster_size(v);
    uint64_t have = (node->size + cs - 1) / cs;
    uint64_t need = (offset + size) / cs + ((offset + size) % cs != 0);
    if (need > have &&
        (need > v->sb->cluster_count.get() || !exfat_free_clusters_at_least(v, need - have))) {
        exfat_msg_error("no free space left");
        return -ENOSPC;
    }
    // The bytes between the valid length and the write become part of the
    // file: they are zeroed on the disk before the valid length passes them.
    if (node->size < offset) {
        if (int rc = exfat_resize_node(v, node, offset, true)) return rc;
    } else if (node->valid_size < offset) {
        if (int rc = exfat_raise_valid_size(v, node, offset)) return rc;
    }
    if (node->size < offset + size) {
        if (int rc = exfat_resize_node(v, node, offset + size, false)) return rc;
    }
    if (size == 0) return 0;
    if (int rc = write_chain(v, node, static_cast<const uint8_t *>(buffer), size, offset)) return rc;
    if (node->valid_size < offset + size) node->valid_size = offset + size;
    exfat_touch_mtime(node);
    return ssize_t(size);
}

int exfat_truncate_node(exfat_volume *v, exfat_tree_node *node, uint64_t size) {
    if (v->ro) {
        exfat_msg_error("unable to change a read-only volume");
        return -EROFS;
    }
    if (node->flags & EXFAT_ATTRIB_DIR) return -EISDIR;
    return exfat_resize_node(v, node, size, true);
}
