// Quota file handles: opening an existing quota file, creating an empty
// one, closing (the info block and the inode's size written back), the
// byte-level callbacks through the F2FS file layer, the type names, the
// empty usage record and the grace times.
#include "quotaio.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "f2fs_check_state.h"
#include "f2fs_file.h"
#include "mkquota.h"

// Gives the quota tree code a handle that hides the F2FS file layer: opening fills in the byte
// callbacks and the format's operations, then lets the format check and prepare the file. Writes
// raise the size kept in the handle, and closing stores a changed info block before that size goes
// to the inode. When the checker state has a quota context, a handle allocated here is registered
// there and freed on closing, while a handle the caller supplies stays the caller's.
static const char *const file_name = "f2fs/quotaio.c";

void quota_log_err(const char *file, int line, const char *function, const char *format, ...) {
    fprintf(stderr, "[ERROR] %s:%d:%s:: ", file, line, function);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
}

const char *quota_type_name(int type) {
    static const char *const names[MAXQUOTAS] = {"user", "group", "project"};
    return type >= 0 && type < MAXQUOTAS ? names[type] : "unknown";
}

uint32_t quota_read_file(quota_file *qf, uint64_t offset, void *buf, uint32_t size) {
    return uint32_t(f2fs_read(qf->sbi, qf->ino, static_cast<uint8_t *>(buf), size, offset));
}

int quota_write_file(quota_file *qf, uint64_t offset, const void *buf, uint32_t size) {
    uint64_t written = f2fs_write(qf->sbi, qf->ino, static_cast<const uint8_t *>(buf), size, offset);
    // The size only grows, and by what was really written: 1024 bytes at offset 3072 raise 3072 to
    // 4096, while rewriting offset 1024 changes nothing. The inode learns the size at close.
    if (offset + written > qf->filesize) qf->filesize = offset + written;
    return written == size ? int(size) : -5;
}

static quota_context *context_of(f2fs_mount_info *sbi) {
    f2fs_check_state *fsck = F2FS_FSCK(sbi);
    return fsck ? fsck->quota_ctx : nullptr;
}

static void fill_handle(f2fs_mount_info *sbi, quota_handle *h, int type, int flags) {
    memset(h, 0, sizeof(*h));
    h->qh_type = uint32_t(type);
    h->qh_fmt = QFMT_VFS_V1;
    h->qh_file_flags = uint32_t(flags);
    h->qh_io_flags = 0;
    h->qh_qf.sbi = sbi;
    // `type` indexes the superblock's array unchecked here, so callers must pass 0 to 2.
    h->qh_qf.ino = sbi->superblock->qf_ino[type].get();
    h->read = quota_read_file;
    h->write = quota_write_file;
    h->qh_ops = &quotafile_ops_2;
}

int quota_file_open(f2fs_mount_info *sbi, quota_handle *h, int type, int flags) {
    if (type < 0 || type >= MAXQUOTAS) return 22;
    quota_context *qctx = context_of(sbi);
    bool allocated = false;
    if (!h) {
        if (qctx && qctx->quota_file[type]) {
            // Closing writes a dirty info block of the earlier handle first, so the new handle
            // does not start from a stale one.
            quota_file_close(sbi, qctx->quota_file[type], 0);
            qctx->quota_file[type] = nullptr;
        }
        h = static_cast<quota_handle *>(calloc(1, sizeof(quota_handle)));
        if (!h) {
            quota_log_err(file_name, __LINE__, "quota_file_open", "Unable to allocate quota handle");
            return -1;
        }
        allocated = true;
    }
    fill_handle(sbi, h, type, flags);
    int err = 0;
    if (!h->qh_ops->check_file(h, type)) {
        quota_log_err(file_name, __LINE__, "quota_file_open", "qh_ops->check_file failed");
        err = 5;
    } else if (h->qh_ops->init_io && h->qh_ops->init_io(h, type) < 0) {
        quota_log_err(file_name, __LINE__, "quota_file_open", "qh_ops->init_io failed");
        err = 5;
    }
    if (err) {
        // Only a handle allocated here is freed; the caller's own is left filled in but not
        // opened.
        if (allocated) free(h);
        return err;
    }
    if (allocated && qctx) qctx->quota_file[type] = h;
    return 0;
}

int quota_file_create(f2fs_mount_info *sbi, quota_handle *h, int type) {
    fill_handle(sbi, h, type, 0);
    if (h->qh_ops->new_io && h->qh_ops->new_io(h) < 0) {
        quota_log_err(file_name, __LINE__, "quota_file_create", "qh_ops->new_io failed");
        return 5;
    }
    return 0;
}

int quota_file_close(f2fs_mount_info *sbi, quota_handle *h, int update_filesize) {
    if (h->qh_io_flags & QIO_INFO_DIRTY) {
        // The info block goes out before the size update below, since writing it can itself raise
        // `filesize`. A failure returns early, with the handle still allocated and registered.
        if (h->qh_ops->write_info && h->qh_ops->write_info(h) < 0) return 5;
        h->qh_io_flags &= ~QIO_INFO_DIRTY;
    }
    if (h->qh_ops->end_io && h->qh_ops->end_io(h) < 0) return 5;
    if (update_filesize && f2fs_filesize_update(sbi, h->qh_qf.ino, h->qh_qf.filesize) < 0) return 5;
    quota_context *qctx = context_of(sbi);
    // Comparing the pointer tells a registered heap handle from one in the caller's storage, which
    // must not be freed. After this a registered handle is gone.
    if (qctx && h->qh_type < MAXQUOTAS && qctx->quota_file[h->qh_type] == h) {
        qctx->quota_file[h->qh_type] = nullptr;
        free(h);
    }
    return 0;
}

dquot *get_empty_dquot() {
    auto *dq = static_cast<dquot *>(calloc(1, sizeof(dquot)));
    if (!dq) {
        quota_log_err(file_name, __LINE__, "get_empty_dquot", "Failed to allocate dquot");
        return nullptr;
    }
    // Zero is a real id, so an unset record carries the highest value instead.
    dq->dq_id = uint32_t(-1);
    return dq;
}

void update_grace_times(dquot *q) {
    uint64_t now = uint64_t(time(nullptr));
    const util_dqinfo &info = q->dq_h->qh_info;
    // Usage is rounded up to whole units: 1025 bytes count as 2, which exceeds a soft limit of 1
    // but not of 2. A grace end already running is kept, so further growth does not extend it.
    uint64_t used_units = (q->dqb_curspace + 1023) / 1024;
    if (!q->dqb_bsoftlimit || q->dqb_bsoftlimit >= used_units) q->dqb_btime = 0;
    else if (!q->dqb_btime) q->dqb_btime = now + info.dqi_bgrace;
    if (!q->dqb_isoftlimit || q->dqb_isoftlimit >= q->dqb_curinodes) q->dqb_itime = 0;
    else if (!q->dqb_itime) q->dqb_itime = now + info.dqi_igrace;
}
