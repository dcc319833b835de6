// Placement of the version bitmaps inside a checkpoint: the one layout rule
// of the format that needs more than a field offset. Called by the mount
// layer when it copies the bitmaps and by the checkpoint writers.
#include "f2fs_layout.h"

bool f2fs_version_bitmap_offset(const f2fs_checkpoint *cp, uint32_t cp_payload, f2fs_bitmap_kind kind,
                                uint32_t *offset) {
    uint32_t sit_size = cp->sit_ver_bitmap_bytesize.get();
    uint32_t nat_size = cp->nat_ver_bitmap_bytesize.get();
    uint64_t off;
    if (cp->ckpt_flags.get() & CP_LARGE_NAT_BITMAP_FLAG) {
        // The CRC sits right at 192 in this layout and pushes the bitmaps by 4.
        uint64_t k = cp->checksum_offset.get() == CP_MIN_CHKSUM_OFFSET ? 4 : 0;
        off = kind == NAT_BITMAP ? CP_MIN_CHKSUM_OFFSET + k : CP_MIN_CHKSUM_OFFSET + k + uint64_t(nat_size);
    } else if (cp_payload > 0) {
        off = kind == NAT_BITMAP ? CP_MIN_CHKSUM_OFFSET : F2FS_BLKSIZE;
    } else {
        off = kind == SIT_BITMAP ? CP_MIN_CHKSUM_OFFSET : CP_MIN_CHKSUM_OFFSET + uint64_t(sit_size);
    }
    uint64_t size = kind == SIT_BITMAP ? sit_size : nat_size;
    uint64_t held = (uint64_t(cp_payload) + 1) * F2FS_BLKSIZE;
    if (off + size > held) return false;
    *offset = uint32_t(off);
    return true;
}
