// File handles of the VMFS volume library: a file opened from an inode, a
// block id or a path (or a file of the host, so that metadata files copied
// out of a volume read the same way), reading by position across every
// addressing form, copying to a stream, and stat by handle or path.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vmfs.h"

// Opens, reads, copies and stats files through one handle type that has two forms. The
// vmfs_file_host flag marks a handle over a host descriptor; without it the handle stands on an
// inode record, and each call checks the flag before it touches either. A volume read maps the
// position to a block id, then takes one chunk from that block, until the request or the file
// ends. A handle owns its descriptor or inode reference until vmfs_close_file gives it back.
vmfs_file *vmfs_open_host_file(const char *path) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return nullptr;
    vmfs_file *f = static_cast<vmfs_file *>(calloc(1, sizeof(vmfs_file)));
    if (!f) {
        close(fd);
        return nullptr;
    }
    f->host_fd = fd;
    f->flags = vmfs_file_host;
    return f;
}

// On success the handle takes over the caller's inode reference. On failure the reference stays
// with the caller, who must release it.
vmfs_file *vmfs_open_file_from_inode(vmfs_inode_record *inode) {
    if (!inode) return nullptr;
    vmfs_file *f = static_cast<vmfs_file *>(calloc(1, sizeof(vmfs_file)));
    if (!f) return nullptr;
    f->inode = inode;
    // calloc leaves 0 here, which is a valid descriptor number; -1 names none.
    f->host_fd = -1;
    return f;
}

vmfs_file *vmfs_open_file_by_blkid(vmfs_filesystem *fs, uint32_t id) {
    vmfs_inode_record *inode = vmfs_acquire_inode(fs, id);
    if (!inode) return nullptr;
    vmfs_file *f = vmfs_open_file_from_inode(inode);
    if (!f) vmfs_inode_release(inode);
    return f;
}

vmfs_file *vmfs_open_file_by_path(vmfs_dir *dir, const char *path) {
    uint32_t id = vmfs_resolve_path(dir, path, 1);
    if (id == 0) return nullptr;
    return vmfs_open_file_by_blkid(vmfs_dir_fs(dir), id);
}

int vmfs_close_file(vmfs_file *f) {
    if (!f) return 0;
    if (f->flags & vmfs_file_host)
        close(f->host_fd);
    else
        vmfs_inode_release(f->inode);
    free(f);
    return 0;
}

uint64_t vmfs_file_size(const vmfs_file *f) {
    if (f->flags & vmfs_file_host) {
        struct stat st;
        // A failed fstat reports size 0, the same as an empty file.
        return fstat(f->host_fd, &st) == 0 ? uint64_t(st.st_size) : 0;
    }
    return f->inode->size;
}

// One chunk of a read: the bytes that the block id at pos holds, at most n.
static ssize_t read_chunk(const vmfs_inode_record *inode, uint32_t id, uint64_t pos, uint8_t *buf, uint64_t n) {
    const vmfs_filesystem *fs = inode->fs;
    // Inline content lies in the inode record itself, so this comes before id is decoded as a
    // block address.
    if (inode->zla == vmfs_zla_inline) {
        memcpy(buf, inode->data + pos, size_t(n));
        return ssize_t(n);
    }
    uint32_t type = vmfs_block_type(id);
    // The flag wins over the type: an id that carries it reads as zeros even when it names a
    // block.
    if ((id & vmfs_blk_flag_tbz) || type == vmfs_blk_type_none) {
        // A hole ends with the block the inode addresses there (a sub-block
        // in the sub-block forms), not with the filesystem's file block.
        uint64_t unit_left = inode->blk_size - pos % inode->blk_size;
        uint64_t len = n < unit_left ? n : unit_left;
        memset(buf, 0, size_t(len));
        return ssize_t(len);
    }
    switch (type) {
        case vmfs_blk_type_fb: return vmfs_read_file_block(fs, id, pos, buf, size_t(n));
        case vmfs_blk_type_sb: return vmfs_read_sub_block(fs, id, pos, buf, size_t(n));
        case vmfs_blk_type_pb: fprintf(stderr, "VMFS: Pointer block at id 0x%8.8x\n", id); return -22;
        default: fprintf(stderr, "VMFS: unknown block type 0x%2.2x\n", type); return -5;
    }
}

