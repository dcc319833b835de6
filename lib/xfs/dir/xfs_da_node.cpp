// Directory/attribute btree node blocks: the common head check shared with
// the leaf formats, the node verifier (which also recognises the leaf kinds
// a node read may meet and hands them to their own verifiers), owner and
// kind checks after a read, block copies, and the path state records.
#include <uuid/uuid.h>

#include <initializer_list>

#include "base/xfs_report.h"
#include "base/xfs_util.h"
#include "buffers/xfs_buf.h"
#include "buffers/xfs_devices.h"
#include "xfs_da_btree.h"
#include "xfs_dir.h"
#include "xfs_dir_priv.h"
#include "format/xfs_mount.h"
#include "inode/xfs_inode.h"
#include "trans/xfs_trans.h"

// Validates btree node blocks on their way from and to disk and supplies helpers that the lookup
// and split code share. When a node read turns up a leaf, the verifiers find its kind by magic,
// switch the buffer's b_ops to that kind and hand the block on. Owner checks run separately after
// the read, because a verifier receives only the buffer while the owner comes from the operation's
// arguments. State records are taken zeroed from xfs_da_state_cache, which must exist before the
// first one is requested.
xfs_item_cache *xfs_da_state_cache;

static_assert(sizeof(xfs_da_state) <= xfs_da_state_size, "the state cache's items hold a state");

xfs_failaddr_t xfs_da_blkinfo_verify(xfs_buf *bp, const void *hdr) {
    xfs_mount *mp = bp->b_mount;
    const uint8_t *b = static_cast<const uint8_t *>(hdr);
    if (!xfs_verify_magic16(bp, xfs_raw16(b + xfs_da_magic_off))) return xfs_this_address;
    if (xfs_has_crc(mp)) {
        if (uuid_compare(b + xfs_da_uuid_off, mp->m_sb.sb_meta_uuid) != 0) return xfs_this_address;
        // The block must carry the address it was read from. This is why xfs_da_block_copy
        // rewrites the field after copying a whole block.
        if (get_be64(b + xfs_da_blkno_off) != uint64_t(xfs_buf_daddr(bp))) return xfs_this_address;
        if (!xfs_log_check_lsn(mp, int64_t(get_be64(b + xfs_da_lsn_off)))) return xfs_this_address;
    }
    return nullptr;
}

xfs_failaddr_t xfs_da_node_verify(xfs_buf *bp) {
    xfs_mount *mp = bp->b_mount;
    xfs_da_node_ichdr ichdr;
    xfs_da_node_hdr_from_disk(mp, &ichdr, bp->b_addr);
    xfs_failaddr_t fa = xfs_da_blkinfo_verify(bp, bp->b_addr);
    if (fa) return fa;
    if (ichdr.level == 0) return xfs_this_address;
    // The lookup is stricter than this and also refuses a level equal to xfs_da_node_maxdepth.
    if (ichdr.level > xfs_da_node_maxdepth) return xfs_this_address;
    // Refusing empty nodes here is what lets the lookup read btree[count - 1] without a test of
    // its own.
    if (ichdr.count == 0) return xfs_this_address;
    // A node does not say which tree it belongs to: it may hold as many
    // entries as the larger of the two geometries allows.
    if (ichdr.count > mp->m_dirgeo->nodemaxents && ichdr.count > mp->m_attrgeo->nodemaxents)
        return xfs_this_address;
    return nullptr;
}

static bool is_node_magic(uint16_t m) { return m == xfs_da_node_magic || m == xfs_da3_node_magic; }

// Compares the magic with the leaf kind of each geometry, passing over a geometry or leaf_ops that
// is null. Callers take a null result to mean "not a leaf": the hash update then treats the block
// as a node, and the verifiers reject it.
const xfs_da_leaf_ops *xfs_da_leaf_kind(const xfs_mount *mp, uint16_t magic) {
    for (const xfs_da_geo *geo : {mp->m_dirgeo, mp->m_attrgeo}) {
        const xfs_da_leaf_ops *ops = geo ? geo->leaf_ops : nullptr;
        if (ops && (magic == ops->magic || magic == ops->magic3)) return ops;
    }
    return nullptr;
}

