// Changing files through handles and paths: writes across every addressing
// form the file can grow through, truncation, mode changes, creation and
// deletion. Each operation writes the inodes it changed before it returns,
// so that its caller learns of a failure; only a read-write open of a VMFS 3
// volume gets this far (-30 otherwise).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vmfs.h"

// One piece of a write: the bytes of [pos, pos + n) that the block id holds.
static ssize_t write_chunk(const vmfs_inode_record *r, uint32_t id, uint64_t pos, const uint8_t *buf, uint64_t n) {
    uint32_t type = vmfs_block_type(id);
    switch (type) {
        case vmfs_blk_type_fb: return vmfs_write_file_block(r->fs, id, pos, buf, size_t(n));
        case vmfs_blk_type_sb: return vmfs_write_sub_block(r->fs, id, pos, buf, size_t(n));
        default: fprintf(stderr, "VMFS: unknown block type 0x%2.2x\n", type); return -5;
    }
}

// A write that fails part-way keeps what it wrote: the size covers the
// bytes written, and the error is returned. One that fails before any byte
// lands leaves the file in the form it had. The inode's lock is held from
// before the first change to after its new image is written.
static ssize_t write_content(vmfs_file *f, const uint8_t *buf, size_t len, uint64_t pos) {
    vmfs_inode_record *r = f->inode;
    if (r->type == vmfs_type_rdm) return -5;
    if (vmfs_fs_readonly(r->fs)) return -30;
    if (len == 0) return 0;
    int res = vmfs_lock_inode(r);
    if (res != 0) return res;
    // A write the file cannot hold whole is refused before any of it lands.
    if (pos + len < pos || pos + len > vmfs_inode_capacity(r)) {
        vmfs_unlock_inode(r);
        return -27;
    }
    r->content_gen++;
    // The file takes the form its new end needs before any byte is written,
    // so that a form it cannot reach (no space) leaves it as it was; the
    // stale bytes past its old end are zeroed in the new form.
    vmfs_form_change fc{};
    res = vmfs_begin_form_change(r, pos + len - 1, &fc);
    bool begun = res == 0;
    if (res == 0 && pos > r->size) res = vmfs_zero_inode_tail(r, r->size, pos);
    uint64_t done = 0;
    while (res == 0 && done < len) {
        uint64_t at = pos + done;
        uint32_t id = 0;
        res = vmfs_map_file_range_for_write(r, at, len - done, &id);
        if (res != 0) break;
        uint64_t n = r->blk_size - at % r->blk_size;
        if (n > len - done) n = len - done;
        ssize_t put = write_chunk(r, id, at, buf + done, n);
        if (put <= 0) {
            res = put < 0 ? int(put) : -5;
            break;
        }
        done += uint64_t(put);
    }
    if (done == 0 && begun) vmfs_undo_form_change(r, &fc);
    if (done > 0 && pos + done > r->size) {
        r->size = pos + done;
        r->update_flags |= vmfs_update_fields;
    }
    int flushed = vmfs_flush_inode(r);
    if (res == 0) res = flushed;
    if (done > 0) {
        int finished = vmfs_finish_form_change(r, &fc);
        if (res == 0) res = finished;
    }
    int unlocked = vmfs_unlock_inode(r);
    if (res == 0) res = unlocked;
    return res != 0 ? res : ssize_t(done);
}

ssize_t vmfs_write_file(vmfs_file *f, const uint8_t *buf, size_t len, uint64_t pos) {
    if (f->flags & vmfs_file_host) return -5;
    if (f->inode->type == vmfs_type_dir) return -21;
    return write_content(f, buf, len, pos);
}

ssize_t vmfs_write_dir_file(vmfs_file *f, const uint8_t *buf, size_t len, uint64_t pos) {
    if ((f->flags & vmfs_file_host) || f->inode->type != vmfs_type_dir) return -20;
    return write_content(f, buf, len, pos);
}

int vmfs_truncate_file(vmfs_file *f, uint64_t size) {
    if (f->flags & vmfs_file_host) return -5;
    if (f->inode->type == vmfs_type_dir) return -21;
    int r = vmfs_truncate_inode(f->inode, size);
    int flushed = vmfs_flush_inode(f->inode);
    return r != 0 ? r : flushed;
}

