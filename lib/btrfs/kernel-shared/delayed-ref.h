// Delayed references: changes to the reference counts of tree blocks are
// queued in the transaction, one head per extent with a node per reference,
// merged when they cancel out and applied to the extent tree in one pass at
// commit. Only tree-block references are queued; data references change the
// extent tree at once.
#pragma once

#include <cstdint>

#include "../base/list.h"
#include "../base/rbtree.h"
#include "ctree.h"

struct btrfs_fs_handle;
struct trans_handle;

// Actions.
constexpr uint8_t btrfs_add_delayed_ref = 1;
constexpr uint8_t btrfs_drop_delayed_ref = 2;
constexpr uint8_t btrfs_add_delayed_extent = 3;
constexpr uint8_t btrfs_update_delayed_head = 4;

// The extent item a queued tree-block creation writes: the block's first
// key and level, and flags to set.
struct extent_op {
    disk_key key;
    uint8_t level;
    uint8_t key_update;
    uint8_t update_flags;
    uint8_t is_data;
    uint64_t set_flags;
};

struct delayed_ref_node {
    rbtree_node ref_node;  // in the head's node_tree
    list_link add_list;    // links to itself when not on the list
    uint64_t bytenr;
    uint64_t num_bytes;
    uint64_t seq_no;
    int32_t refs;
    int32_t net_mod;
    uint8_t action;
    uint8_t type;
    uint8_t in_tree;
    uint64_t root;
    uint64_t parent;
    int32_t level;
};

struct delayed_ref_head {
    uint64_t bytenr;
    uint64_t num_bytes;
    rbtree_node href_node;
    int32_t refs;
    rbtree_root node_tree;
    list_link add_list;
    extent_op *op;
    int32_t total_mod;
    int32_t net_mod;
    uint8_t needs_extent_item;
    uint8_t is_data;
    uint8_t chunk_root_ref;
    uint8_t selected;
};

struct delayed_refs {
    rbtree_root href_root;
    uint64_t num_heads_total;
    uint64_t num_heads_ready;
    uint64_t next_select_start;
};

void delayed_refs_init(delayed_refs *refs);
// 0, or -12 with nothing queued.
int btrfs_add_delayed_tree_ref(btrfs_fs_handle *fs, trans_handle *trans, uint64_t bytenr, uint64_t num_bytes,
                               uint64_t parent, uint64_t root, int level, uint8_t action, extent_op *op,
                               int *old_total_mod, int *new_total_mod);
int btrfs_run_delayed_refs(trans_handle *trans, long count);
delayed_ref_head *btrfs_select_ref_head(trans_handle *trans);
void merge_delayed_refs(trans_handle *trans, delayed_refs *refs, delayed_ref_head *head);
int compare_delayed_refs(const delayed_ref_node *a, const delayed_ref_node *b, bool with_seq);
delayed_ref_head *find_head_at_or_after(delayed_refs *refs, uint64_t bytenr);
void unlink_ref_head(delayed_refs *refs, delayed_ref_head *head);
void drop_delayed_ref_node(trans_handle *trans, delayed_ref_head *head, delayed_ref_node *node);
int finish_ref_head(trans_handle *trans, btrfs_fs_handle *fs, delayed_ref_head *head);
void btrfs_put_delayed_ref(delayed_ref_node *node);
void destroy_delayed_refs(trans_handle *trans);
inline void drop_queued_refs(trans_handle *trans) { destroy_delayed_refs(trans); }

// The sizes of the four kinds of queued records (head, tree-block node,
// data node, extent operation), each held in a record of its own for an
// allocator that keeps its pools by record size; made once, released once.
// -12 (with nothing kept) when a record cannot be had.
int delayed_ref_sizes_init();
void delayed_ref_sizes_exit();
