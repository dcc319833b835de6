// Short-form directories: the entries kept in the inode's data fork, each
// with the offset its data entry takes in block form, so that converting
// in either direction keeps every entry in place. Inode numbers are stored
// in 4 bytes, or in 8 for every entry once one number needs them; adding a
// name that no longer fits moves the directory into one block.
#include <cstdlib>

#include "base/xfs_util.h"
#include "buffers/xfs_buf.h"
#include "xfs_da_btree.h"
#include "xfs_dir.h"
#include "xfs_dir_priv.h"
#include "format/xfs_mount.h"
#include "inode/xfs_inode.h"
#include "inode/xfs_inode_buf.h"
#include "inode/xfs_inode_fork.h"
#include "trans/xfs_trans.h"
#include "trans/xfs_trans_inode.h"

// Edits the packed big-endian image in the fork byte by byte: an entry count, a count of wide
// numbers, the parent, then entries of name length, offset, name, optional type and inode number.
// Byte 1 decides the number width for the parent and all entries, so it must be right before any
// of them is located or written. Add and remove resize the fork, fetch its data pointer again,
// bring the counts and i_disk_size into step and log the inode. Entries stay in ascending order of
// block offset, which the search for a gap relies on.
constexpr uint64_t max_4byte_ino = 0xFFFFFFFFull;

// ---- accessors ---------------------------------------------------------------------------------

int xfs_dir_sf_hdr_size(int i8count) { return i8count ? 10 : 6; }

int xfs_dir_sf_entry_size(const xfs_mount *mp, const uint8_t *sfp, int namelen) {
    return xfs_dir2_sf_entsize(mp, namelen, sfp[1] != 0);
}

// Depends on the width in byte 1, so the result is wrong for a header whose wide count is not set
// yet.
uint8_t *xfs_dir_sf_first_entry(uint8_t *sfp) { return sfp + xfs_dir_sf_hdr_size(sfp[1]); }

uint8_t *xfs_dir_sf_next_entry(const xfs_mount *mp, const uint8_t *sfp, uint8_t *sfep) {
    return sfep + xfs_dir_sf_entry_size(mp, sfp, sfep[0]);
}

// The number follows the name and the type byte: for a 5-letter name it lies at byte 8, or at byte
// 9 with a type. It need not be aligned, hence the byte-wise get and put helpers.
static uint8_t *ino_ptr(const xfs_mount *mp, uint8_t *sfep) {
    return sfep + 3 + sfep[0] + (xfs_has(mp, xfs_feat_ftype) ? 1 : 0);
}

// In the wide form the top byte is masked off, so a number read back has at most 56 bits.
static uint64_t get_ino(const uint8_t *p, bool i8) {
    return i8 ? get_be64(p) & ((uint64_t(1) << 56) - 1) : get_be32(p);
}

// The narrow form keeps only the low 32 bits: 0x100000005 would be stored as 5. Callers widen the
// directory first.
static void put_ino(uint8_t *p, bool i8, uint64_t ino) {
    if (i8)
        put_be64(p, ino);
    else
        put_be32(p, uint32_t(ino));
}

// The cast only serves ino_ptr, which takes a writable pointer; the entry is just read.
uint64_t xfs_dir_sf_get_ino(const xfs_mount *mp, const uint8_t *sfp, const uint8_t *sfep) {
    return get_ino(ino_ptr(mp, const_cast<uint8_t *>(sfep)), sfp[1] != 0);
}

void xfs_dir_sf_put_ino(const xfs_mount *mp, const uint8_t *sfp, uint8_t *sfep, uint64_t ino) {
    put_ino(ino_ptr(mp, sfep), sfp[1] != 0, ino);
}

uint64_t xfs_dir_sf_get_parent(const uint8_t *sfp) { return get_ino(sfp + 2, sfp[1] != 0); }

void xfs_dir_sf_put_parent(uint8_t *sfp, uint64_t ino) { put_ino(sfp + 2, sfp[1] != 0, ino); }

