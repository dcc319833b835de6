// The quota usage context: per quota type a dictionary of usage records by
// id, filled from every inode the checker accounts (an inode with several
// links once), compared entry by entry with the quota file, and written
// out as a new quota file in ascending id order.
#include "mkquota.h"

#include <cstdlib>
#include <cstring>

#include "f2fs_check_state.h"
#include "f2fs_layout.h"

static const char *const file_name = "f2fs/mkquota.c";

static int dict_uint_cmp(const void *a, const void *b) {
    auto x = uint32_t(reinterpret_cast<uintptr_t>(a)), y = uint32_t(reinterpret_cast<uintptr_t>(b));
    return x < y ? -1 : x > y ? 1 : 0;
}

static const void *id_key(uint32_t id) { return reinterpret_cast<const void *>(uintptr_t(id)); }

static void quota_dnode_free(dict_node *node, void *) {
    free(dict_node_data(node));
    free(node);
}

uint32_t quota_id_of(const f2fs_inode *inode, int qtype) {
    switch (qtype) {
    case USRQUOTA: return inode->i_uid.get();
    case GRPQUOTA: return inode->i_gid.get();
    default:
        // Only an extra area that reaches the project id holds one; other
        // inodes belong to the default project, 0.
        if ((inode->i_inline & F2FS_EXTRA_ATTR) &&
            inode->extra.i_extra_isize.get() >= offsetof(f2fs_inode_extra, i_projid) + sizeof(le32))
            return inode->extra.i_projid.get();
        return 0;
    }
}

int quota_init_context(f2fs_mount_info *sbi) {
    auto *ctx = static_cast<quota_context *>(calloc(1, sizeof(quota_context)));
    if (!ctx) return -1;
    dict_init(&ctx->linked_inode_dict, ~0ull, dict_uint_cmp);
    for (int t = 0; t < MAXQUOTAS; t++) {
        if (!sbi->superblock->qf_ino[t].get()) continue;
        auto *dict = static_cast<ordered_dict *>(malloc(sizeof(ordered_dict)));
        if (!dict) {
            quota_release_context(&ctx);
            return -1;
        }
        ctx->quota_dict[t] = dict;
        dict_init(dict, ~0ull, dict_uint_cmp);
        dict_set_allocator(dict, nullptr, quota_dnode_free, nullptr);
    }
    ctx->sbi = sbi;
    F2FS_FSCK(sbi)->quota_ctx = ctx;
    return 0;
}

void quota_release_context(quota_context **qctx) {
    if (!qctx || !*qctx) return;
    quota_context *ctx = *qctx;
    for (int t = 0; t < MAXQUOTAS; t++) {
        if (ctx->quota_dict[t]) {
            dict_free_nodes(ctx->quota_dict[t]);
            free(ctx->quota_dict[t]);
            ctx->quota_dict[t] = nullptr;
        }
        // A handle registered here was opened for this context alone.
        free(ctx->quota_file[t]);
        ctx->quota_file[t] = nullptr;
    }
    dict_free_nodes(&ctx->linked_inode_dict);
    *qctx = nullptr;
    free(ctx);
}

dquot *get_dq(ordered_dict *dict, uint32_t id) {
    dict_node *n = dict_lookup(dict, id_key(id));
    if (n) return static_cast<dquot *>(dict_node_data(n));
    auto *dq = static_cast<dquot *>(calloc(1, sizeof(dquot)));
    if (!dq) {
        quota_log_err(file_name, __LINE__, "get_dq", "Unable to allocate dquot");
        return nullptr;
    }
    dq->dq_id = id;
    if (!dict_alloc_insert(dict, id_key(id), dq)) {
        free(dq);
        quota_log_err(file_name, __LINE__, "get_dq", "Unable to allocate dquot");
        return nullptr;
    }
    return dq;
}

void quota_data_add(quota_context *qctx, const f2fs_inode *inode, int64_t space) {
    if (!qctx) return;
    for (int t = 0; t < MAXQUOTAS; t++) {
        if (!qctx->quota_dict[t]) continue;
        if (dquot *dq = get_dq(qctx->quota_dict[t], quota_id_of(inode, t))) dq->dqb_curspace += uint64_t(space);
    }
}

void quota_data_sub(quota_context *qctx, const f2fs_inode *inode, int64_t space) {
    if (!qctx) return;
    for (int t = 0; t < MAXQUOTAS; t++) {
        if (!qctx->quota_dict[t]) continue;
        if (dquot *dq = get_dq(qctx->quota_dict[t], quota_id_of(inode, t))) dq->dqb_curspace -= uint64_t(space);
    }
}

