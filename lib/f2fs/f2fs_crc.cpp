// CRC-32 of the library and the block checksums of the superblock,
// checkpoint and inodes. Used by the mount layer to pick valid copies and by
// the writers when they stamp blocks.
#include "f2fs_crc.h"

#include <libdeflate.h>

#include "f2fs_io.h"
#include "f2fs_layout.h"
#include "f2fs_settings.h"

// The reflected IEEE CRC-32 register, continued from the caller's start
// value with no final inversion: libdeflate's CRC-32 inverts on the way in
// and out, so both inversions are undone around it.
uint32_t f2fs_crc32_compute(uint32_t crc, const void *buf, size_t len) {
    return ~libdeflate_crc32(~crc, buf, len);
}

int f2fs_crc_valid(uint32_t blk_crc, const void *buf, size_t len) {
    uint32_t cal_crc = f2fs_crc32_compute(F2FS_CRC_SEED, buf, len);
    if (cal_crc == blk_crc) return 0;
    // The fixed function name and line are part of the message's text, which
    // the checker's reports have always carried.
    f2fs_msg(0, "[%s:%4d] CRC validation failed: cal_crc = %u, blk_crc = %u buff_size = 0x%x\n",
             "f2fs_crc_valid", 547, cal_crc, blk_crc, unsigned(len));
    return -1;
}

uint32_t f2fs_checkpoint_crc(const void *cp_block) {
    const auto *p = static_cast<const uint8_t *>(cp_block);
    uint32_t ofs = get_le32(p + offsetof(f2fs_checkpoint, checksum_offset));
    // An offset past the block would read beyond it; the checkpoint
    // validation rejects such blocks, here the sum only must stay inside.
    if (ofs > F2FS_BLKSIZE) ofs = F2FS_BLKSIZE;
    uint32_t crc = f2fs_crc32_compute(F2FS_CRC_SEED, p, ofs);
    if (ofs < CP_CHKSUM_OFFSET) crc = f2fs_crc32_compute(crc, p + ofs + 4, F2FS_BLKSIZE - ofs - 4);
    return crc;
}

uint32_t f2fs_inode_crc(const f2fs_node *node) {
    constexpr size_t cs_offset = offsetof(f2fs_inode, extra) + offsetof(f2fs_inode_extra, i_inode_checksum);
    const auto *p = reinterpret_cast<const uint8_t *>(node);
    const uint8_t zero[4] = {0, 0, 0, 0};
    uint32_t crc = f2fs_crc32_compute(c.checksum_seed, node->footer.ino.b, 4);
    crc = f2fs_crc32_compute(crc, node->i.i_generation.b, 4);
    crc = f2fs_crc32_compute(crc, p, cs_offset);
    crc = f2fs_crc32_compute(crc, zero, 4);
    return f2fs_crc32_compute(crc, p + cs_offset + 4, F2FS_BLKSIZE - cs_offset - 4);
}

int write_inode(f2fs_node *node, uint64_t blk_addr) {
    if (c.features & F2FS_FEATURE_INODE_CHKSUM) node->i.extra.i_inode_checksum.set(f2fs_inode_crc(node));
    return dev_write_block(node, blk_addr);
}