uint8_t xfs_dir_sf_get_ftype(const xfs_mount *mp, const uint8_t *sfep) {
    if (!xfs_has(mp, xfs_feat_ftype)) return 0;
    uint8_t t = sfep[3 + sfep[0]];
    return t < 9 ? t : 0;
}

void xfs_dir_sf_put_ftype(const xfs_mount *mp, uint8_t *sfep, uint8_t type) {
    // Without the feature there is no type byte, and this position holds the first byte of the
    // inode number, so the write must be skipped.
    if (xfs_has(mp, xfs_feat_ftype)) sfep[3 + sfep[0]] = type;
}

int xfs_dir_sf_room(const xfs_inode *dp) { return xfs_inode_fork_size(dp, xfs_data_fork); }

static uint8_t *sf_data(xfs_inode *dp) { return static_cast<uint8_t *>(dp->i_df.if_data); }

// Writes an entry at sfep in the header's number width.
static uint8_t *put_entry(const xfs_mount *mp, const uint8_t *sfp, uint8_t *sfep, const uint8_t *name, int namelen,
                          uint16_t offset, uint8_t ftype, uint64_t ino) {
    // The length goes in first because the type, the number and the next entry are all located
    // from it.
    sfep[0] = uint8_t(namelen);
    put_be16(sfep + 1, offset);
    memcpy(sfep + 3, name, size_t(namelen));
    xfs_dir_sf_put_ftype(mp, sfep, ftype);
    xfs_dir_sf_put_ino(mp, sfp, sfep, ino);
    // Returning the next slot lets callers write entries one after another without tracking sizes.
    return xfs_dir_sf_next_entry(mp, sfp, sfep);
}

static bool is_dot(const uint8_t *name, int len) { return len == 1 && name[0] == '.'; }
// Names come with a length and no terminator, so the length is tested before any byte is read.
static bool is_dotdot(const uint8_t *name, int len) { return len == 2 && name[0] == '.' && name[1] == '.'; }

// Both parts are logged because a change of entries also changes i_disk_size, which is in the
// inode core.
static void log_sf(xfs_da_op_args *args) { xfslib_trans_log_inode(args->trans, args->dp, xfs_ilog_core | xfs_ilog_ddata); }

// ---- create, widen, narrow -------------------------------------------------------------------------

int xfs_dir_sf_create(xfs_da_op_args *args, uint64_t pino) {
    xfs_inode *dp = args->dp;
    // A directory in extents format has its extent list dropped before the fork is used for local
    // data.
    if (dp->i_df.if_format == xfs_dinode_fmt_extents) {
        xfs_iext_destroy(&dp->i_df);
        dp->i_df.if_format = xfs_dinode_fmt_local;
        xfslib_trans_log_inode(args->trans, dp, xfs_ilog_core);
    }
    int i8count = pino > max_4byte_ino ? 1 : 0;
    int size = xfs_dir_sf_hdr_size(i8count);
    // The resize takes a difference, so the fork ends up exactly header-sized whatever it held:
    // from 0 bytes it grows by 6, or by 10 for a large parent.
    xfs_ifork_resize_local(dp, size - dp->i_df.if_bytes, xfs_data_fork);
    uint8_t *sfp = sf_data(dp);
    sfp[0] = 0;
    // Must precede the parent, whose width is read from this byte.
    sfp[1] = uint8_t(i8count);
    xfs_dir_sf_put_parent(sfp, pino);
    dp->i_disk_size = size;
    log_sf(args);
    return 0;
}

