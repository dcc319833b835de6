// Group objects: insertion into the mount's per-type radix tree, lookups
// under the RCU read lock that take a passive or an active reference, and
// removal that reports references still held (when corruption reports are
// on) and frees the record whatever they are.
#include "xfs_group.h"

#include <urcu/urcu-memb.h>

#include <cstdlib>

#include "base/radix_tree.h"
#include "base/xfs_report.h"
#include "xfs_mount.h"

// Keeps groups in one radix tree per type and counts their users in two ways. Passive references
// (xg_ref) are taken on whatever group a lookup finds; active ones (xg_active_ref) are refused
// once that count reaches zero. Insertion sets the first active reference and xfs_group_free drops
// it, after taking the group out of the tree.
static radix_tree_root *group_tree(xfs_mount *mp, int type) { return &mp->m_groups[type].xa; }

int xfs_group_insert(xfs_mount *mp, xfs_group *xg, uint32_t index, int type) {
    xg->xg_mount = mp;
    xg->xg_gno = index;
    xg->xg_type = uint8_t(type);
    // Set before the tree insertion, so a lookup that finds the group can already grab it.
    __atomic_store_n(&xg->xg_active_ref, 1, __ATOMIC_SEQ_CST);
    int err = radix_tree_insert(group_tree(mp, type), index, xg);
    return err == -EEXIST ? -EBUSY : err;
}

xfs_group *xfs_group_get(xfs_mount *mp, uint32_t index, int type) {
    urcu_memb_read_lock();
    xfs_group *xg = static_cast<xfs_group *>(radix_tree_lookup(group_tree(mp, type), index));
    if (xg) __atomic_add_fetch(&xg->xg_ref, 1, __ATOMIC_SEQ_CST);
    urcu_memb_read_unlock();
    return xg;
}

xfs_group *xfs_group_get_by_fsb(xfs_mount *mp, uint64_t fsbno, int type) {
    uint8_t log = mp->m_groups[type].blklog;
    // A shift of 0 puts all blocks in group 0. With a shift of 16, block 0x30005 belongs to group
    // 3.
    return xfs_group_get(mp, log ? uint32_t(fsbno >> log) : 0, type);
}

xfs_group *xfs_group_hold(xfs_group *xg) {
    __atomic_add_fetch(&xg->xg_ref, 1, __ATOMIC_SEQ_CST);
    return xg;
}

// Only lowers the count; reaching zero does not free the group.
void xfs_group_put(xfs_group *xg) { __atomic_sub_fetch(&xg->xg_ref, 1, __ATOMIC_SEQ_CST); }

// Admits a new active user only while the active count is not zero.
static bool active_ref_inc_not_zero(int32_t *ref) {
    // A failed exchange reloads cur, so the loop tests the new value and stops if it has dropped
    // to zero.
    int32_t cur = __atomic_load_n(ref, __ATOMIC_SEQ_CST);
    while (cur != 0)
        if (__atomic_compare_exchange_n(ref, &cur, cur + 1, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST))
            return true;
    return false;
}

xfs_group *xfs_group_grab(xfs_mount *mp, uint32_t index, int type) {
    urcu_memb_read_lock();
    xfs_group *xg = static_cast<xfs_group *>(radix_tree_lookup(group_tree(mp, type), index));
    if (xg && !active_ref_inc_not_zero(&xg->xg_active_ref)) xg = nullptr;
    urcu_memb_read_unlock();
    return xg;
}

void xfs_group_rele(xfs_group *xg) {
    __atomic_sub_fetch(&xg->xg_active_ref, 1, __ATOMIC_SEQ_CST);
}

// Steps through groups from start to end inclusive, giving back the reference on xg, so the caller
// must not release it again. A missing or inactive group also yields null and so ends the walk.
xfs_group *xfs_group_grab_next(xfs_mount *mp, xfs_group *xg, uint32_t start, uint32_t end,
                               int type) {
    uint32_t index = start;
    if (xg) {
        index = xg->xg_gno + 1;
        xfs_group_rele(xg);
        // The index wrapped past 0xFFFFFFFF; going on would start again at group 0.
        if (index == 0) return nullptr;
    }
    if (index > end) return nullptr;
    return xfs_group_grab(mp, index, type);
}

xfs_group *xfs_group_grab_next_marked(xfs_mount *mp, xfs_group *xg, int mark, int type) {
    if (xg) xfs_group_rele(xg);
    urcu_memb_read_lock();
    urcu_memb_read_unlock();
    return nullptr;
}

void xfs_group_free(xfs_mount *mp, uint32_t index, int type, void (*uninit)(xfs_group *)) {
    xfs_group *xg = static_cast<xfs_group *>(radix_tree_delete(group_tree(mp, type), index));
    if (!xg) return;
    xfs_warn_corrupt(mp, __atomic_load_n(&xg->xg_ref, __ATOMIC_SEQ_CST) != 0,
                     "(atomic_read(&xg->xg_ref) != 0)", "xfs_group_free", 160);
    if (uninit) uninit(xg);
    // Drops the reference set by xfs_group_insert, so anything left belongs to a user who has not
    // released it.
    int32_t left = __atomic_sub_fetch(&xg->xg_active_ref, 1, __ATOMIC_SEQ_CST);
    xfs_warn_corrupt(mp, left != 0, "(atomic_read(&xg->xg_active_ref) != 0)",
                     "xfs_group_free", 172);
    free(xg);
}