void quota_data_inodes(quota_context *qctx, const f2fs_inode *inode, int adjust) {
    if (!qctx) return;
    for (int t = 0; t < MAXQUOTAS; t++) {
        if (!qctx->quota_dict[t]) continue;
        if (dquot *dq = get_dq(qctx->quota_dict[t], quota_id_of(inode, t))) dq->dqb_curinodes += int64_t(adjust);
    }
}

void quota_add_inode_usage(quota_context *qctx, uint32_t ino, const f2fs_inode *inode) {
    if (!qctx) return;
    if (inode->i_links.get() > 1) {
        if (dict_lookup(&qctx->linked_inode_dict, id_key(ino))) return;
        dict_alloc_insert(&qctx->linked_inode_dict, id_key(ino), nullptr);
    }
    // i_blocks counts the inode's own block, which quotas do not.
    uint64_t blocks = inode->i_blocks.get();
    quota_data_add(qctx, inode, int64_t(blocks ? blocks - 1 : 0) * F2FS_BLKSIZE);
    quota_data_inodes(qctx, inode, +1);
}

int quota_write_inode(f2fs_mount_info *sbi, int qtype) {
    f2fs_check_state *fsck = F2FS_FSCK(sbi);
    quota_context *qctx = fsck ? fsck->quota_ctx : nullptr;
    if (!qctx || qtype < 0 || qtype >= MAXQUOTAS || !sbi->superblock->qf_ino[qtype].get()) return 0;
    auto *h = static_cast<quota_handle *>(calloc(1, sizeof(quota_handle)));
    if (!h) return -1;
    ordered_dict *dict = qctx->quota_dict[qtype];
    if (!dict) {
        free(h);
        return 0;
    }
    int ret = quota_file_create(sbi, h, qtype);
    if (ret) {
        free(h);
        return ret;
    }
    for (dict_node *n = dict_first(dict); n; n = dict_next(dict, n)) {
        auto *dq = static_cast<dquot *>(dict_node_data(n));
        dq->dq_h = h;
        // The new file has no entries yet, whatever an earlier file had.
        dq->dqb_off = 0;
        update_grace_times(dq);
        if (h->qh_ops->commit_dquot(dq)) {
            ret = -1;
            break;
        }
    }
    if (quota_file_close(sbi, h, 1) && ret == 0) ret = -1;
    free(h);
    return ret;
}

namespace {

struct scan_record {
    ordered_dict *dict;
    int update_limits;
    int update_usage;
    int usage_inconsistent;
};

int scan_dquots_callback(dquot *dq, void *data) {
    auto *scan = static_cast<scan_record *>(data);
    dquot *computed = get_dq(scan->dict, dq->dq_id);
    if (!computed) return 0;
    computed->dq_flags |= DQF_SEEN;
    if (computed->dqb_curspace != dq->dqb_curspace || computed->dqb_curinodes != dq->dqb_curinodes)
        scan->usage_inconsistent = 1;
    if (scan->update_limits) {
        computed->dqb_ihardlimit = dq->dqb_ihardlimit;
        computed->dqb_isoftlimit = dq->dqb_isoftlimit;
        computed->dqb_bhardlimit = dq->dqb_bhardlimit;
        computed->dqb_bsoftlimit = dq->dqb_bsoftlimit;
    }
    if (scan->update_usage) {
        computed->dqb_curspace = dq->dqb_curspace;
        computed->dqb_curinodes = dq->dqb_curinodes;
    }
    return 0;
}

}  // namespace

int quota_compare_and_update(f2fs_mount_info *sbi, int qtype, int *usage_inconsistent, int preserve_limits) {
    f2fs_check_state *fsck = F2FS_FSCK(sbi);
    quota_context *qctx = fsck ? fsck->quota_ctx : nullptr;
    if (!qctx || qtype < 0 || qtype >= MAXQUOTAS || !qctx->quota_dict[qtype]) return 0;
    ordered_dict *dict = qctx->quota_dict[qtype];
    for (dict_node *n = dict_first(dict); n; n = dict_next(dict, n))
        static_cast<dquot *>(dict_node_data(n))->dq_flags &= ~DQF_SEEN;
    quota_handle qh;
    int err = quota_file_open(sbi, &qh, qtype, 0);
    if (err) {
        *usage_inconsistent = 1;
        return err;
    }
    scan_record scan{dict, preserve_limits, 0, 0};
    err = qh.qh_ops->scan_dquots(&qh, scan_dquots_callback, &scan);
    if (err) return err;
    for (dict_node *n = dict_first(dict); n; n = dict_next(dict, n)) {
        auto *dq = static_cast<dquot *>(dict_node_data(n));
        if (!(dq->dq_flags & DQF_SEEN)) scan.usage_inconsistent = 1;
    }
    *usage_inconsistent = scan.usage_inconsistent;
    return 0;
}
