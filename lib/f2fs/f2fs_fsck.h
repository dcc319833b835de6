// The checker's walk over a mounted volume: node validation and block
// accounting, the node tree of each file, inode and directory-entry checks,
// the orphan list and quota inodes, the metadata cross-checks and the final
// report. Every node id, address, name length and count read from the
// volume meets its bound before it indexes a table or sizes a loop, so a
// damaged volume gives reports, never a read outside a block.
// With `fix_errors` the checks repair what they can; every change reaches
// the disk only on a writable device, through the copy-on-write writers
// (nothing the last checkpoint uses is written over), and the volume
// changes as a whole with the one checkpoint the final report writes.
#pragma once

#include <cstdint>

#include "f2fs_check_state.h"
#include "f2fs_node_kind.h"


// File types beyond the directory-entry types 0 to 7.
constexpr int F2FS_FT_MAX = 8;  // validate only: nothing is accounted
constexpr int F2FS_FT_ORPHAN = 9;
constexpr int F2FS_FT_XATTR = 10;
constexpr int F2FS_FT_LAST_FILE_TYPE = F2FS_FT_XATTR;

// `state` bits of the walk record.
constexpr uint32_t FSCK_UNMATCHED_EXTENT = 0x1;
constexpr uint32_t FSCK_INLINE_INODE = 0x2;
// A block of the file moved while it was checked: the inode is written
// back (which drops its cached extent).
constexpr uint32_t FSCK_BLOCK_MOVED = 0x4;

// The walk descends into directories by recursion, about 2 KiB of stack a
// level: entries of directories nested deeper than this are not walked
// (they are reported, and the run repairs nothing), so a deep tree, crafted
// or real, cannot exhaust the stack.
constexpr uint32_t F2FS_MAX_DIR_DEPTH = 2048;

// Cluster headers in compressed files' address arrays.
constexpr uint32_t FSCK_NO_CLUSTER_HEADER = 0xFFFFFF00;

// One inode being checked: the file position and parent identity carried
// down its node tree, its cached extent and the directory counts.
struct inode_walk_state {
    uint32_t state;
    uint32_t links;
    uint32_t files;
    uint32_t pgofs;
    uint8_t dots;
    uint8_t dir_level;
    uint32_t owner_ino;
    char owner_name[256];
    uint32_t owner_parent_ino;
    uint32_t ext_fofs;
    uint32_t ext_blk;
    uint32_t ext_len;
    uint32_t ext_last_blk;
    uint32_t entry_name_len;
    // Node offset the next direct, indirect or double-indirect node checked
    // must carry in its footer (set by the pointer's holder).
    uint32_t node_ofs;
    // Where the dentry block just checked went when its repair moved it
    // (0: it stayed); the address slot that named it takes the new one.
    uint32_t moved_blk;
};

struct compr_count {
    uint32_t count;
    uint32_t header_offset;
};

// A regular file with more than one link, until all of its links are found.
struct hard_link_entry {
    uint32_t nid;
    uint32_t links;
    uint32_t actual_links;
    hard_link_entry *next;
};

// Quota inode bookkeeping, one slot per quota type, filled while a quota
// inode is walked (`current_quota_type` >= 0).
constexpr uint32_t QUOTA_SIZE_NONE = 0;
constexpr uint32_t QUOTA_SIZE_BAD = 1;
constexpr uint32_t QUOTA_SIZE_INLINE = 2;
constexpr uint32_t QUOTA_SIZE_BLOCKS = 3;
extern int32_t current_quota_type;
extern uint32_t quota_size_kind[F2FS_MAX_QUOTAS];
extern uint64_t quota_max_size[F2FS_MAX_QUOTAS];
extern uint32_t quota_last_block[F2FS_MAX_QUOTAS];

// ---- Node validation and block accounting (f2fs_fsck_node.cpp) ----

// "[FIX] (function:line) " and the rest of the line: a correction made in
// memory (and written only where the device is writable).
void f2fs_fix_report(const char *function, int line, const char *format, ...) __attribute__((format(printf, 3, 4)));

