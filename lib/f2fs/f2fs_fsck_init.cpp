// Building and releasing the checker state: the main-area bitmap for the
// tree walk, the NAT copy with its bitmap, the SIT-derived main-area bitmap,
// the tree-drawing buffer and the root of the path list. Called after a
// successful mount; every failure here ends the program.
#include <cstdlib>
#include <cstring>

#include "f2fs_check_state.h"
#include "f2fs_mount.h"
#include "mkquota.h"

f2fs_check_state gfsck;
uint8_t *tree_mark;
uint32_t tree_mark_size = 256;

void fsck_init(f2fs_mount_info *sbi) {
    f2fs_check_state *fsck = F2FS_FSCK(sbi);
    fsck->main_block_count = uint64_t(MAIN_SEGS(sbi)) << sbi->log_blocks_per_seg;
    fsck->main_area_bitmap_sz = (fsck->main_block_count + 7) / 8;
    fsck->main_area_bitmap = static_cast<uint8_t *>(calloc(fsck->main_area_bitmap_sz ? fsck->main_area_bitmap_sz : 1, 1));
    if (!fsck->main_area_bitmap) f2fs_assert_fail("fsck_init", 3372, "fsck->main_area_bitmap != NULL");

    build_nat_area_bitmap(sbi);
    build_sit_area_bitmap(sbi);

    if (tree_mark_size == 0) f2fs_assert_fail("fsck_init", 3379, "tree_mark_size != 0");
    tree_mark = static_cast<uint8_t *>(calloc(tree_mark_size, 1));
    if (!tree_mark) f2fs_assert_fail("fsck_init", 3381, "tree_mark != NULL");
    fsck->dentry = static_cast<f2fs_path_element *>(calloc(1, sizeof(f2fs_path_element)));
    if (!fsck->dentry) f2fs_assert_fail("fsck_init", 3383, "fsck->dentry != NULL");
    memcpy(fsck->dentry->name, "/", 1);
    fsck->dentry_tail = fsck->dentry;
    c.quota_fixed = 0;
}

void fsck_release_state(f2fs_mount_info *sbi) {
    f2fs_check_state *fsck = F2FS_FSCK(sbi);
    quota_release_context(&fsck->quota_ctx);
    free(fsck->main_area_bitmap);
    free(fsck->nat_area_bitmap);
    free(fsck->sit_area_bitmap);
    free(fsck->entries);
    free(tree_mark);
    fsck->main_area_bitmap = fsck->nat_area_bitmap = fsck->sit_area_bitmap = nullptr;
    fsck->entries = nullptr;
    tree_mark = nullptr;
    while (fsck->dentry) {
        f2fs_path_element *next = fsck->dentry->next;
        free(fsck->dentry);
        fsck->dentry = next;
    }
    fsck->dentry_tail = nullptr;
}