xfs_failaddr_t xfs_da_node_verify_struct(xfs_buf *bp) {
    uint16_t magic = xfs_da_block_magic(bp->b_addr);
    if (is_node_magic(magic)) return xfs_da_node_verify(bp);
    if (const xfs_da_leaf_ops *leaf = xfs_da_leaf_kind(bp->b_mount, magic)) {
        // The switch outlasts this call, so a later write of the buffer goes through the leaf's
        // verifier and not the node's.
        bp->b_ops = leaf->buf_ops;
        return bp->b_ops->verify_struct(bp);
    }
    return xfs_this_address;
}

void xfs_da_node_read_verify(xfs_buf *bp) {
    uint16_t magic = xfs_da_block_magic(bp->b_addr);
    if (magic == xfs_da3_node_magic || magic == xfs_da_node_magic) {
        // Only the newer node magic has a checksum to test. It is tested before the structure, so
        // damaged bytes are reported as -EFSBADCRC and a block with a good checksum but bad fields
        // as -EFSCORRUPTED.
        if (magic == xfs_da3_node_magic && !xfs_verify_cksum(bp->b_addr, xfs_buf_bytes(bp), xfs_da_crc_off)) {
            xfs_buf_verifier_error(bp, -EFSBADCRC, xfs_this_address);
            return;
        }
        xfs_failaddr_t fa = xfs_da_node_verify(bp);
        if (fa) xfs_buf_verifier_error(bp, -EFSCORRUPTED, fa);
        return;
    }
    if (const xfs_da_leaf_ops *leaf = xfs_da_leaf_kind(bp->b_mount, magic)) {
        bp->b_ops = leaf->buf_ops;
        // The leaf's own read verifier does the whole job, its checksum included, so nothing is
        // tested here first.
        bp->b_ops->verify_read(bp);
        return;
    }
    xfs_buf_verifier_error(bp, -EFSCORRUPTED, xfs_this_address);
}

void xfs_da_node_write_verify(xfs_buf *bp) {
    xfs_da_crc_write_verify(bp, xfs_da_lsn_off, xfs_da_crc_off, xfs_da_node_verify);
}

const xfs_buf_ops xfs_da3_node_buf_ops = [] {
    xfs_buf_ops ops{};
    ops.name = "xfs_da3_node";
    ops.magic16[0] = xfs_magic16(xfs_da_node_magic);
    ops.magic16[1] = xfs_magic16(xfs_da3_node_magic);
    ops.verify_read = xfs_da_node_read_verify;
    ops.verify_write = xfs_da_node_write_verify;
    ops.verify_struct = xfs_da_node_verify_struct;
    return ops;
}();

// ---- checks after a read -----------------------------------------------------------------------

xfs_failaddr_t xfs_da_node_check_owner(xfs_buf *bp, uint64_t owner) {
    // Without CRCs a node has no owner field, so there is nothing to compare and the block passes.
    if (!xfs_has_crc(bp->b_mount)) return nullptr;
    const uint8_t *b = static_cast<const uint8_t *>(bp->b_addr);
    // On a filesystem with CRCs a node with the older magic counts as corrupt, since it could not
    // name an owner.
    if (xfs_da_block_magic(b) != xfs_da3_node_magic) return xfs_this_address;
    if (get_be64(b + xfs_da_owner_off) != owner) return xfs_this_address;
    return nullptr;
}

// Judges ownership only. A block whose magic matches none of the cases passes with null, so a
// caller that must refuse unknown kinds needs another check, such as xfs_da3_node_set_type.
xfs_failaddr_t xfs_da_block_check_owner(xfs_buf *bp, uint64_t owner) {
    uint16_t magic = xfs_da_block_magic(bp->b_addr);
    if (magic == xfs_da3_node_magic) return xfs_da_node_check_owner(bp, owner);
    if (magic == xfs_dir3_leaf1_magic) return xfs_dir_leaf_check_owner(bp, owner);
    // Only blocks with CRCs name their owner.
    const xfs_da_leaf_ops *leaf = xfs_da_leaf_kind(bp->b_mount, magic);
    return leaf && magic == leaf->magic3 ? leaf->check_owner(bp, owner) : nullptr;
}