int vmfs_truncate_dir_file(vmfs_file *f, uint64_t size) {
    if ((f->flags & vmfs_file_host) || f->inode->type != vmfs_type_dir) return -20;
    int r = vmfs_truncate_inode(f->inode, size);
    int flushed = vmfs_flush_inode(f->inode);
    return r != 0 ? r : flushed;
}

int vmfs_chmod_file(vmfs_file *f, uint32_t mode) {
    if (f->flags & vmfs_file_host) return -5;
    if (vmfs_fs_readonly(f->inode->fs)) return -30;
    int r = vmfs_lock_inode(f->inode);
    if (r != 0) return r;
    r = vmfs_chmod_inode(f->inode, mode);
    int unlocked = vmfs_unlock_inode(f->inode);
    return r != 0 ? r : unlocked;
}

// Opens what the path names (links followed) for one change.
static int with_path(vmfs_dir *dir, const char *path, int (*op)(vmfs_file *, uint64_t), uint64_t arg) {
    uint32_t id = vmfs_resolve_path(dir, path, 1);
    if (id == 0) return -2;
    vmfs_file *f = vmfs_open_file_by_blkid(vmfs_dir_fs(dir), id);
    if (!f) return -5;
    int r = op(f, arg);
    vmfs_close_file(f);
    return r;
}

static int truncate_op(vmfs_file *f, uint64_t size) { return vmfs_truncate_file(f, size); }
static int chmod_op(vmfs_file *f, uint64_t mode) { return vmfs_chmod_file(f, uint32_t(mode)); }

int vmfs_truncate_path(vmfs_dir *dir, const char *path, uint64_t size) {
    return with_path(dir, path, truncate_op, size);
}

int vmfs_chmod_path(vmfs_dir *dir, const char *path, uint32_t mode) { return with_path(dir, path, chmod_op, mode); }

// The directory is held from before the descriptor is taken: a directory
// that refuses changes costs the volume nothing.
int vmfs_create_file_in_dir(vmfs_dir *dir, const char *name, uint32_t mode, vmfs_inode_record **out) {
    vmfs_filesystem *fs = vmfs_dir_fs(dir);
    if (vmfs_fs_readonly(fs)) return -30;
    int r = vmfs_check_entry_name(name);
    if (r == 0) r = vmfs_lock_dir(dir);
    if (r != 0) return r;
    vmfs_inode_record *inode = nullptr;
    r = vmfs_find_dir_entry(dir, name) ? -17 : vmfs_create_inode(fs, vmfs_type_file, mode, &inode);
    if (r == 0) r = vmfs_link_new_inode(dir, name, inode);
    if (r != 0 && inode) {
        vmfs_release_block(fs, inode->id);
        inode->update_flags = 0;
        vmfs_inode_release(inode);
    }
    if (r == 0) *out = inode;
    return vmfs_unlock_dir(dir, r);
}

vmfs_file *vmfs_create_file_by_path(vmfs_dir *dir, const char *path, uint32_t mode) {
    char *dir_name = vmfs_path_dirname(path);
    char *base_name = vmfs_path_basename(path);
    vmfs_dir *d = dir_name && base_name ? vmfs_open_dir_by_path(dir, dir_name) : nullptr;
    vmfs_file *f = nullptr;
    vmfs_inode_record *inode = nullptr;
    if (d && vmfs_create_file_in_dir(d, base_name, mode, &inode) == 0) {
        f = vmfs_open_file_from_inode(inode);
        if (!f) vmfs_inode_release(inode);
    }
    vmfs_close_dir(d);
    free(dir_name);
    free(base_name);
    return f;
}

int vmfs_delete_file(vmfs_dir *dir, const char *name) {
    const vmfs_dirent *found = vmfs_find_dir_entry(dir, name);
    if (!found) return -2;
    vmfs_dirent e = *found;
    if (e.type != vmfs_type_file && e.type != vmfs_type_symlink) return -1;
    return vmfs_unlink_dir_entry(dir, uint64_t(dir->pos - 1) * vmfs_dirent_bytes, &e);
}