// Rewrites the directory with inode numbers of the other width.
static void rewrite_width(xfs_da_op_args *args, bool to_i8) {
    xfs_inode *dp = args->dp;
    xfs_mount *mp = dp->i_mount;
    int oldsize = int(dp->i_df.if_bytes);
    // Every entry after the header moves, so the old image is copied out and read with its own
    // header while the new one is built.
    uint8_t *old = static_cast<uint8_t *>(xfs_malloc(size_t(oldsize), 0));
    memcpy(old, sf_data(dp), size_t(oldsize));
    int count = old[0];
    // Each entry and the parent change by 4 bytes: widening a directory of 3 entries adds 4 * 4 =
    // 16.
    int newsize = oldsize + (to_i8 ? 4 : -4) * (count + 1);
    xfs_ifork_resize_local(dp, newsize - oldsize, xfs_data_fork);
    uint8_t *sfp = sf_data(dp);
    sfp[0] = uint8_t(count);
    // The 1 stands for the large number that forced the widening and is not stored yet, so callers
    // must not count it again.
    sfp[1] = to_i8 ? 1 : 0;
    xfs_dir_sf_put_parent(sfp, xfs_dir_sf_get_parent(old));
    uint8_t *oldep = xfs_dir_sf_first_entry(old), *sfep = xfs_dir_sf_first_entry(sfp);
    for (int i = 0; i < count; i++) {
        // Reads use the old header's width and writes the new one's; the block offset and type are
        // carried over unchanged.
        sfep = put_entry(mp, sfp, sfep, oldep + 3, oldep[0], get_be16(oldep + 1), xfs_dir_sf_get_ftype(mp, oldep),
                         xfs_dir_sf_get_ino(mp, old, oldep));
        oldep = xfs_dir_sf_next_entry(mp, old, oldep);
    }
    free(old);
    dp->i_disk_size = newsize;
    log_sf(args);
}

void xfs_dir_sf_widen_inums(xfs_da_op_args *args) { rewrite_width(args, true); }
void xfs_dir_sf_narrow_inums(xfs_da_op_args *args) { rewrite_width(args, false); }

// ---- add ------------------------------------------------------------------------------------------

// Where a new name may go: 0 nowhere in short form, 1 appended at the end,
// 2 into the first gap of the block-form offsets (or with a width change).
static int addname_pick(xfs_da_op_args *args, bool objchange) {
    xfs_inode *dp = args->dp;
    xfs_mount *mp = dp->i_mount;
    uint8_t *sfp = sf_data(dp);
    int size = xfs_dir2_data_entsize(mp, args->name_len);
    // The first offset a name other than "." and ".." can take in block form.
    uint32_t offset = args->geo->datafirstoffset;
    bool holefit = false;
    uint8_t *sfep = xfs_dir_sf_first_entry(sfp);
    for (int i = 0; i < sfp[0]; i++) {
        // Once a gap is found the result sticks; the loop goes on only to learn where the last
        // entry ends.
        if (!holefit) holefit = offset + uint32_t(size) <= get_be16(sfep + 1);
        offset = get_be16(sfep + 1) + uint32_t(xfs_dir2_data_entsize(mp, sfep[0]));
        sfep = xfs_dir_sf_next_entry(mp, sfp, sfep);
    }
    // Size of the same directory as one block: data up to the last entry, an 8-byte leaf entry for
    // each name plus ".", ".." and the new one, and an 8-byte tail. With 4 entries ending at 200
    // this is 200 + 56 + 8 = 264.
    uint32_t used = offset + 8u * (sfp[0] + 3u) + 8;
    // A name placed in a gap adds no data space. With used at 4080, a 24-byte entry and a
    // 4096-byte block, a gap leads to 2 below, and no gap gives 0 since 4104 is too much.
    if (used + (holefit ? 0u : uint32_t(size)) > args->geo->blksize) return 0;
    if (objchange || used + uint32_t(size) > args->geo->blksize) return 2;
    return 1;
}