// Node ids below this have a NAT entry (and a bit in the checker's tables).
uint32_t fsck_nid_limit(const f2fs_mount_info *sbi);
// False for an address other than 0 and NEW_ADDR outside the main area;
// prints the address test's debug line then.
bool is_valid_blk_addr(const f2fs_mount_info *sbi, uint32_t blk_addr);
int sanity_check_nid(f2fs_mount_info *sbi, uint32_t nid, f2fs_node *node_blk, int ftype, int ntype,
                     f2fs_node_info *ni);
// The inode and node offset a pointer expects its node's footer to name,
// and the inode block whose tree holds the pointer (none for xattr nodes).
struct node_owner {
    uint32_t ino;
    uint32_t ofs;
    const f2fs_node *inode;
    // Set when the footer's offset was put right in the node buffer and
    // must reach the disk with it.
    bool ofs_fixed;
};
// sanity_check_nid for a node reached from an inode's tree: a node whose
// footer names another owner, or a place in the tree that does point to
// it, is refused (-22) before anything is accounted; a footer that names
// its inode and a place holding no pointer to it has only its offset
// wrong, which is corrected in the buffer.
int sanity_check_owned_nid(f2fs_mount_info *sbi, uint32_t nid, f2fs_node *node_blk, int ftype, int ntype,
                           f2fs_node_info *ni, node_owner *owner);
int check_nid_entry(f2fs_mount_info *sbi, uint32_t nid, f2fs_node *node_blk, int ftype, int ntype,
                    f2fs_node_info *ni);
int fsck_chk_data_blk(f2fs_mount_info *sbi, int casefolded, uint32_t blk_addr, inode_walk_state *child,
                      int last_blk, int ftype, uint32_t parent_nid, uint16_t idx_in_node, uint8_t ver,
                      int enc_name);
int f2fs_set_main_bitmap(f2fs_mount_info *sbi, uint32_t blk_addr, int type);
int set_sit_area_bit(f2fs_mount_info *sbi, uint32_t blk_addr);
void readahead_node_block(f2fs_mount_info *sbi, uint32_t nid);
void readahead_child_nodes(f2fs_mount_info *sbi, const f2fs_node *node_blk);

// ---- Node-tree walk (f2fs_fsck_walk.cpp) ----

int fsck_chk_node_blk(f2fs_mount_info *sbi, f2fs_node *inode, uint32_t nid, int ftype, int ntype,
                      uint32_t *blk_cnt, compr_count *cbc, inode_walk_state *child);
int fsck_chk_dnode_blk(f2fs_mount_info *sbi, f2fs_node *inode, uint32_t nid, int ftype, f2fs_node *node_blk,
                       uint32_t *blk_cnt, compr_count *cbc, inode_walk_state *child, const f2fs_node_info *ni);
int fsck_chk_idnode_blk(f2fs_mount_info *sbi, f2fs_node *inode, int ftype, f2fs_node *node_blk,
                        uint32_t *blk_cnt, compr_count *cbc, inode_walk_state *child);
int fsck_chk_didnode_blk(f2fs_mount_info *sbi, f2fs_node *inode, int ftype, f2fs_node *node_blk,
                         uint32_t *blk_cnt, compr_count *cbc, inode_walk_state *child);
void track_extent_match(inode_walk_state *child, uint32_t blk_addr, int last);
// The data address in `slot`, index `idx` of node `parent_nid`: shared by
// the inode's own addresses (`in_inode`) and its direct nodes. A repair
// changes the slot and sets *changed.
int fsck_chk_addr(f2fs_mount_info *sbi, f2fs_node *inode, uint32_t parent_nid, uint8_t parent_version,
                  uint32_t idx, le32 *slot, int ftype, uint32_t *blk_cnt, compr_count *cbc,
                  inode_walk_state *child, bool in_inode, bool *changed);

// ---- Inode checks (f2fs_fsck_inode.cpp) ----

void fsck_chk_inode_blk(f2fs_mount_info *sbi, uint32_t nid, int ftype, f2fs_node *node_blk, uint32_t *blk_cnt,
                        compr_count *cbc, f2fs_node_info *ni, inode_walk_state *child_d);
int fsck_chk_xattr_blk(f2fs_mount_info *sbi, uint32_t ino, uint32_t x_nid, uint32_t *blk_cnt);
void add_into_hard_link_list(f2fs_mount_info *sbi, uint32_t nid, uint32_t link_cnt);
int find_and_dec_hard_link_list(f2fs_mount_info *sbi, uint32_t nid);

