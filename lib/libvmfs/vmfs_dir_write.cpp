// Changing directories: adding an entry (and a link to its inode), removing
// one, making and removing directories. Each change holds the directory's
// inode lock and reads the directory again under it: another host may have
// changed it since this host read it. A directory whose size is no whole
// number of entries is damaged and never changed. An entry leaves a
// directory only after everything its inode's release needs was checked
// and locked (a lock another live host holds refuses the removal with the
// volume as it was), and before the inode is released, so a failure
// part-way (I/O) leaves at worst an unlinked inode that keeps its space,
// never an entry that names a freed inode. A directory gets no second
// name: its one entry in its parent is what rmdir removes.
#include <cstdlib>
#include <cstring>

#include "vmfs.h"
#include "vmfs_endian.h"

// A longer name would be cut to 128 bytes, so that it could neither be
// found again nor told apart from another name sharing its first 128 bytes;
// a '/' would make the entry unreachable by path.
int vmfs_check_entry_name(const char *name) {
    size_t len = strlen(name);
    if (len == 0 || strchr(name, '/')) return -22;
    if (len > vmfs_dirent_name_bytes) return -36;
    return 0;
}

// The handle that made a change patches its own copy of the directory
// instead of reading it all again (a directory of n entries would cost n
// whole reads to fill); other handles read theirs again when they see the
// content generation move.
static bool copy_is_current(const vmfs_dir *dir) {
    return dir->buf && dir->buf_gen == dir->file->inode->content_gen;
}

static void copy_appended(vmfs_dir *dir, bool current, const uint8_t *raw, uint64_t at) {
    uint8_t *grown = current ? static_cast<uint8_t *>(realloc(dir->buf, size_t(at) + vmfs_dirent_bytes)) : nullptr;
    if (!grown) {
        vmfs_cache_dir_content(dir);
        return;
    }
    memcpy(grown + at, raw, vmfs_dirent_bytes);
    dir->buf = grown;
    dir->buf_gen = dir->file->inode->content_gen;
}

int vmfs_lock_dir(vmfs_dir *dir) {
    vmfs_inode_record *d = dir->file->inode;
    int r = vmfs_lock_inode(d);
    if (r != 0) return r;
    if (d->size % vmfs_dirent_bytes != 0) {
        vmfs_unlock_inode(d);
        return -5;
    }
    return 0;
}

int vmfs_unlock_dir(vmfs_dir *dir, int result) {
    int r = vmfs_unlock_inode(dir->file->inode);
    return result != 0 ? result : r;
}

static int vmfs_append_dir_entry(vmfs_dir *dir, const char *name, vmfs_inode_record *inode) {
    uint8_t raw[vmfs_dirent_bytes] = {};
    vmfs_put_le32(raw + vmfs_dirent_off_type, inode->type);
    vmfs_put_le32(raw + vmfs_dirent_off_block_id, inode->id);
    vmfs_put_le32(raw + vmfs_dirent_off_record_id, inode->id2);
    memcpy(raw + vmfs_dirent_off_name, name, strlen(name));
    uint64_t size = dir->file->inode->size;
    bool current = copy_is_current(dir);
    ssize_t put = vmfs_write_dir_file(dir->file, raw, sizeof raw, size);
    if (put != ssize_t(sizeof raw)) {
        // A part of an entry would shift every entry after it.
        if (dir->file->inode->size != size) vmfs_truncate_dir_file(dir->file, size);
        vmfs_cache_dir_content(dir);
        return put < 0 ? int(put) : -28;
    }
    inode->nlink++;
    inode->update_flags |= vmfs_update_fields;
    // The entry is in place: a link count that cannot be written now stays
    // marked for the release of the record.
    vmfs_flush_inode(inode);
    copy_appended(dir, current, raw, size);
    return 0;
}

int vmfs_link_new_inode(vmfs_dir *dir, const char *name, vmfs_inode_record *inode) {
    int r = vmfs_check_entry_name(name);
    if (r != 0) return r;
    return vmfs_find_dir_entry(dir, name) ? -17 : vmfs_append_dir_entry(dir, name, inode);
}

int vmfs_link_in_dir(vmfs_dir *dir, const char *name, vmfs_inode_record *inode) {
    if (vmfs_fs_readonly(vmfs_dir_fs(dir))) return -30;
    if (inode->type == vmfs_type_dir) return -1;
    int r = vmfs_check_entry_name(name);
    if (r == 0) r = vmfs_lock_dir(dir);
    if (r != 0) return r;
    // the link count the new name raises is the inode's, held for it
    r = vmfs_find_dir_entry(dir, name) ? -17 : vmfs_lock_inode(inode);
    if (r == 0) {
        r = vmfs_append_dir_entry(dir, name, inode);
        int unlocked = vmfs_unlock_inode(inode);
        if (r == 0) r = unlocked;
    }
    return vmfs_unlock_dir(dir, r);
}

