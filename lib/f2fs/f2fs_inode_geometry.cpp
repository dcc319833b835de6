// Inode address geometry; reads the feature bits of `c` for the inline
// xattr rule and the extra-attribute sizes.
#include "f2fs_inode_geometry.h"

#include <cstddef>

#include "f2fs_settings.h"

static bool is_compressed_file(const f2fs_inode *inode) {
    return (inode->i_mode.get() & 0xF000) == 0x8000 && (inode->i_flags.get() & F2FS_COMPR_FL);
}

// A cluster size the round-down can use: a shift past 31 would be undefined.
static uint32_t cluster_blocks(const f2fs_inode *inode) {
    uint8_t log = inode->extra.i_log_cluster_size;
    return log < 32 ? uint32_t(1) << log : 0;
}

uint32_t inode_addr_start(const f2fs_inode *inode) {
    uint32_t start = (inode->i_inline & F2FS_EXTRA_ATTR) ? inode->extra.i_extra_isize.get() / 4 : 0;
    // A damaged size must not place the addresses past the inode.
    return start < DEF_ADDRS_PER_INODE ? start : DEF_ADDRS_PER_INODE - 1;
}

// Address slots before a compressed file's cluster rounding.
static uint32_t plain_addr_count(const f2fs_inode *inode) {
    int64_t addrs = DEF_ADDRS_PER_INODE;
    addrs -= inode_addr_start(inode);
    if (c.features & F2FS_FEATURE_FLEXIBLE_INLINE_XATTR)
        addrs -= inode->extra.i_inline_xattr_size.get();
    else if (inode->i_inline & (F2FS_INLINE_XATTR | F2FS_INLINE_DENTRY))
        addrs -= DEF_INLINE_XATTR_ADDRS;
    return addrs < 0 ? 0 : uint32_t(addrs);  // sizes from a damaged inode
}

uint32_t inline_data_offset(const f2fs_inode *inode) {
    return uint32_t(offsetof(f2fs_inode, i_addr)) + 4 * (inode_addr_start(inode) + 1);
}

uint32_t max_inline_data(const f2fs_inode *inode) {
    uint32_t slots = plain_addr_count(inode);
    // Never past the node ids at the end of the inode.
    uint32_t at = inline_data_offset(inode);
    uint32_t room = at < offsetof(f2fs_inode, i_nid) ? uint32_t(offsetof(f2fs_inode, i_nid)) - at : 0;
    uint32_t bytes = slots ? 4 * (slots - 1) : 0;
    return bytes < room ? bytes : room;
}

uint32_t inode_addr_count(const f2fs_inode *inode) {
    uint32_t count = plain_addr_count(inode);
    if (is_compressed_file(inode)) {
        uint32_t cluster = cluster_blocks(inode);
        count = cluster ? count / cluster * cluster : 0;
    }
    return count;
}

uint32_t dnode_addr_count(const f2fs_inode *inode) {
    uint32_t count = ADDRS_PER_BLOCK;
    if (is_compressed_file(inode)) {
        uint32_t cluster = cluster_blocks(inode);
        count = cluster ? count / cluster * cluster : 0;
    }
    return count;
}

uint64_t max_file_offset(const f2fs_inode *inode) {
    uint64_t size = inode->i_size.get();
    if (is_compressed_file(inode)) {
        uint32_t cluster = cluster_blocks(inode);
        if (cluster) size = uint32_t((size + cluster - 1) / cluster * cluster);
    }
    return size;
}

uint32_t node_ofs_to_block_index(uint32_t node_ofs, const f2fs_node *node) {
    int64_t a = inode_addr_count(&node->i);
    int64_t b = dnode_addr_count(&node->i);
    int64_t o = node_ofs;
    if (o == 0) return 0;
    if (o <= 2) return uint32_t((o - 1) * b + a);
    if (o <= 2040) return uint32_t((o - 2 - (o - 4) / 1019) * b + a);
    return uint32_t((o - 5 - (o - 2043) / 1019) * b + a);
}

uint32_t extra_inode_size() {
    if (c.features & F2FS_FEATURE_COMPRESSION) return 36;
    if (c.features & F2FS_FEATURE_INODE_CRTIME) return 24;
    if (c.features & F2FS_FEATURE_INODE_CHKSUM) return 12;
    if (c.features & F2FS_FEATURE_PRJQUOTA) return 8;
    return 4;
}
