// The version-2 quota format: the 8-byte header (magic by type, version
// 1), the 24-byte info block at byte 8, the 72-byte entries and their
// conversions, and the format's operations table. A file's sizes are
// checked against its info before the tree is trusted.
#include <cstdlib>
#include <cstring>

#include "f2fs_endian.h"
#include "f2fs_file.h"
#include "f2fs_fsck.h"
#include "quotaio.h"

// Converts quota entries and file information between their little-endian disk form and the
// in-memory dquot and quota_handle. State about the open file lives in h->qh_info: v2_init_io
// fills it from disk, v2_new_io sets it up for a new file, and v2_write_info stores it again. Both
// setup routines also install the entry converters, through which the tree code reaches the static
// functions here. The transfers of header and info go through the handle's own read and write
// callbacks.
static const char *const file_name = "f2fs/quotaio_v2.c";

// Indexed by quota type, so a type must be below MAXQUOTAS. v2_new_io stores the value
// little-endian: type 0 puts the bytes 11 1F C0 D9 at the start of the file.
static const uint32_t quota_magics[MAXQUOTAS] = {0xD9C01F11, 0xD9C01927, 0xD9C03F14};
constexpr uint32_t V2_VERSION = 1;

// Entry layout (little-endian): id, padding, inode hard and soft limits,
// inodes, space hard and soft limits, space used, space and inode grace ends.
constexpr uint32_t E_ID = 0, E_IHARD = 8, E_ISOFT = 16, E_INODES = 24, E_BHARD = 32, E_BSOFT = 40, E_SPACE = 48,
                   E_BTIME = 56, E_ITIME = 64;

static uint64_t get64(const void *p, uint32_t o) { return get_le64(static_cast<const uint8_t *>(p) + o); }

static void v2r1_disk2memdqblk(dquot *m, const void *d) {
    m->dq_id = get_le32(static_cast<const uint8_t *>(d) + E_ID);
    m->dqb_ihardlimit = get64(d, E_IHARD);
    m->dqb_isoftlimit = get64(d, E_ISOFT);
    m->dqb_curinodes = get64(d, E_INODES);
    m->dqb_bhardlimit = get64(d, E_BHARD);
    m->dqb_bsoftlimit = get64(d, E_BSOFT);
    m->dqb_curspace = get64(d, E_SPACE);
    m->dqb_btime = get64(d, E_BTIME);
    m->dqb_itime = get64(d, E_ITIME);
    // An entry that would be all zero is written with inode grace end 1.
    uint8_t marker[V2_DQBLK_SIZE] = {};
    // The marker is a little-endian 1 in the inode grace field with all other bytes zero, id
    // included, so only an entry for id 0 can match. There the 1 is undone; an entry for id 5 with
    // grace end 1 keeps it.
    marker[E_ITIME] = 1;
    if (memcmp(marker, d, V2_DQBLK_SIZE) == 0) m->dqb_itime = 0;
}

static void v2r1_mem2diskdqblk(void *d, const dquot *m) {
    auto *p = static_cast<uint8_t *>(d);
    // Clears the four padding bytes after the id too. Leftover bytes there would spoil the 72-byte
    // comparison made when the entry is read back.
    memset(p, 0, V2_DQBLK_SIZE);
    put_le32(p + E_ID, m->dq_id);
    put_le64(p + E_IHARD, m->dqb_ihardlimit);
    put_le64(p + E_ISOFT, m->dqb_isoftlimit);
    put_le64(p + E_INODES, m->dqb_curinodes);
    put_le64(p + E_BHARD, m->dqb_bhardlimit);
    put_le64(p + E_BSOFT, m->dqb_bsoftlimit);
    put_le64(p + E_SPACE, m->dqb_curspace);
    put_le64(p + E_BTIME, m->dqb_btime);
    put_le64(p + E_ITIME, m->dqb_itime);
    // Has to come last, because it judges the finished bytes. An entry for id 0 with no limits and
    // no usage would otherwise look like a free slot. It needs m->dq_h to be set.
    if (qtree_entry_unused(&m->dq_h->qh_info.dqi_qtree, p)) put_le64(p + E_ITIME, 1);
}

