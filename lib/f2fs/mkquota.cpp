// The quota usage context: per quota type a dictionary of usage records by
// id, filled from every inode the checker accounts (an inode with several
// links once), compared entry by entry with the quota file, and written
// out as a new quota file in ascending id order; for the writers, filled
// from the quota files, changed as they change inodes, and written back
// entry by entry in place.
#include "mkquota.h"

#include <cstdlib>
#include <cstring>

#include "f2fs_check_state.h"
#include "f2fs_file.h"
#include "f2fs_layout.h"
#include "f2fs_meta_write.h"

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

bool is_quota_inode(const f2fs_mount_info *sbi, uint32_t ino) {
    for (uint32_t t = 0; t < F2FS_MAX_QUOTAS; t++)
        if (sbi->superblock->qf_ino[t].get() == ino) return true;
    return false;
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

// ---- The writers' upkeep ----

static quota_context *writers_context(const f2fs_mount_info *sbi) {
    if (c.func == FSCK) return nullptr;
    const f2fs_check_state *fsck = F2FS_FSCK(sbi);
    return fsck ? fsck->quota_ctx : nullptr;
}

static uint32_t file_blocks_of(quota_handle *h) {
    return uint32_t((h->qh_qf.filesize + F2FS_BLKSIZE - 1) / F2FS_BLKSIZE);
}

int quota_begin_writes(f2fs_mount_info *sbi) {
    f2fs_check_state *fsck = F2FS_FSCK(sbi);
    if (!fsck) return F2FS_EOPNOTSUPP;
    if (fsck->quota_ctx) return 0;
    // The kernel sets this when it could not keep the files right.
    if (is_set_ckpt_flags(sbi->checkpoint, CP_QUOTA_NEED_FSCK_FLAG)) return F2FS_EINVAL;
    if (quota_init_context(sbi) < 0) return -12;
    quota_context *ctx = fsck->quota_ctx;
    for (int t = 0; t < MAXQUOTAS; t++) {
        if (!ctx->quota_dict[t]) continue;
        quota_handle h;
        scan_record scan{ctx->quota_dict[t], 1, 1, 0};
        if (quota_file_open(sbi, &h, t, 0) || h.qh_ops->scan_dquots(&h, scan_dquots_callback, &scan)) {
            quota_release_context(&fsck->quota_ctx);
            return F2FS_EINVAL;
        }
        ctx->file_blocks += file_blocks_of(&h);
    }
    return 0;
}

void quota_charge(f2fs_mount_info *sbi, const f2fs_node *inode, int64_t blocks, int inodes) {
    if (is_quota_inode(sbi, inode->footer.ino.get())) return;
    if (c.func == FSCK) {
        // The checker's usage is what its walk counted; blocks and inodes
        // its repairs add afterwards (lost+found made, entries linked into
        // it) count as well, or the files it writes would fall short.
        const f2fs_check_state *fsck = F2FS_FSCK(sbi);
        quota_context *usage = fsck ? fsck->quota_ctx : nullptr;
        quota_data_add(usage, &inode->i, blocks * int64_t(F2FS_BLKSIZE));
        quota_data_inodes(usage, &inode->i, inodes);
        return;
    }
    quota_context *ctx = writers_context(sbi);
    if (!ctx) return;
    for (int t = 0; t < MAXQUOTAS; t++) {
        if (!ctx->quota_dict[t]) continue;
        uint32_t id = quota_id_of(&inode->i, t);
        if (!dict_lookup(ctx->quota_dict[t], id_key(id))) ctx->new_ids++;
        dquot *dq = get_dq(ctx->quota_dict[t], id);
        // Usage that cannot be recorded would leave the files wrong: the
        // session then commits nothing.
        if (!dq) {
            f2fs_writes_fail(sbi, -12, true);
            return;
        }
        dq->dqb_curspace += uint64_t(blocks * int64_t(F2FS_BLKSIZE));
        dq->dqb_curinodes += uint64_t(int64_t(inodes));
        dq->dq_flags |= DQF_CHANGED;
    }
}

void quota_add_writeback_need(const f2fs_mount_info *sbi, f2fs_space_need *need) {
    const quota_context *ctx = writers_context(sbi);
    if (!ctx) return;
    // Every block of the files may be written anew, and each new id may add
    // a block of entries or of the tree; each quota inode moves.
    need->blocks[CURSEG_WARM_DATA] += ctx->file_blocks + ctx->new_ids;
    need->blocks[CURSEG_HOT_NODE] += MAXQUOTAS;
    need->new_blocks += ctx->new_ids;
}

static int write_back_type(f2fs_mount_info *sbi, quota_context *ctx, int t) {
    ordered_dict *dict = ctx->quota_dict[t];
    bool changed = false;
    for (dict_node *n = dict_first(dict); n && !changed; n = dict_next(dict, n))
        changed = static_cast<dquot *>(dict_node_data(n))->dq_flags & DQF_CHANGED;
    if (!changed) return 0;
    quota_handle h;
    if (quota_file_open(sbi, &h, t, 0)) return F2FS_EINVAL;
    ctx->file_blocks -= file_blocks_of(&h);
    int err = 0;
    for (dict_node *n = dict_first(dict); n && err == 0; n = dict_next(dict, n)) {
        auto *dq = static_cast<dquot *>(dict_node_data(n));
        if (!(dq->dq_flags & DQF_CHANGED)) continue;
        // The entry as the file holds it keeps its limits and grace times.
        dquot *entry = h.qh_ops->read_dquot(&h, dq->dq_id);
        if (!entry) return -12;
        entry->dqb_curspace = dq->dqb_curspace;
        entry->dqb_curinodes = dq->dqb_curinodes;
        update_grace_times(entry);
        if (h.qh_ops->commit_dquot(entry)) err = F2FS_EIO;
        free(entry);
        dq->dq_flags = (dq->dq_flags & ~DQF_CHANGED) | DQF_SEEN;
    }
    if (quota_file_close(sbi, &h, 1) && err == 0) err = F2FS_EIO;
    ctx->file_blocks += file_blocks_of(&h);
    return err;
}

int quota_commit_writes(f2fs_mount_info *sbi) {
    quota_context *ctx = writers_context(sbi);
    if (!ctx) return 0;
    // The files are written through the file layer, which must neither
    // count them nor keep room for them while it writes them.
    F2FS_FSCK(sbi)->quota_ctx = nullptr;
    int err = 0;
    for (int t = 0; t < MAXQUOTAS && err == 0; t++)
        if (ctx->quota_dict[t]) err = write_back_type(sbi, ctx, t);
    F2FS_FSCK(sbi)->quota_ctx = ctx;
    if (err == 0) ctx->new_ids = 0;
    return err;
}

void quota_end_writes(f2fs_mount_info *sbi) {
    if (c.func == FSCK || !F2FS_FSCK(sbi)) return;
    quota_release_context(&F2FS_FSCK(sbi)->quota_ctx);
}