// ---- Directory entries (f2fs_fsck_dentry.cpp) ----

// `owner`: the summary entry of the block (its node, version and index),
// for a repaired block that must move.
int fsck_chk_dentry_blk(f2fs_mount_info *sbi, int casefolded, uint32_t blk_addr, inode_walk_state *child,
                        int last_blk, int enc_name, const f2fs_summary *owner);
// Writes a repaired data block: in place when this run allocated it, else
// to a new block (child->moved_blk) while the old one stays the last
// checkpoint's. 0 or negative.
int fsck_write_data_block(f2fs_mount_info *sbi, uint32_t blk_addr, const void *buf, const f2fs_summary *owner,
                          uint32_t *new_addr);
// Writes a repaired node block where its NAT entry points, moved first when
// the last checkpoint uses it; an error here ends the run.
void fsck_write_node_block(f2fs_mount_info *sbi, f2fs_node *node, const char *function, int line);
int fsck_chk_inline_dentries(f2fs_mount_info *sbi, f2fs_node *node_blk, inode_walk_state *child);
int f2fs_check_hash_code(int encoding, int casefolded, f2fs_dir_entry *dentry, const uint8_t *name, uint32_t len,
                         int enc_name);
// The bucket range [*start, *end] a hash belongs in at file block `pgofs`;
// true when `pgofs` lies inside it.
bool f2fs_dirent_position(uint32_t hash, uint32_t pgofs, uint8_t dir_level, uint32_t *level, uint32_t *start,
                          uint32_t *end);

// ---- Orphans and quota inodes (f2fs_fsck_orphan.cpp) ----

int fsck_chk_orphan_node(f2fs_mount_info *sbi);
int fsck_chk_quota_node(f2fs_mount_info *sbi);
// The quota files against the usage the walk counted; with `fix_errors`
// a file that differs is written anew.
int fsck_chk_quota_files(f2fs_mount_info *sbi);

// ---- Metadata cross-checks (f2fs_fsck_meta.cpp) ----

int fsck_chk_meta(f2fs_mount_info *sbi);
void fsck_chk_checkpoint(f2fs_mount_info *sbi);
int check_curseg_offset(f2fs_mount_info *sbi, int type);
int check_curseg_offsets(f2fs_mount_info *sbi);
int check_sit_types(f2fs_mount_info *sbi);
int fsck_chk_curseg_info(f2fs_mount_info *sbi);
// Current segments whose next block is not free get another (in memory;
// the next checkpoint writes them and their SIT entries).
void flush_curseg_sit_entries(f2fs_mount_info *sbi);
void repair_zoned_cursegs(f2fs_mount_info *sbi);

// ---- Final report and global repair (f2fs_fsck_verify.cpp) ----

// The report; with fix_errors on a writable device, the repair and the one
// checkpoint that commits every change of the run.
int fsck_verify(f2fs_mount_info *sbi);
// Inode links to what the walk counted; empties the hard-link list.
void fix_hard_links(f2fs_mount_info *sbi);

// ---- Reconnecting lost files (f2fs_fsck_lpf.cpp) ----

// The number of inodes linked into lost+found.
uint32_t fsck_reconnect_file(f2fs_mount_info *sbi);
// lost+found's inode number (its inode in `lpf_node`), made when missing;
// 0 when there is none to use.
uint32_t fsck_get_lpf(f2fs_mount_info *sbi, f2fs_node *lpf_node);
int fsck_do_reconnect_file(f2fs_mount_info *sbi, f2fs_node *lpf, f2fs_node *fnode);
void fsck_failed_reconnect_file(f2fs_mount_info *sbi, uint32_t ino);
void fsck_failed_reconnect_file_dnode(f2fs_mount_info *sbi, const f2fs_inode *inode, uint32_t nid);
void fsck_failed_reconnect_file_idnode(f2fs_mount_info *sbi, const f2fs_inode *inode, uint32_t nid);
void fsck_failed_reconnect_file_didnode(f2fs_mount_info *sbi, const f2fs_inode *inode, uint32_t nid);