// Moves the last entry into the slot at pos and shrinks the directory.
static int remove_entry(vmfs_dir *dir, uint64_t pos) {
    vmfs_inode_record *d = dir->file->inode;
    uint64_t last = d->size - vmfs_dirent_bytes;
    bool current = copy_is_current(dir);
    if (pos != last) {
        uint8_t raw[vmfs_dirent_bytes];
        if (vmfs_read_file(dir->file, raw, sizeof raw, last) != ssize_t(sizeof raw)) return -5;
        ssize_t put = vmfs_write_dir_file(dir->file, raw, sizeof raw, pos);
        if (put != ssize_t(sizeof raw)) {
            vmfs_cache_dir_content(dir);
            return put < 0 ? int(put) : -5;
        }
    }
    int r = vmfs_truncate_dir_file(dir->file, last);
    if (r == 0 && current) {
        memmove(dir->buf + pos, dir->buf + last, vmfs_dirent_bytes);
        dir->buf_gen = d->content_gen;
    } else {
        vmfs_cache_dir_content(dir);
    }
    return r;
}

// Where `entry` lies in the directory as it is now: at *pos, where the
// caller saw it, when it is still there, else wherever its name is (another
// host may have moved it). The entry found is copied to *found.
static int locate_entry(vmfs_dir *dir, uint64_t *pos, const vmfs_dirent *entry, vmfs_dirent *found) {
    uint64_t size = dir->file->inode->size;
    const vmfs_dirent *e = nullptr;
    if (*pos % vmfs_dirent_bytes == 0 && *pos < size) {
        dir->pos = uint32_t(*pos / vmfs_dirent_bytes);
        e = vmfs_next_dir_entry(dir);
    }
    if (!e || e->block_id != entry->block_id || strcmp(e->name, entry->name) != 0) {
        e = vmfs_find_dir_entry(dir, entry->name);
        if (!e || e->block_id != entry->block_id) return -2;
        *pos = uint64_t(dir->pos - 1) * vmfs_dirent_bytes;
    }
    *found = *e;
    return 0;
}

// Checks what the removal of the entry releases and locks every bitmap
// entry it rewrites (the caller holds the target's inode lock, and the
// directory's): the block the directory's last entry leaves, and with the
// last link the target's descriptor and blocks. An entry that names an
// inode of another kind (a file entry naming the root), or an inode whose
// blocks are damaged, is left in place (-5); a lock another live host
// holds refuses the removal (-16). Nothing is changed here.
static int prepare_unlink(vmfs_dir *dir, vmfs_inode_record *target, const vmfs_dirent *entry,
                          vmfs_lock_set *locks) {
    if (target->type != entry->type) return -5;
    vmfs_inode_record *d = dir->file->inode;
    int r = vmfs_check_truncate(d, d->size - vmfs_dirent_bytes, locks);
    if (r == 0 && target->nlink <= 1) {
        if (vmfs_check_owned_block(target->fs, target->id, vmfs_blk_type_fd) != 0) return -5;
        r = vmfs_lock_set_add(target->fs, locks, target->id);
        if (r == 0) r = vmfs_check_truncate(target, 0, locks);
    }
    if (r == 0) r = vmfs_lock_set_take(target->fs, locks);
    return r;
}

// Unlinks the entry at pos of a locked directory; *removed tells whether
// the entry itself is gone (the inode's release may still fail after it,
// on I/O errors only: every lock it needs is held before). A directory
// (as_dir) must hold only "." and "..", which count no further links once
// it goes.
static int unlink_locked(vmfs_dir *dir, uint64_t pos, const vmfs_dirent *entry, bool *removed, bool as_dir) {
    *removed = false;
    vmfs_filesystem *fs = vmfs_dir_fs(dir);
    vmfs_dirent e;
    int r = locate_entry(dir, &pos, entry, &e);
    if (r != 0) return r;
    vmfs_inode_record *target = vmfs_acquire_inode(fs, e.block_id);
    if (!target) return -2;
    // Read again under the lock: the link count decides what goes.
    r = vmfs_lock_inode(target);
    if (r != 0) {
        vmfs_inode_release(target);
        return r;
    }
    uint32_t nlink = target->nlink;
    if (as_dir && target->type == vmfs_type_dir) {
        if (target->size != 2 * vmfs_dirent_bytes) r = -39;
        target->nlink = 1;
    }
    bool last = target->nlink <= 1;
    vmfs_lock_set locks{};
    if (r == 0) r = prepare_unlink(dir, target, &e, &locks);
    if (r == 0) r = remove_entry(dir, pos);
    if (r == 0) {
        *removed = true;
        if (last) {
            r = vmfs_truncate_inode(target, 0);
            target->nlink = 0;
        } else {
            target->nlink--;
        }
        target->update_flags |= vmfs_update_fields;
        int flushed = vmfs_flush_inode(target);
        if (r == 0) r = flushed;
    } else {
        target->nlink = nlink;
    }
    int unlocked = vmfs_unlock_inode(target);
    if (r == 0) r = unlocked;
    // The descriptor goes back only after the inode's last image (its lock
    // given back too) is written: once it is free, another host may take it
    // and write a new inode there, which a later write of this one would
    // destroy. Its entry is still locked, so the release cannot be refused.
    if (*removed && last && r == 0 && vmfs_release_block(fs, target->id) != 0) r = -5;
    int dropped = vmfs_lock_set_drop(fs, &locks);
    if (r == 0) r = dropped;
    vmfs_inode_release(target);
    return r;
}