// Appends after the last entry, both in the fork and in block offsets, so the ascending order
// holds.
static void addname_easy(xfs_da_op_args *args) {
    xfs_inode *dp = args->dp;
    xfs_mount *mp = dp->i_mount;
    uint8_t *sfp = sf_data(dp);
    int byteoff = int(dp->i_df.if_bytes);
    uint32_t offset = args->geo->datafirstoffset;
    uint8_t *sfep = xfs_dir_sf_first_entry(sfp);
    for (int i = 0; i < sfp[0]; i++) {
        offset = get_be16(sfep + 1) + uint32_t(xfs_dir2_data_entsize(mp, sfep[0]));
        sfep = xfs_dir_sf_next_entry(mp, sfp, sfep);
    }
    int entsize = xfs_dir_sf_entry_size(mp, sfp, args->name_len);
    xfs_ifork_resize_local(dp, entsize, xfs_data_fork);
    sfp = sf_data(dp);
    put_entry(mp, sfp, sfp + byteoff, args->name, args->name_len, uint16_t(offset), args->filetype, args->inumber);
    sfp[0]++;
    // The width cannot flip here: a first large number counts as a width change and goes through
    // addname_hard, so byte 1 is already nonzero when this runs.
    if (args->inumber > max_4byte_ino) sfp[1]++;
    dp->i_disk_size = byteoff + entsize;
    log_sf(args);
}

// Inserts the entry in the middle of the list. With objchange set the directory has already been
// widened, so the copy taken here is in the wide form.
static void addname_hard(xfs_da_op_args *args, bool objchange) {
    xfs_inode *dp = args->dp;
    xfs_mount *mp = dp->i_mount;
    int oldsize = int(dp->i_df.if_bytes);
    uint8_t *old = static_cast<uint8_t *>(xfs_malloc(size_t(oldsize), 0));
    memcpy(old, sf_data(dp), size_t(oldsize));
    int add_datasize = xfs_dir2_data_entsize(mp, args->name_len);
    // The first gap in the block-form offsets that takes the new entry.
    uint32_t offset = args->geo->datafirstoffset;
    uint8_t *oldep = xfs_dir_sf_first_entry(old);
    int before = 0;
    for (; before < old[0]; before++) {
        // The same test as in addname_pick, so it stops at the gap found there. If only the width
        // change led here and there is no gap, the loop runs out and the entry goes last.
        if (offset + uint32_t(add_datasize) <= get_be16(oldep + 1)) break;
        offset = get_be16(oldep + 1) + uint32_t(xfs_dir2_data_entsize(mp, oldep[0]));
        oldep = xfs_dir_sf_next_entry(mp, old, oldep);
    }
    int entsize = xfs_dir_sf_entry_size(mp, old, args->name_len);
    // The header and the entries before the gap; the remaining oldsize - head bytes go back after
    // the new entry.
    int head = int(oldep - old);
    xfs_ifork_resize_local(dp, entsize, xfs_data_fork);
    uint8_t *sfp = sf_data(dp);
    // The header must be back in place before put_entry, which takes the number width from it.
    memcpy(sfp, old, size_t(head));
    uint8_t *sfep =
        put_entry(mp, sfp, sfp + head, args->name, args->name_len, uint16_t(offset), args->filetype, args->inumber);
    memcpy(sfep, old + head, size_t(oldsize - head));
    free(old);
    sfp[0]++;
    // After a width change byte 1 is already 1 for this very number.
    if (args->inumber > max_4byte_ino && !objchange) sfp[1]++;
    dp->i_disk_size = oldsize + entsize;
    log_sf(args);
}

int xfs_dir_sf_addname(xfs_da_op_args *args) {
    xfs_inode *dp = args->dp;
    xfs_mount *mp = dp->i_mount;
    uint8_t *sfp = sf_data(dp);
    int incr = xfs_dir_sf_entry_size(mp, sfp, args->name_len);
    bool objchange = false;
    if (args->inumber > max_4byte_ino && sfp[1] == 0) {
        // The new entry at wide size, plus 4 bytes for each existing entry and the parent. A
        // 5-letter name with a type added to 3 entries needs 17 + 16 = 33.
        incr = xfs_dir2_sf_entsize(mp, args->name_len, true) + 4 * (sfp[0] + 1);
        objchange = true;
    }
    int64_t new_isize = dp->i_disk_size + incr;
    // Two limits apply: the bytes must fit in the inode, and the same entries must also fit in one
    // block if converted.
    int pick = new_isize > xfs_dir_sf_room(dp) ? 0 : addname_pick(args, objchange);
    if (pick == 0) {
        // Returns before anything is changed, so a check-only call or one with a zero total leaves
        // the directory in short form.
        if ((args->op_flags & xfs_da_op_justcheck) || args->total == 0) return -ENOSPC;
        int error = xfs_dir_sf_to_block(args);
        if (error) return error;
        return xfs_dir_block_addname(args);
    }
    if (args->op_flags & xfs_da_op_justcheck) return 0;
    if (pick == 1) {
        addname_easy(args);
    } else {
        // Widening comes first because addname_hard copies the image and writes the new entry in
        // the width it finds.
        if (objchange) xfs_dir_sf_widen_inums(args);
        addname_hard(args, objchange);
    }
    return 0;
}

