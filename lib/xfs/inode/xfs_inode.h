// The in-core inode: read from its on-disk inode every time it is got (the
// library keeps no inode cache, so two gets of one number are two records),
// with its data and attribute forks embedded and an optional copy-on-write
// fork; making and releasing the record (the last release frees it).
#pragma once

#include <pthread.h>

#include "base/xfs_base.h"

struct xfs_item_cache;
struct xfs_mount;
struct xfs_trans;
struct xfs_buf;
struct xfs_inode_log_item;

// One fork of an inode (format, inline data, extent tree or btree root).
struct xfs_ifork {
    int64_t if_bytes;  // inline bytes, or 16 per mapping held in the extent tree
    void *if_broot;    // in-memory block-mapping btree root (btree format)
    uint32_t if_seq;   // bumped by every change of the extent tree
    int32_t if_height; // extent tree height; 0 = empty
    void *if_data;     // inline data (local), or the extent tree root
    uint64_t if_nextents;
    int16_t if_broot_bytes;
    int8_t if_format;
    uint8_t if_needextents;
};

enum xfs_whichfork : int { xfs_data_fork = 0, xfs_attr_fork = 1, xfs_cow_fork = 2 };

// Where an inode lives: its cluster buffer and its offset in it.
struct xfs_inode_map {
    xfs_daddr_t im_blkno;
    uint16_t im_len;
    uint16_t im_boffset;
};

struct xfs_ts {
    int64_t tv_sec;
    int64_t tv_nsec;
};

// i_diflags
constexpr uint16_t xfs_diflag_realtime = 0x0001;
constexpr uint16_t xfs_diflag_prealloc = 0x0002;
constexpr uint16_t xfs_diflag_newrtbm = 0x0004;
constexpr uint16_t xfs_diflag_immutable = 0x0008;
constexpr uint16_t xfs_diflag_rtinherit = 0x0100;
constexpr uint16_t xfs_diflag_projinherit = 0x0200;
constexpr uint16_t xfs_diflag_extsize = 0x0800;
constexpr uint16_t xfs_diflag_extszinherit = 0x1000;
constexpr uint16_t xfs_diflag_filestream = 0x4000;
// i_diflags2
constexpr uint64_t xfs_diflag2_dax = 0x1;
constexpr uint64_t xfs_diflag2_reflink = 0x2;
constexpr uint64_t xfs_diflag2_cowextsize = 0x4;
constexpr uint64_t xfs_diflag2_bigtime = 0x8;
constexpr uint64_t xfs_diflag2_nrext64 = 0x10;
constexpr uint64_t xfs_diflag2_metadata = 0x20;

// File types of i_mode.
constexpr uint16_t xfs_ifmt = 0xF000, xfs_ififo = 0x1000, xfs_ifchr = 0x2000, xfs_ifdir = 0x4000,
                   xfs_ifblk = 0x6000, xfs_ifreg = 0x8000, xfs_iflnk = 0xA000, xfs_ifsock = 0xC000;
constexpr uint16_t xfs_isgid = 0x0400;
inline bool xfs_mode_is_dir(uint32_t mode) { return (mode & xfs_ifmt) == xfs_ifdir; }
inline bool xfs_mode_is_reg(uint32_t mode) { return (mode & xfs_ifmt) == xfs_ifreg; }
inline bool xfs_mode_is_lnk(uint32_t mode) { return (mode & xfs_ifmt) == xfs_iflnk; }