// The unused test comes first since an empty slot reads as id 0 and would otherwise match a search
// for id 0.
static int v2_entry_is_id(const void *d, const dquot *m) {
    if (qtree_entry_unused(&m->dq_h->qh_info.dqi_qtree, d)) return 0;
    return get_le32(static_cast<const uint8_t *>(d) + E_ID) == m->dq_id;
}

static const qtree_fmt_operations v2r1_fmt_ops = {v2r1_mem2diskdqblk, v2r1_disk2memdqblk, v2_entry_is_id};

const quota_format_ops quotafile_ops_2 = {v2_check_file,      v2_init_io,       v2_new_io,
                                          nullptr,            v2_write_info,    qtree_read_dquot,
                                          v2_commit_dquot,    qtree_scan_dquots, v2_report};

int v2_check_file(quota_handle *h, int type) {
    uint8_t header[8];
    if (h->read(&h->qh_qf, 0, header, sizeof(header)) != sizeof(header)) return 0;
    // Joins the bytes most significant first, so the comparison below matches a file whose magic
    // was written big-endian, such as D9 C0 1F 11 for type 0.
    uint32_t be_magic = uint32_t(header[0]) << 24 | uint32_t(header[1]) << 16 | uint32_t(header[2]) << 8 | header[3];
    if (be_magic == quota_magics[type]) {
        quota_log_err(file_name, __LINE__, "v2_check_file", "Your quota file is stored in wrong endianity");
        return 0;
    }
    return get_le32(header + 4) == V2_VERSION ? 1 : 0;
}

// Info block: block and inode grace periods, flags, blocks, free-block
// list head, free-entry list head.
static void info_to_disk(const quota_handle *h, uint8_t out[24]) {
    const util_dqinfo &info = h->qh_info;
    put_le32(out + 0, uint32_t(info.dqi_bgrace));
    put_le32(out + 4, uint32_t(info.dqi_igrace));
    // The flags word is written as zero whatever dqi_flags holds; v2_init_io likewise sets the
    // flags to 0 without looking at this word.
    put_le32(out + 8, 0);
    put_le32(out + 12, info.dqi_qtree.dqi_blocks);
    put_le32(out + 16, info.dqi_qtree.dqi_free_blk);
    put_le32(out + 20, info.dqi_qtree.dqi_free_entry);
}

// Needed on both the open and the create path: the tree code takes the entry size and the
// converters from dqi_qtree.
static void set_entry_format(quota_handle *h) {
    h->qh_info.dqi_qtree.dqi_entry_size = V2_DQBLK_SIZE;
    h->qh_info.dqi_qtree.dqi_ops = &v2r1_fmt_ops;
}

// The size the checker's walk found the quota file's blocks to need, when
// the inode's own size falls short of it or passes what its addresses can
// reach: the inode takes that size.
static uint64_t checked_quota_size(quota_handle *h, int type, uint64_t size) {
    // For other kinds the walk's figures are not consulted and the inode's size stands.
    if (quota_size_kind[type] != QUOTA_SIZE_BLOCKS) return size;
    uint64_t last = quota_last_block[type];
    uint64_t pages = (size + F2FS_BLKSIZE - 1) / F2FS_BLKSIZE;
    // Block numbers start at 0, so last block 5 needs six blocks. A size of five blocks and one
    // byte rounds up to six and is kept, if within the maximum; exactly five blocks is replaced by
    // six.
    if (pages >= last + 1 && size <= quota_max_size[type]) return size;
    quota_log_err(file_name, __LINE__, "v2_init_io", "Quota inode %u corrupted: file size %lu does not match page offset %u",
                  h->qh_qf.ino, (unsigned long)size, uint32_t(last));
    size = (last + 1) * F2FS_BLKSIZE;
    f2fs_filesize_update(h->qh_qf.sbi, h->qh_qf.ino, size);
    return size;
}