int xfs_da3_node_set_type(xfs_trans *tp, xfs_inode *dp, int whichfork, xfs_buf *bp) {
    uint16_t magic = xfs_da_block_magic(bp->b_addr);
    switch (magic) {
    case xfs_da3_node_magic:
    case xfs_da_node_magic: return 0;
    default:
        if (xfs_da_leaf_kind(dp->i_mount, magic)) return 0;
        xfs_message(xfs_msg_alert, "%s: XFS_CORRUPTION_ERROR", "xfs_da3_node_set_type");
        // The buffer is released on this path, so the caller must not touch bp after
        // -EFSCORRUPTED. When 0 is returned the caller still holds it.
        xfslib_trans_release_buf(tp, bp);
        xfs_health_mark_dirattr(dp, whichfork);
        return -EFSCORRUPTED;
    }
}

// Only the first size bytes are copied, and the caller logs them. b_ops goes along so that the new
// buffer is verified as the right kind when written.
void xfs_da_block_copy(xfs_buf *nbp, xfs_buf *obp, size_t size) {
    memcpy(nbp->b_addr, obp->b_addr, size);
    nbp->b_ops = obp->b_ops;
    if (xfs_has_crc(nbp->b_mount)) {
        uint8_t *b = static_cast<uint8_t *>(nbp->b_addr);
        // Every block kind that moves keeps its disk address in the da3 head.
        put_be64(b + xfs_da_blkno_off, uint64_t(xfs_buf_daddr(nbp)));
    }
}

// An empty node gives 0, which is also a possible hash. A caller that must tell the two apart
// passes count, as xfs_da_fix_hash_path does.
uint32_t xfs_da_node_lasthash(xfs_inode *dp, xfs_buf *bp, int *count) {
    xfs_da_node_ichdr ichdr;
    xfs_da_node_hdr_from_disk(dp->i_mount, &ichdr, bp->b_addr);
    if (count) *count = ichdr.count;
    if (!ichdr.count) return 0;
    return ichdr.btree[ichdr.count - 1].hashval.get();
}

// Reduces the comparison to yes or no: a match looser than xfs_cmp_exact counts as different.
int xfs_da_name_equal(const xfs_da_op_args *args, const uint8_t *name, int len) {
    return xfs_da_name_equal(args->name, args->name_len, name, len) == xfs_cmp_exact ? 1 : 0;
}

// ---- state records -------------------------------------------------------------------------------

xfs_da_state *xfs_da_state_new(xfs_da_op_args *args) {
    // Zeroed memory means both paths start with no active entries and extra_valid is off. The
    // state only points at args, which must outlive it.
    xfs_da_state *state = static_cast<xfs_da_state *>(xfs_item_cache_zalloc(xfs_da_state_cache, 0));
    state->args = args;
    state->mp = args->dp->i_mount;
    return state;
}

// Buffers held only by the alternate path are not the state's to release:
// they belong to the transaction.
static void forget_altpath(xfs_da_state *state) {
    for (int i = 0; i < state->altpath.active; i++) state->altpath.blk[i].bp = nullptr;
    state->altpath.active = 0;
}

void xfs_da_state_put(xfs_da_state *state) {
    forget_altpath(state);
    xfs_item_cache_free(xfs_da_state_cache, state);
}

void xfs_da_state_clear(xfs_da_state *state, xfs_da_op_args *args) {
    forget_altpath(state);
    // This wipes the args pointer too, which is why the caller passes it in again.
    memset(state, 0, sizeof(*state));
    state->args = args;
    state->mp = args->dp->i_mount;
}
