// Node ids, blocks and the mapping of a file's block index to the node
// block that holds its address. The direct-node reference `dn` carries one
// mapping: the inode, the node holding the address, the slot and the
// address in it. Node and data blocks the last checkpoint still uses are
// never written over: a change to one goes to a newly allocated block.
#pragma once

#include <cstdint>

#include "f2fs_mount_state.h"

// get_dnode_of_data modes.
constexpr int ALLOC_NODE = 0;   // create missing nodes
constexpr int LOOKUP_NODE = 1;  // only look up

// Node offset of an inode's extended-attribute node.
constexpr uint32_t XATTR_NODE_OFFSET = 0x1FFFFFFF;

struct dnode_of_data {
    f2fs_node *inode_blk;   // the inode's node block
    f2fs_node *node_blk;    // the block holding the address (inode_blk for the inode's own slots)
    uint32_t nid;           // node id of node_blk
    uint32_t ofs_in_node;   // address slot inside node_blk
    uint32_t data_blkaddr;  // the slot's block address
    uint32_t node_blkaddr;  // block address of node_blk
    int inode_dirty;        // inode_blk changed
    int node_dirty;         // node_blk changed and is not the inode
};

// True for the node offsets of indirect and double-indirect nodes.
bool is_indirect_offset(uint32_t ofs);
int f2fs_alloc_nid(f2fs_mount_info *sbi, uint32_t *nid);
void f2fs_release_nid(f2fs_mount_info *sbi, uint32_t nid);
int reserve_new_block(f2fs_mount_info *sbi, uint32_t *to, const f2fs_summary *sum, int type, bool is_inode);
// Blocks an inode gains (or gives up, negative): its i_blocks and its
// owners' quotas.
void inode_blocks_add(f2fs_mount_info *sbi, f2fs_node *inode, int64_t delta);
// Summary entry naming slot `ofs` of node `nid` at the node's current version.
f2fs_summary summary_of(f2fs_mount_info *sbi, uint32_t nid, uint16_t ofs);
uint32_t new_node_block(f2fs_mount_info *sbi, dnode_of_data *dn, uint32_t ofs);
// 0; -2 (look-up mode) when a node on the path does not exist, the other
// fields then naming the slot the missing node would hold; -22 for a node
// id or block address that cannot be right, -28 when a node cannot be made.
int get_dnode_of_data(f2fs_mount_info *sbi, dnode_of_data *dn, uint32_t index, int mode);
void set_data_blkaddr(dnode_of_data *dn);
int new_data_block(f2fs_mount_info *sbi, void *block, dnode_of_data *dn, int type);
uint32_t datablock_addr(const f2fs_node *node, uint32_t slot);
int f2fs_rebuild_qf_inode(f2fs_mount_info *sbi, int qtype);
int update_data_blkaddr(f2fs_mount_info *sbi, uint32_t nid, uint16_t ofs_in_node, uint32_t newaddr);

// File blocks the node tree of an inode can map.
uint64_t max_file_blocks(const f2fs_inode *inode);
// Address slots of the node a mapping ended in.
uint32_t dnode_slot_count(const dnode_of_data *dn);
// Frees dn's node block unless it is the inode.
void put_dnode(dnode_of_data *dn);
// True for a block address inside the main area.
bool is_main_blkaddr(const f2fs_mount_info *sbi, uint64_t blk_addr);
// Reads node `nid` into `node` after checking the id, its block address and
// the block's own footer: 0, -22 or -5.
int read_node_block(f2fs_mount_info *sbi, uint32_t nid, f2fs_node *node);
// Writes a node block where its NAT entry points, moving it to a new block
// first when the last checkpoint still uses the old one; inodes get their
// checksum. 0 or negative.
int write_node_block(f2fs_mount_info *sbi, f2fs_node *node);
// Makes dn's slot ready to be written: a new block for a hole, a new block
// in place of one the last checkpoint uses (its old address goes to
// `old_addr` so that its contents can be read), or the slot's own block.
// `old_addr` is 0 when there is nothing to read. 0 or negative.
int prepare_data_write(f2fs_mount_info *sbi, dnode_of_data *dn, int type, uint32_t *old_addr);