struct xfs_inode {
    xfs_mount *i_mount;
    uint64_t i_ino;
    xfs_inode_map i_imap;
    struct xfs_ifork *i_cowfp;
    xfs_ifork i_df;
    xfs_ifork i_af;  // meaningful only while i_forkoff is not 0
    xfs_inode_log_item *i_itemp;
    int64_t i_disk_size;
    uint64_t i_nblocks;
    uint32_t i_delayed_blks;  // blocks promised to delayed ranges and queued mapping work
    uint32_t i_projid;
    uint32_t i_extsize;
    union {
        uint32_t i_cowextsize;  // version 3 inodes
        uint16_t i_flushiter;   // older ones
    };
    uint8_t i_forkoff;   // attribute-fork offset in 8-byte units; 0 = none
    uint8_t i_metatype;  // metadata file type (1 directory)
    uint16_t i_diflags;
    uint64_t i_diflags2;
    xfs_ts i_crtime;
    uint32_t i_next_unlinked;
    uint32_t i_prev_unlinked;
    uint32_t i_mode;
    uint32_t i_uid;
    uint32_t i_gid;
    uint32_t i_nlink;  // 0xFFFFFFFF: pinned
    uint32_t i_rdev;
    int32_t i_count;
    uint32_t i_generation;
    uint64_t i_version;
    xfs_ts i_atime;
    xfs_ts i_mtime;
    xfs_ts i_ctime;
    pthread_mutex_t i_lock;
};

// The fork of an inode by number, or none when the inode lacks it.
inline xfs_ifork *xfs_inode_fork(xfs_inode *ip, int whichfork) {
    switch (whichfork) {
    case xfs_data_fork: return &ip->i_df;
    case xfs_attr_fork: return ip->i_forkoff ? &ip->i_af : nullptr;
    case xfs_cow_fork: return ip->i_cowfp;
    default: return nullptr;
    }
}

// Inode log field bits (what a transaction logged of an inode).
constexpr unsigned xfs_ilog_core = 0x1, xfs_ilog_ddata = 0x2, xfs_ilog_dext = 0x4, xfs_ilog_dbroot = 0x8,
                   xfs_ilog_dev = 0x10, xfs_ilog_adata = 0x40, xfs_ilog_aext = 0x80, xfs_ilog_abroot = 0x100,
                   xfs_ilog_downer = 0x200, xfs_ilog_aowner = 0x400, xfs_ilog_timestamp = 0x4000,
                   xfs_ilog_iversion = 0x8000;
constexpr unsigned xfs_ilog_all_flushed = 0x47DF;

// Time flags of xfslib_trans_set_inode_times.
constexpr int xfs_ichgtime_mod = 0x1, xfs_ichgtime_chg = 0x2, xfs_ichgtime_create = 0x4,
              xfs_ichgtime_access = 0x8;

// Object caches of inode records and of copy-on-write forks.
extern xfs_item_cache *xfs_inode_cache;
extern xfs_item_cache *xfs_ifork_cache;

// A new record with one reference, and the freeing of one that never got
// its forks; xfslib_inode_release drops a reference (the last frees the
// record with its forks).
xfs_inode *xfs_inode_alloc(xfs_mount *mp, uint64_t ino);
void xfs_inode_free(xfs_inode *ip);
void xfslib_inode_release(xfs_inode *ip);
uint32_t xfs_inode_to_xflags(const xfs_inode *ip);
uint16_t xfs_xflags_to_diflags(const xfs_inode *ip, uint32_t xflags);
uint64_t xfs_xflags_to_diflags2(const xfs_inode *ip, uint32_t xflags);

// The AG of an inode number and its AG-relative part.
uint32_t xfs_ino_to_agno(const xfs_mount *mp, uint64_t ino);
uint32_t xfs_ino_to_agino(const xfs_mount *mp, uint64_t ino);
uint64_t xfs_agino_to_ino(const xfs_mount *mp, uint32_t agno, uint32_t agino);

// Allocation size hints of an inode (0 when it has none; copy-on-write
// falls back to 32 blocks) and the attribute fork offset a new fork takes.
uint32_t xfs_inode_extsize_hint(xfs_inode *ip);
uint32_t xfs_inode_cowextsize_hint(xfs_inode *ip);
uint32_t xfs_default_attr_fork_offset(const xfs_inode *ip);