int v2_init_io(quota_handle *h, int type) {
    set_entry_format(h);
    uint8_t info[24];
    if (h->read(&h->qh_qf, V2_DQINFOOFF, info, sizeof(info)) != sizeof(info)) return -1;
    util_dqinfo &mi = h->qh_info;
    mi.dqi_bgrace = get_le32(info + 0);
    mi.dqi_igrace = get_le32(info + 4);
    mi.dqi_qtree.dqi_flags = 0;
    mi.dqi_qtree.dqi_blocks = get_le32(info + 12);
    mi.dqi_qtree.dqi_free_blk = get_le32(info + 16);
    mi.dqi_qtree.dqi_free_entry = get_le32(info + 20);

    // The size is settled before the tests below, which compare the block count with it. A
    // corrected size is therefore what they see, and what the handle keeps in filesize.
    uint64_t size = checked_quota_size(h, type, f2fs_quota_size(h));
    h->qh_qf.filesize = size;
    const qtree_mem_dqinfo &t = mi.dqi_qtree;
    uint32_t ino = h->qh_qf.ino;
    // A partly filled last block counts as a block: five quota blocks and one byte satisfy
    // dqi_blocks 6, but not 7.
    if ((size + QT_BLKSIZE - 1) >> QT_BLKSIZE_BITS < t.dqi_blocks) {
        quota_log_err(file_name, __LINE__, "v2_init_io", "Quota inode %u corrupted: file size %ld; dqi_blocks %u", ino,
                      long(size), t.dqi_blocks);
        return -1;
    }
    // Head 0, the value a new file starts with, passes if there is at least one block. A
    // dqi_blocks of 0 fails here even with head 0, as 0 >= 0.
    if (t.dqi_free_blk >= t.dqi_blocks) {
        quota_log_err(file_name, __LINE__, "v2_init_io", "Quota inode %u corrupted: free_blk %u; dqi_blocks %u", ino,
                      t.dqi_free_blk, t.dqi_blocks);
        return -1;
    }
    if (t.dqi_free_entry >= t.dqi_blocks) {
        quota_log_err(file_name, __LINE__, "v2_init_io", "Quota inode %u corrupted: free_entry %u; dqi_blocks %u", ino,
                      t.dqi_free_entry, t.dqi_blocks);
        return -1;
    }
    return 0;
}

int v2_new_io(quota_handle *h) {
    if (h->qh_fmt != QFMT_VFS_V1) return -1;
    uint8_t header[8];
    put_le32(header, quota_magics[h->qh_type]);
    put_le32(header + 4, V2_VERSION);
    if (h->write(&h->qh_qf, 0, header, sizeof(header)) != int(sizeof(header))) return -1;
    util_dqinfo &mi = h->qh_info;
    mi.dqi_bgrace = V2_DEF_GRACE;
    mi.dqi_igrace = V2_DEF_GRACE;
    mi.dqi_qtree.dqi_flags = 0;
    // Counts blocks 0 up to and including QT_TREEOFF. Only the header and info are written here,
    // not the block at QT_TREEOFF.
    mi.dqi_qtree.dqi_blocks = QT_TREEOFF + 1;
    mi.dqi_qtree.dqi_free_blk = 0;
    mi.dqi_qtree.dqi_free_entry = 0;
    set_entry_format(h);
    uint8_t info[24];
    info_to_disk(h, info);
    if (h->write(&h->qh_qf, V2_DQINFOOFF, info, sizeof(info)) != int(sizeof(info))) return -1;
    return 0;
}

int v2_write_info(quota_handle *h) {
    uint8_t info[24];
    info_to_disk(h, info);
    if (h->write(&h->qh_qf, V2_DQINFOOFF, info, sizeof(info)) != int(sizeof(info))) return -1;
    return 0;
}

// Grace times are not considered: a dquot with no limits and no usage is deleted from the tree
// even if dqb_btime or dqb_itime is set.
int v2_commit_dquot(dquot *dq) {
    if (!dq->dqb_ihardlimit && !dq->dqb_isoftlimit && !dq->dqb_curinodes && !dq->dqb_bhardlimit &&
        !dq->dqb_bsoftlimit && !dq->dqb_curspace) {
        qtree_delete_dquot(dq);
        return 0;
    }
    return qtree_write_dquot(dq);
}

int v2_report(quota_handle *, int) {
    quota_log_err(file_name, __LINE__, "v2_report", "Not Implemented.");
    return -1;
}