// ---- lookup, remove, replace ----------------------------------------------------------------------

int xfs_dir_sf_lookup(xfs_da_op_args *args) {
    xfs_inode *dp = args->dp;
    xfs_mount *mp = dp->i_mount;
    uint8_t *sfp = sf_data(dp);
    // Neither name is stored as an entry: "." is the inode itself and ".." the parent in the
    // header.
    if (is_dot(args->name, args->name_len) || is_dotdot(args->name, args->name_len)) {
        args->inumber = args->name_len == 1 ? dp->i_ino : xfs_dir_sf_get_parent(sfp);
        args->filetype = 2;
        args->cmp_result = xfs_cmp_exact;
        return -EEXIST;
    }
    uint8_t *ci_sfep = nullptr, *sfep = xfs_dir_sf_first_entry(sfp);
    for (int i = 0; i < sfp[0]; i++, sfep = xfs_dir_sf_next_entry(mp, sfp, sfep)) {
        xfs_dacmp cmp = xfs_dir_name_compare(mp, args->name, args->name_len, sfep + 3, sfep[0]);
        // Comparing with the result so far keeps the first case-only match and skips later ones,
        // while an exact match still replaces it. This needs args->cmp_result to start out as no
        // match.
        if (cmp != xfs_cmp_different && cmp != args->cmp_result) {
            args->cmp_result = cmp;
            args->inumber = xfs_dir_sf_get_ino(mp, sfp, sfep);
            args->filetype = xfs_dir_sf_get_ftype(mp, sfep);
            if (cmp == xfs_cmp_exact) return -EEXIST;
            ci_sfep = sfep;
        }
    }
    if (!ci_sfep) return -ENOENT;
    return xfs_dir_ci_lookup_result(args, ci_sfep + 3, ci_sfep[0]);
}

// The entry a removal or replacement names: the one with the exact name,
// else on a case-insensitive filesystem the one whose name differs only in
// case (the one a lookup finds, as the other forms match).
static uint8_t *find_entry(xfs_da_op_args *args) {
    xfs_inode *dp = args->dp;
    xfs_mount *mp = dp->i_mount;
    uint8_t *sfp = sf_data(dp), *sfep = xfs_dir_sf_first_entry(sfp), *ci_sfep = nullptr;
    for (int i = 0; i < sfp[0]; i++, sfep = xfs_dir_sf_next_entry(mp, sfp, sfep)) {
        xfs_dacmp cmp = xfs_dir_name_compare(mp, args->name, args->name_len, sfep + 3, sfep[0]);
        if (cmp == xfs_cmp_exact) return sfep;
        // The scan goes on after a case-only match, since an exact one may follow and takes
        // precedence.
        if (cmp == xfs_cmp_case && !ci_sfep) ci_sfep = sfep;
    }
    return ci_sfep;
}

