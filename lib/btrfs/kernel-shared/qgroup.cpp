// Quota status upkeep (see qgroup.h).
#include "qgroup.h"

#include "accessors.h"
#include "ctree-search.h"
#include "ctree.h"
#include "extent_io.h"
#include "fs-handle.h"
#include "transaction.h"

// Looks up the quota status item for writing, then sets its inconsistent flag and stamps it with
// the transaction's id, and clears changed_subvolumes even when the search fails.
int qgroup_note_subvolume_changes(trans_handle *trans) {
    btrfs_fs_handle *fs = trans->fs_info;
    if (!trans->changed_subvolumes || !fs->quota_root) return 0;
    tree_path *path = btrfs_path_alloc();
    if (!path) return -12;
    tree_key key = {0, btrfs_qgroup_status_key, 0};
    int ret = btrfs_search_slot(trans, fs->quota_root, &key, path, 0, 1);
    // The flags are 8 bytes at offset 16, so an item shorter than 24 bytes is refused before they
    // are touched.
    if (ret == 0 && btrfs_item_size(path->nodes[0], path->slots[0]) < qgroup_status_off_flags + 8) ret = -117;
    if (ret == 0) {
        extent_buffer *leaf = path->nodes[0];
        unsigned long status = btrfs_item_ptr_offset(leaf, path->slots[0]);
        uint64_t flags = eb_get_u64(leaf, status, qgroup_status_off_flags);
        eb_set_u64(leaf, status, qgroup_status_off_flags, flags | qgroup_status_flag_inconsistent);
        eb_set_u64(leaf, status, qgroup_status_off_generation, trans->transid);
        dirty_extent_buffer(leaf);
    }
    btrfs_path_free(path);
    // Noted once: the status item lives in the quota tree, not a subvolume.
    trans->changed_subvolumes = false;
    // A positive search result means no such item, which counts as success.
    return ret > 0 ? 0 : ret;
}
