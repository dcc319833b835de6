// Directories: a directory is a file of fixed 140-byte entries (type, block
// id, record id, a 128-byte name). This file opens them (read whole into
// memory), reads entries in order, finds names and resolves paths, following
// symbolic links to a bounded depth. The root directory is block id 4.
#include <cstdlib>
#include <cstring>

#include "vmfs.h"
#include "vmfs_endian.h"

vmfs_filesystem *vmfs_dir_fs(const vmfs_dir *d) { return d->file->inode->fs; }

// A changed directory is read again by every handle on it: the content
// generation of the shared inode record tells a handle its copy is old.
void vmfs_cache_dir_content(vmfs_dir *d) {
    free(d->buf);
    d->buf = nullptr;
    d->buf_gen = d->file->inode->content_gen;
    uint64_t size = d->file->inode->size;
    if (size == 0) return;
    uint8_t *buf = static_cast<uint8_t *>(calloc(1, size_t(size)));
    if (!buf) return;
    if (vmfs_read_file(d->file, buf, size_t(size), 0) != ssize_t(size)) {
        free(buf);
        return;
    }
    d->buf = buf;
}

vmfs_dir *vmfs_open_dir_from_file(vmfs_file *f) {
    if (!f) return nullptr;
    if ((f->flags & vmfs_file_host) || f->inode->type != vmfs_type_dir ||
        f->inode->size > vmfs_max_dir_bytes) {
        vmfs_close_file(f);
        return nullptr;
    }
    vmfs_dir *d = static_cast<vmfs_dir *>(calloc(1, sizeof(vmfs_dir)));
    if (!d) {
        vmfs_close_file(f);
        return nullptr;
    }
    d->file = f;
    vmfs_cache_dir_content(d);
    return d;
}

vmfs_dir *vmfs_open_dir_from_inode(vmfs_inode_record *inode) {
    return vmfs_open_dir_from_file(vmfs_open_file_from_inode(inode));
}

vmfs_dir *vmfs_open_dir_by_blkid(vmfs_filesystem *fs, uint32_t id) {
    return vmfs_open_dir_from_file(vmfs_open_file_by_blkid(fs, id));
}

vmfs_dir *vmfs_open_dir_by_path(vmfs_dir *dir, const char *path) {
    return vmfs_open_dir_from_file(vmfs_open_file_by_path(dir, path));
}

int vmfs_close_dir(vmfs_dir *d) {
    if (!d) return -1;
    free(d->buf);
    vmfs_close_file(d->file);
    free(d);
    return 0;
}

static void parse_dirent(vmfs_dirent *e, const uint8_t *raw) {
    e->type = vmfs_le32(raw + vmfs_dirent_off_type);
    e->block_id = vmfs_le32(raw + vmfs_dirent_off_block_id);
    e->record_id = vmfs_le32(raw + vmfs_dirent_off_record_id);
    memcpy(e->name, raw + vmfs_dirent_off_name, vmfs_dirent_name_bytes);
    e->name[vmfs_dirent_name_bytes] = '\0';
}

const vmfs_dirent *vmfs_next_dir_entry(vmfs_dir *d) {
    if (d->buf_gen != d->file->inode->content_gen) vmfs_cache_dir_content(d);
    uint64_t pos = uint64_t(d->pos) * vmfs_dirent_bytes;
    uint64_t size = d->file->inode->size;
    if (d->buf) {
        if (pos >= size || size - pos < vmfs_dirent_bytes) return nullptr;
        parse_dirent(&d->dirent, d->buf + pos);
    } else {
        uint8_t raw[vmfs_dirent_bytes];
        if (pos >= size || vmfs_read_file(d->file, raw, sizeof raw, pos) != ssize_t(sizeof raw)) return nullptr;
        parse_dirent(&d->dirent, raw);
    }
    d->pos++;
    return &d->dirent;
}

// A lookup on a writable volume sees what other hosts changed since.
const vmfs_dirent *vmfs_find_dir_entry(vmfs_dir *d, const char *name) {
    vmfs_refresh_inode(d->file->inode);
    d->pos = 0;
    while (const vmfs_dirent *e = vmfs_next_dir_entry(d))
        if (strcmp(e->name, name) == 0) return e;
    return nullptr;
}

static uint32_t resolve(vmfs_dir *dir, const char *path, int follow, int *links_left);

// The target of a link entry, resolved from the directory that holds it;
// 0 when the link cannot be read or the depth is spent.
static uint32_t follow_link(vmfs_dir *cur, uint32_t link_id, int *links_left) {
    if (*links_left <= 0) return 0;
    (*links_left)--;
    vmfs_file *f = vmfs_open_file_by_blkid(vmfs_dir_fs(cur), link_id);
    if (!f) return 0;
    uint64_t size = f->inode->size;
    uint32_t result = 0;
    if (size <= vmfs_max_symlink_bytes) {
        char *text = static_cast<char *>(calloc(1, size_t(size) + 1));
        if (text && vmfs_read_file(f, reinterpret_cast<uint8_t *>(text), size_t(size), 0) == ssize_t(size))
            result = resolve(cur, text, 1, links_left);
        free(text);
    }
    vmfs_close_file(f);
    return result;
}

static uint32_t resolve(vmfs_dir *dir, const char *path, int follow, int *links_left) {
    vmfs_filesystem *fs = vmfs_dir_fs(dir);
    vmfs_dir *cur = dir, *opened = nullptr;
    if (path[0] == '/') {
        opened = vmfs_open_dir_by_blkid(fs, vmfs_root_dir_id);
        if (!opened) return 0;
        cur = opened;
        path++;
    }
    uint32_t result = 0;
    const vmfs_dirent *dot = vmfs_find_dir_entry(cur, ".");
    char *copy = dot ? strdup(path) : nullptr;
    if (copy) {
        result = dot->block_id;
        char *save = nullptr;
        char *comp = strtok_r(copy, "/", &save);
        while (comp) {
            char *next = strtok_r(nullptr, "/", &save);
            const vmfs_dirent *e = vmfs_find_dir_entry(cur, comp);
            if (!e) {
                result = 0;
                break;
            }
            uint32_t id = e->block_id;
            bool is_link = e->type == vmfs_type_symlink;
            if (!next) {
                result = is_link && follow ? follow_link(cur, id, links_left) : id;
                break;
            }
            if (is_link) id = follow_link(cur, id, links_left);
            vmfs_dir *sub = id ? vmfs_open_dir_by_blkid(fs, id) : nullptr;
            if (!sub) {
                result = 0;
                break;
            }
            if (opened) vmfs_close_dir(opened);
            opened = cur = sub;
            comp = next;
        }
    }
    free(copy);
    if (opened) vmfs_close_dir(opened);
    return result;
}

uint32_t vmfs_resolve_path(vmfs_dir *dir, const char *path, int follow) {
    int links_left = vmfs_max_symlink_depth;
    return resolve(dir, path, follow, &links_left);
}