int xfs_dir_sf_removename(xfs_da_op_args *args) {
    xfs_inode *dp = args->dp;
    xfs_mount *mp = dp->i_mount;
    uint8_t *sfep = find_entry(args);
    if (!sfep) return -ENOENT;
    uint8_t *sfp = sf_data(dp);
    int oldsize = int(dp->i_df.if_bytes);
    int byteoff = int(sfep - sfp);
    int entsize = xfs_dir_sf_entry_size(mp, sfp, sfep[0]);
    // Closes the gap before the fork is cut at its end: with 60 bytes and a 13-byte entry at 20,
    // the 27 bytes from 33 move to 20 and 47 remain. The other entries keep their block offsets,
    // so the freed range can be found by a later add.
    memmove(sfp + byteoff, sfp + byteoff + entsize, size_t(oldsize - byteoff - entsize));
    sfp[0]--;
    xfs_ifork_resize_local(dp, -entsize, xfs_data_fork);
    dp->i_disk_size = oldsize - entsize;
    sfp = sf_data(dp);
    if (args->inumber > max_4byte_ino) {
        // A count of 1 means the removed number was the last large one, the parent included, so
        // all numbers can go back to 4 bytes.
        if (sfp[1] == 1)
            xfs_dir_sf_narrow_inums(args);
        else
            sfp[1]--;
    }
    log_sf(args);
    return 0;
}

int xfs_dir_sf_replace(xfs_da_op_args *args) {
    xfs_inode *dp = args->dp;
    xfs_mount *mp = dp->i_mount;
    uint8_t *sfp = sf_data(dp);
    bool i8elevated = false;
    if (args->inumber > max_4byte_ino && sfp[1] == 0) {
        // Replacing adds no entry; only the wider numbers of the entries and the parent take room.
        int newsize = int(dp->i_df.if_bytes) + (sfp[0] + 1) * 4;
        if (dp->i_df.if_format == xfs_dinode_fmt_local && newsize > xfs_dir_sf_room(dp)) {
            int error = xfs_dir_sf_to_block(args);
            if (error) return error;
            return xfs_dir_block_replace(args);
        }
        xfs_dir_sf_widen_inums(args);
        // Remembers that byte 1 already counts the new number, and that the widening must be
        // undone if the name is not found.
        i8elevated = true;
        sfp = sf_data(dp);
    }
    uint64_t ino;
    if (is_dotdot(args->name, args->name_len)) {
        ino = xfs_dir_sf_get_parent(sfp);
        xfs_dir_sf_put_parent(sfp, args->inumber);
    } else {
        uint8_t *sfep = find_entry(args);
        if (!sfep) {
            if (i8elevated) xfs_dir_sf_narrow_inums(args);
            return -ENOENT;
        }
        ino = xfs_dir_sf_get_ino(mp, sfp, sfep);
        xfs_dir_sf_put_ino(mp, sfp, sfep, args->inumber);
        xfs_dir_sf_put_ftype(mp, sfep, args->filetype);
    }
    // Byte 1 changes only if the old and new numbers differ in kind. Replacing 500 by a number
    // above 4 bytes raises a count of 2 to 3; the opposite lowers it, or narrows the directory
    // when it was 1.
    if (ino <= max_4byte_ino && args->inumber > max_4byte_ino) {
        if (!i8elevated) sfp[1]++;
    } else if (ino > max_4byte_ino && args->inumber <= max_4byte_ino) {
        if (sfp[1] == 1)
            xfs_dir_sf_narrow_inums(args);
        else
            sfp[1]--;
    }
    // The core is left out because the size is unchanged here; a change of width has logged it
    // already.
    xfslib_trans_log_inode(args->trans, dp, xfs_ilog_ddata);
    return 0;
}

// ---- block form back to short form ------------------------------------------------------------------