int vmfs_unlink_dir_entry(vmfs_dir *dir, uint64_t pos, const vmfs_dirent *entry) {
    if (vmfs_fs_readonly(vmfs_dir_fs(dir))) return -30;
    vmfs_dirent e = *entry;  // the caller's copy may be the handle's own entry
    int r = vmfs_lock_dir(dir);
    if (r != 0) return r;
    bool removed;
    return vmfs_unlock_dir(dir, unlink_locked(dir, pos, &e, &removed, false));
}

// The parent's count of its ".." links; a directory whose count never
// counted them (as on volumes made elsewhere) is not taken below 1, where
// it would read as deleted.
static void drop_parent_link(vmfs_inode_record *parent) {
    if (parent->nlink > 1) parent->nlink--;
    parent->update_flags |= vmfs_update_fields;
    vmfs_flush_inode(parent);
}

static int make_dir_locked(vmfs_dir *dir, const char *name, uint32_t mode, vmfs_inode_record **out) {
    vmfs_filesystem *fs = vmfs_dir_fs(dir);
    if (vmfs_find_dir_entry(dir, name)) return -17;
    vmfs_inode_record *child = nullptr;
    int r = vmfs_create_inode(fs, vmfs_type_dir, mode, &child);
    if (r != 0) return r;
    vmfs_inode_record *parent = dir->file->inode;
    child->ref_count++;  // one reference for the handle below, one for the caller
    vmfs_file *f = vmfs_open_file_from_inode(child);
    vmfs_dir *sub = f ? vmfs_open_dir_from_file(f) : nullptr;
    if (!f) child->ref_count--;
    bool parent_linked = false;
    if (!sub) {
        r = -2;
    } else {
        r = vmfs_link_new_inode(sub, ".", child);
        if (r == 0) r = vmfs_link_new_inode(sub, "..", parent);
        parent_linked = r == 0;
        if (r == 0) r = vmfs_link_new_inode(dir, name, child);
        vmfs_close_dir(sub);
    }
    if (r != 0) {
        if (parent_linked) drop_parent_link(parent);
        vmfs_truncate_inode(child, 0);
        vmfs_release_block(fs, child->id);
        child->update_flags = 0;
        vmfs_inode_release(child);
        return r;
    }
    *out = child;
    return 0;
}

int vmfs_make_dir(vmfs_dir *dir, const char *name, uint32_t mode, vmfs_inode_record **out) {
    if (vmfs_fs_readonly(vmfs_dir_fs(dir))) return -30;
    int r = vmfs_check_entry_name(name);
    if (r == 0) r = vmfs_lock_dir(dir);
    if (r != 0) return r;
    return vmfs_unlock_dir(dir, make_dir_locked(dir, name, mode, out));
}

int vmfs_make_dir_by_path(vmfs_dir *dir, const char *path, uint32_t mode) {
    char *dir_name = vmfs_path_dirname(path);
    char *base_name = vmfs_path_basename(path);
    int r = -14;
    if (dir_name && base_name) {
        vmfs_dir *d = vmfs_open_dir_by_path(dir, dir_name);
        r = -2;
        if (d) {
            vmfs_inode_record *inode = nullptr;
            r = vmfs_make_dir(d, base_name, mode, &inode);
            if (r == 0) vmfs_inode_release(inode);
            vmfs_close_dir(d);
        }
    }
    free(dir_name);
    free(base_name);
    return r;
}

static int remove_dir_locked(vmfs_dir *dir, const char *name) {
    const vmfs_dirent *found = vmfs_find_dir_entry(dir, name);
    if (!found) return -2;
    vmfs_dirent e = *found;
    uint64_t pos = uint64_t(dir->pos - 1) * vmfs_dirent_bytes;
    if (e.type != vmfs_type_dir) return -20;
    bool removed = false;
    int r = unlink_locked(dir, pos, &e, &removed, true);
    if (removed) drop_parent_link(dir->file->inode);
    return r;
}

// "." and ".." name the directory itself and its parent, which are not
// removed through their own entries.
int vmfs_remove_dir(vmfs_dir *dir, const char *name) {
    if (vmfs_fs_readonly(vmfs_dir_fs(dir))) return -30;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return -22;
    int r = vmfs_lock_dir(dir);
    if (r != 0) return r;
    return vmfs_unlock_dir(dir, remove_dir_locked(dir, name));
}
