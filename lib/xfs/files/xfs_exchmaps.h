// File-mapping exchange: the mappings of a range of one file's data or
// attribute fork swapped with the same-length range of another file's, one
// pair of mappings per step of deferred work ("exchmaps"), with the file
// sizes, reflink flags and extent-count limits kept right, and the second
// file's directory, symlink or attribute fork returned to in-inode form
// afterwards where it fits.
#pragma once

#include "base/xfs_base.h"
#include "base/xfs_list.h"
#include "btree/xfs_btree.h"

struct xfs_mount;
struct xfs_trans;
struct xfs_inode;
struct xfs_defer_op_type;

// Request and intent flags.
constexpr uint64_t xfs_exchmaps_attr_fork = 0x1;
constexpr uint64_t xfs_exchmaps_set_sizes = 0x2;
constexpr uint64_t xfs_exchmaps_ino1_written = 0x4;
constexpr uint64_t xfs_exchmaps_clear_ino1_reflink = 0x8;
constexpr uint64_t xfs_exchmaps_clear_ino2_reflink = 0x10;
constexpr uint64_t xfs_exchmaps_ino2_shortform = uint64_t(1) << 63;
constexpr uint64_t xfs_exchmaps_params = 0x7;

struct xfs_exchmaps_req {
    xfs_inode *ip1;
    xfs_inode *ip2;
    uint64_t startoff1;
    uint64_t startoff2;
    uint64_t blockcount;
    uint64_t flags;
    // Outputs of the estimate.
    uint64_t ip1_bcount;
    uint64_t ip2_bcount;
    uint64_t ip1_rtbcount;
    uint64_t ip2_rtbcount;
    uint64_t resblks;
    uint64_t nr_exchanges;
};

struct xfs_exchmaps_intent {
    list_head xmi_list;
    xfs_inode *xmi_ip1;
    xfs_inode *xmi_ip2;
    uint64_t xmi_startoff1;
    uint64_t xmi_startoff2;
    uint64_t xmi_blockcount;
    int64_t xmi_isize1;  // -1: leave alone
    int64_t xmi_isize2;
    uint64_t xmi_flags;
};

// Neighbours of the last pair in each file, for the estimate.
struct xfs_exchmaps_adjacent {
    xfs_bmbt_irec left1, right1, left2, right2;
};

extern const xfs_defer_op_type xfs_exchmaps_defer_type;

int xfs_exchmaps_create_cache();
void xfs_exchmaps_destroy_cache();

int xfs_exchmaps_check_forks(xfs_mount *mp, const xfs_exchmaps_req *req);
int xfs_exchmaps_estimate(xfs_exchmaps_req *req);
void xfs_exchmaps_queue(xfs_trans *tp, xfs_exchmaps_req *req);
int xfs_exchmaps_finish_step(xfs_trans *tp, xfs_exchmaps_intent *xmi);
void xfs_exchmaps_share_reflink_flag(xfs_trans *tp, xfs_exchmaps_intent *xmi);
void xfs_exchmaps_set_large_extent_counts(xfs_trans *tp, xfs_exchmaps_intent *xmi);
void xfs_exchmaps_work_queue(xfs_trans *tp, xfs_exchmaps_intent *xmi);

// Pieces the estimate is made of.
xfs_exchmaps_intent *xfs_exchmaps_make_intent(const xfs_exchmaps_req *req);
int xfs_exchmaps_next_pair(xfs_exchmaps_intent *xmi, xfs_bmbt_irec *irec1, xfs_bmbt_irec *irec2,
                           xfs_exchmaps_adjacent *adj);
bool xfs_exchmaps_can_merge(const xfs_bmbt_irec *b1, const xfs_bmbt_irec *b2);
int xfs_exchmaps_extent_delta(const xfs_bmbt_irec *left, const xfs_bmbt_irec *curr, const xfs_bmbt_irec *new_rec,
                              const xfs_bmbt_irec *right);
int xfs_exchmaps_reserve_overhead(xfs_exchmaps_req *req);
