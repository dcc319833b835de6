// Quota files of an F2FS volume: one per quota type (user, group,
// project), the data of the quota inode the superblock names for it, in the
// Linux version-2 quota format (a header, an info block and a four-level
// radix tree of 1024-byte blocks indexed by id, whose leaves hold 72-byte
// entries; all numbers little-endian). A handle reads and writes the file
// through the F2FS file layer; `dquot` is one id's usage and limits.
// Messages are "[ERROR] file:line:function:: text" lines on standard error.
#pragma once

#include <cstdint>

#include "f2fs_mount_state.h"

constexpr int USRQUOTA = 0;
constexpr int GRPQUOTA = 1;
constexpr int PRJQUOTA = 2;
constexpr int MAXQUOTAS = 3;

constexpr uint32_t QFMT_VFS_V1 = 4;  // the only format: version 2, revision 1 entries
constexpr uint32_t QIO_INFO_DIRTY = 0x1;  // the info block changed; written at close
constexpr uint32_t DQF_SEEN = 0x1;        // the id is in the quota file

constexpr uint32_t QT_BLKSIZE_BITS = 10;
constexpr uint32_t QT_BLKSIZE = 1u << QT_BLKSIZE_BITS;
constexpr uint32_t QT_TREEOFF = 1;  // the root block
constexpr uint32_t QT_TREEDEPTH = 4;
constexpr uint32_t V2_DQINFOOFF = 8;
constexpr uint32_t V2_DQBLK_SIZE = 72;  // one entry
constexpr uint32_t QT_DQBLK_HEADER = 16;
constexpr uint32_t QT_ENTRIES_PER_BLOCK = (QT_BLKSIZE - QT_DQBLK_HEADER) / V2_DQBLK_SIZE;  // 14
constexpr uint64_t V2_DEF_GRACE = 604800;  // seven days

struct quota_handle;

// The quota inode behind a handle.
struct quota_file {
    f2fs_mount_info *sbi;
    uint32_t ino;
    uint64_t filesize;  // bytes, as the handle knows it
};

// In-memory usage and limits of one id. Space limits are in 1024-byte
// units, space used in bytes, grace ends in seconds since the epoch.
struct dquot {
    dquot *next;
    uint32_t dq_id;
    uint32_t dq_flags;
    quota_handle *dq_h;
    uint64_t dqb_ihardlimit;
    uint64_t dqb_isoftlimit;
    uint64_t dqb_curinodes;
    uint64_t dqb_bhardlimit;
    uint64_t dqb_bsoftlimit;
    uint64_t dqb_curspace;
    uint64_t dqb_btime;
    uint64_t dqb_itime;
    uint64_t dqb_off;  // byte offset of the id's entry in the file, 0 = none
};

// How a tree entry is converted and recognised.
struct qtree_fmt_operations {
    void (*mem2disk_dqblk)(void *disk, const dquot *dq);
    void (*disk2mem_dqblk)(dquot *dq, const void *disk);
    int (*is_id)(const void *disk, const dquot *dq);
};

struct qtree_mem_dqinfo {
    uint32_t dqi_blocks;      // blocks in the file
    uint32_t dqi_free_blk;    // head of the free-block list
    uint32_t dqi_free_entry;  // head of the list of data blocks with free entries
    uint32_t dqi_entry_size;
    const qtree_fmt_operations *dqi_ops;
    uint32_t dqi_flags;
    uint32_t dqi_used_entries;  // set by a scan
    uint32_t dqi_data_blocks;   // set by a scan
};

struct util_dqinfo {
    uint64_t dqi_bgrace;
    uint64_t dqi_igrace;
    qtree_mem_dqinfo dqi_qtree;
};

using quota_read_fn = uint32_t (*)(quota_file *qf, uint64_t offset, void *buf, uint32_t size);
using quota_write_fn = int (*)(quota_file *qf, uint64_t offset, const void *buf, uint32_t size);

struct quota_format_ops {
    int (*check_file)(quota_handle *h, int type);
    int (*init_io)(quota_handle *h, int type);
    int (*new_io)(quota_handle *h);
    int (*end_io)(quota_handle *h);
    int (*write_info)(quota_handle *h);
    dquot *(*read_dquot)(quota_handle *h, uint32_t id);
    int (*commit_dquot)(dquot *dq);
    int (*scan_dquots)(quota_handle *h, int (*process)(dquot *dq, void *data), void *data);
    int (*report)(quota_handle *h, int verbose);
};

struct quota_handle {
    uint32_t qh_type;
    uint32_t qh_fmt;
    uint32_t qh_file_flags;
    uint32_t qh_io_flags;
    quota_file qh_qf;
    quota_read_fn read;
    quota_write_fn write;
    const quota_format_ops *qh_ops;
    util_dqinfo qh_info;
};

// "[ERROR] file:line:function:: " and the text, on standard error.
void quota_log_err(const char *file, int line, const char *function, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// ---- Handles (quotaio.cpp) ----

const char *quota_type_name(int type);
// 0; 22 for a type above 2; 5 when the format refuses the file; -1 when no
// handle can be had. A null handle opens (and registers) the checker's own.
int quota_file_open(f2fs_mount_info *sbi, quota_handle *h, int type, int flags);
// A new empty file in the quota inode of `type`: 0 or 5.
int quota_file_create(f2fs_mount_info *sbi, quota_handle *h, int type);
int quota_file_close(f2fs_mount_info *sbi, quota_handle *h, int update_filesize);
dquot *get_empty_dquot();
void update_grace_times(dquot *q);
// The file layer behind every handle (also for tests that hold files in
// memory: they give handles callbacks of their own).
uint32_t quota_read_file(quota_file *qf, uint64_t offset, void *buf, uint32_t size);
int quota_write_file(quota_file *qf, uint64_t offset, const void *buf, uint32_t size);

// ---- The version-2 format (quotaio_v2.cpp) and its tree (quotaio_tree.cpp) ----

extern const quota_format_ops quotafile_ops_2;
int v2_check_file(quota_handle *h, int type);
int v2_init_io(quota_handle *h, int type);
int v2_new_io(quota_handle *h);
int v2_write_info(quota_handle *h);
int v2_commit_dquot(dquot *dq);
int v2_report(quota_handle *h, int verbose);

int qtree_entry_unused(const qtree_mem_dqinfo *info, const void *disk);
dquot *qtree_read_dquot(quota_handle *h, uint32_t id);
int qtree_write_dquot(dquot *dq);
void qtree_delete_dquot(dquot *dq);
int qtree_scan_dquots(quota_handle *h, int (*process)(dquot *dq, void *data), void *data);
