// Entry points of the mapping, directory and attribute code that the core
// already calls but whose code is not built yet: they refuse with
// -EOPNOTSUPP (a failure location for the checks) and change nothing.
#include "xfs_mapping.h"

#include "xfs_mount.h"
#include "xfs_trans.h"

xfs_failaddr_t xfs_bmap_validate_extent(xfs_inode *, int, const xfs_bmbt_irec *) {
    return xfs_this_address;
}
int xfs_bmap_report_corrupt_rec(xfs_inode *, int, xfs_failaddr_t, const xfs_bmbt_irec *) {
    return -EFSCORRUPTED;
}
void xfs_bmbt_root_from_disk(xfs_inode *, const void *, int, xfs_btree_block *, int) {}
void xfs_bmbt_root_to_disk(xfs_mount *, const xfs_btree_block *, int, void *, int) {}
int xfslib_bmapi_read(xfs_inode *, uint64_t, uint64_t, xfs_bmbt_irec *, int *nmap, uint32_t) {
    *nmap = 0;
    return -EOPNOTSUPP;
}
int xfslib_bmapi_write(xfs_trans *, xfs_inode *, uint64_t, uint64_t, uint32_t, uint64_t,
                       xfs_bmbt_irec *, int *nmap) {
    *nmap = 0;
    return -EOPNOTSUPP;
}
uint32_t xfs_inode_extsize_hint(xfs_inode *) { return 0; }
uint32_t xfs_default_attr_fork_offset(const xfs_inode *) { return 0; }

xfs_failaddr_t xfs_symlink_shortform_verify(const void *, int64_t) { return xfs_this_address; }
xfs_failaddr_t xfs_attr_shortform_verify(const void *, int64_t) { return xfs_this_address; }

int xfs_rmap_alloc(xfs_trans *tp, xfs_buf *, xfs_perag *, uint32_t, uint32_t, const xfs_owner_info *) {
    return tp && xfs_has(tp->t_mountp, xfs_feat_rmapbt) ? -EOPNOTSUPP : 0;
}
int xfs_rmap_free(xfs_trans *tp, xfs_buf *, xfs_perag *, uint32_t, uint32_t, const xfs_owner_info *) {
    return tp && xfs_has(tp->t_mountp, xfs_feat_rmapbt) ? -EOPNOTSUPP : 0;
}
int xfs_rmapbt_calc_reserves(xfs_mount *mp, xfs_trans *, xfs_perag *, uint64_t *, uint64_t *) {
    return xfs_has(mp, xfs_feat_rmapbt) ? -EOPNOTSUPP : 0;
}
int xfs_refcountbt_calc_reserves(xfs_mount *mp, xfs_trans *, xfs_perag *, uint64_t *, uint64_t *) {
    return xfs_has(mp, xfs_feat_reflink) ? -EOPNOTSUPP : 0;
}