// Returns the bytes read, which may be fewer than len, or a negative value. An error part-way
// returns the error alone, though buf already holds the earlier chunks.
ssize_t vmfs_read_file(vmfs_file *f, uint8_t *buf, size_t len, uint64_t pos) {
    if (f->flags & vmfs_file_host) return pread(f->host_fd, buf, len, off_t(pos));
    const vmfs_inode_record *inode = f->inode;
    if (inode->type == vmfs_type_rdm) return -5;
    if (len == 0 || pos >= inode->size) return 0;
    uint64_t done = 0;
    while (done < len && pos < inode->size) {
        uint32_t id = 0;
        int r = vmfs_map_file_offset(inode, pos, &id);
        if (r < 0) return r;
        uint64_t n = len - done;
        // The loop condition keeps pos below size, so the subtraction cannot wrap. With size
        // 10000, pos 8192 and len 4096, n becomes 1808.
        if (n > inode->size - pos) n = inode->size - pos;
        ssize_t part = read_chunk(inode, id, pos, buf + done, n);
        if (part < 0) return part;
        if (part == 0) break;
        done += uint64_t(part);
        pos += uint64_t(part);
    }
    return ssize_t(done);
}

// Copies [start, end) in pieces of at most 1 MiB; an end of 0 means the file's size. A range of
// 2.5 MiB takes two full pieces and one of half a MiB.
int vmfs_file_dump(vmfs_file *f, uint64_t start, uint64_t end, FILE *out) {
    constexpr uint64_t chunk_max = 0x100000;
    if (f->flags & vmfs_file_host) return -5;
    if (end == 0) end = f->inode->size;
    uint8_t *buf = static_cast<uint8_t *>(vmfs_alloc_aligned_buffer(chunk_max));
    if (!buf) return -1;
    for (uint64_t pos = start; pos < end;) {
        uint64_t chunk = end - pos < chunk_max ? end - pos : chunk_max;
        ssize_t got = vmfs_read_file(f, buf, size_t(chunk), pos);
        if (got < 0) {
            fprintf(stderr, "vmfs_file_dump: problem reading input file.\n");
            vmfs_free_aligned_buffer(buf);
            return -1;
        }
        if (fwrite(buf, 1, size_t(got), out) != size_t(got)) {
            fprintf(stderr, "vmfs_file_dump: error writing output file.\n");
            vmfs_free_aligned_buffer(buf);
            return -1;
        }
        // A short read means the file ended before end; what was copied stands and the result is
        // 0.
        if (uint64_t(got) < chunk) break;
        pos += chunk;
    }
    vmfs_free_aligned_buffer(buf);
    return 0;
}

int vmfs_stat_file(const vmfs_file *f, struct stat *st) {
    if (f->flags & vmfs_file_host) return -5;
    return vmfs_stat_inode(f->inode, st);
}

int vmfs_stat_path(vmfs_dir *dir, const char *path, struct stat *st) {
    uint32_t id = vmfs_resolve_path(dir, path, 1);
    if (id == 0) return -2;
    return vmfs_stat_inode_by_blkid(vmfs_dir_fs(dir), id, st);
}

// Looks the last name up in its parent directory instead of resolving the whole path, so a symlink
// there is described itself, not its target.
int vmfs_lstat_path(vmfs_dir *dir, const char *path, struct stat *st) {
    char *dir_name = vmfs_path_dirname(path);
    char *base_name = vmfs_path_basename(path);
    // Stays -1 when a name cannot be allocated, the parent does not open or the entry is missing.
    int r = -1;
    vmfs_dir *d = dir_name && base_name ? vmfs_open_dir_by_path(dir, dir_name) : nullptr;
    if (d) {
        // The root has no entry in a parent to look up, so the opened directory's own inode
        // answers.
        if (strcmp(base_name, "/") == 0) {
            r = vmfs_stat_inode(d->file->inode, st);
        } else {
            const vmfs_dirent *e = vmfs_find_dir_entry(d, base_name);
            if (e) r = vmfs_stat_inode_by_blkid(vmfs_dir_fs(d), e->block_id, st);
        }
        vmfs_close_dir(d);
    }
    free(dir_name);
    free(base_name);
    return r;
}