int xfs_dir_block_sf_size(xfs_inode *dp, uint8_t *block, xfs_dir_sf_hdr *sfhp) {
    xfs_mount *mp = dp->i_mount;
    const xfs_da_geo *geo = mp->m_dirgeo;
    int room = xfs_dir_sf_room(dp);
    uint32_t count = xfs_dir_block_tail_count(block, geo->blksize);
    xfs_dir2_leaf_entry *blp = xfs_dir_block_leaf(geo, block);
    uint32_t end = xfs_dir_data_end_offset(geo, block);
    int n = 0, i8count = 0, namelen = 0, size = 0;
    uint64_t parent = 0;
    int ftype = xfs_has(mp, xfs_feat_ftype) ? 1 : 0;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t addr = blp[i].address.get();
        // A null address marks a leaf entry whose name was removed.
        if (addr == xfs_dir2_null_dataptr) continue;
        int off = xfs_dir_data_entry_at(mp, block, end, xfs_dir2_dataptr_to_off(geo, addr));
        // A checked block has no such entry; never shrink it into short form.
        if (off < 0) return room + 1;
        const uint8_t *dep = block + off;
        int len = dep[xfs_dir2_data_namelen_off];
        const uint8_t *name = dep + xfs_dir2_data_name_off;
        uint64_t ino = get_be64(dep);
        if (is_dot(name, len)) continue;
        if (is_dotdot(name, len)) {
            parent = ino;
            if (ino > max_4byte_ino) i8count++;
        } else {
            n++;
            namelen += len + ftype;
            if (ino > max_4byte_ino) i8count++;
        }
        // Header plus 3 fixed bytes and a number for each name. Names of 2 and 3 letters with
        // types give namelen 7, so 6 + 7 + 14 = 27 narrow or 10 + 7 + 22 = 39 wide.
        size = i8count == 0 ? 6 + namelen + 7 * n : 10 + namelen + 11 * n;
        // Stops once it cannot fit: further names only add to the size.
        if (size > room) return size;
    }
    sfhp->count = uint8_t(n);
    sfhp->i8count = uint8_t(i8count);
    sfhp->parent = parent;
    // Worked out again because a block with no names but "." never sets size in the loop; the
    // answer is then the bare 6-byte header.
    return i8count == 0 ? 6 + namelen + 7 * n : 10 + namelen + 11 * n;
}

int xfs_dir_block_to_sf(xfs_da_op_args *args, xfs_buf *bp, int size, const xfs_dir_sf_hdr *sfhp) {
    xfs_inode *dp = args->dp;
    xfs_mount *mp = dp->i_mount;
    const xfs_da_geo *geo = args->geo;
    // Built outside the inode because the fork still holds the extents of the block being read.
    uint8_t *sfp = static_cast<uint8_t *>(xfs_malloc(mp->m_sb.sb_inodesize, xfs_malloc_zero));
    sfp[0] = sfhp->count;
    sfp[1] = sfhp->i8count;
    xfs_dir_sf_put_parent(sfp, sfhp->parent);
    uint8_t *sfep = xfs_dir_sf_first_entry(sfp);
    uint8_t *hdr = static_cast<uint8_t *>(bp->b_addr);
    uint32_t end = xfs_dir_data_end_offset(geo, hdr);
    // Walks the data area, not the leaf entries, so names come out in ascending offset order, and
    // each keeps its present offset.
    for (uint32_t off = uint32_t(geo->dataentryoffset); off < end;) {
        uint8_t *p = hdr + off;
        // An unused region has this tag where an entry has the first two bytes of its inode
        // number, and its length in the next two.
        if (get_be16(p) == xfs_dir2_data_freetag) {
            off += get_be16(p + 2);
            continue;
        }
        int len = p[xfs_dir2_data_namelen_off];
        const uint8_t *name = p + xfs_dir2_data_name_off;
        if (!is_dot(name, len) && !is_dotdot(name, len))
            sfep = put_entry(mp, sfp, sfep, name, len, uint16_t(off), xfs_dir_data_get_ftype(mp, p), get_be64(p));
        off += uint32_t(xfs_dir2_data_entsize(mp, len));
    }
    // The image is complete by now, so the block is no longer needed. The extent list must still
    // exist here, and is destroyed only once this succeeds.
    int error = xfs_dir_shrink(args, geo->datablk, bp);
    if (error) {
        xfslib_trans_log_inode(args->trans, dp, xfs_ilog_core);
        free(sfp);
        return error;
    }
    xfs_iext_destroy(&dp->i_df);
    dp->i_df.if_format = xfs_dinode_fmt_local;
    // The fork takes its own copy of the first size bytes, as the buffer is freed just below.
    xfs_ifork_init_local(dp, xfs_data_fork, sfp, size);
    dp->i_disk_size = size;
    free(sfp);
    log_sf(args);
    return 0;
}
