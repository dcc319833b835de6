// Inodes (file descriptors, items of the FDC file): reading them, the open
// filesystem's inode cache with reference counts, mapping a file position to
// the block id that holds it in every addressing form, walking every block an
// inode addresses, and stat records. Files, directories and the VMFS 5 module
// read through it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vmfs.h"
#include "vmfs_endian.h"

static uint32_t full_mode(uint32_t type, uint32_t mode) {
    if (type == vmfs_type_dir) return mode | 0x4000;
    if (type == vmfs_type_symlink) return mode | 0xA000;
    return mode | 0x8000;
}

int vmfs_parse_inode(vmfs_inode_record *inode, const uint8_t *buf) {
    vmfs_parse_metadata_header(&inode->mdh, buf);
    if (inode->mdh.magic != vmfs_inode_magic) return -1;
    inode->id = vmfs_le32(buf + vmfs_inode_off_id);
    inode->id2 = vmfs_le32(buf + vmfs_inode_off_id2);
    inode->nlink = vmfs_le32(buf + vmfs_inode_off_nlink);
    inode->type = vmfs_le32(buf + vmfs_inode_off_type);
    inode->flags = vmfs_le32(buf + vmfs_inode_off_flags);
    inode->size = vmfs_le64(buf + vmfs_inode_off_size);
    inode->blk_size = vmfs_le64(buf + vmfs_inode_off_blk_size);
    inode->blk_count = vmfs_le64(buf + vmfs_inode_off_blk_count);
    inode->mtime = vmfs_le32(buf + vmfs_inode_off_mtime);
    inode->ctime = vmfs_le32(buf + vmfs_inode_off_ctime);
    inode->atime = vmfs_le32(buf + vmfs_inode_off_atime);
    inode->uid = vmfs_le32(buf + vmfs_inode_off_uid);
    inode->gid = vmfs_le32(buf + vmfs_inode_off_gid);
    inode->mode = vmfs_le32(buf + vmfs_inode_off_mode);
    inode->zla = vmfs_le32(buf + vmfs_inode_off_zla);
    inode->tbz = vmfs_le32(buf + vmfs_inode_off_tbz);
    inode->cow = vmfs_le32(buf + vmfs_inode_off_cow);
    inode->cmode = full_mode(inode->type, inode->mode);
    const uint8_t *content = buf + vmfs_inode_off_content;
    if (inode->type == vmfs_type_rdm) {
        inode->rdm_id = vmfs_le32(content);
        return 0;
    }
    if (inode->zla == vmfs_zla_inline) {
        // inline data lives in the 1024-byte content area and nowhere else
        if (inode->size > vmfs_inode_content_bytes) return -1;
        memcpy(inode->data, content, size_t(inode->size));
        return 0;
    }
    for (uint32_t i = 0; i < vmfs_inode_blocks; i++) inode->blocks[i] = vmfs_le32(content + 4 * i);
    return 0;
}

int vmfs_read_inode(vmfs_filesystem *fs, uint32_t id, vmfs_inode_record *inode) {
    vmfs_block_info info;
    if (vmfs_decode_block_id(id, &info) != 0 || info.type != vmfs_blk_type_fd || !fs->fdc) return -1;
    // each inode is a whole FDC item; a smaller item would cut it
    if (fs->fdc->bmh.item_size < vmfs_inode_bytes) return -1;
    uint8_t buf[vmfs_inode_bytes];
    uint64_t pos = vmfs_bitmap_item_offset(fs->fdc, info.entry, info.item);
    if (vmfs_read_file(fs->fdc->file, buf, sizeof buf, pos) != ssize_t(sizeof buf)) return -1;
    if (vmfs_parse_inode(inode, buf) != 0) return -1;
    inode->fs = fs;
    return 0;
}

static uint32_t bucket_of(uint32_t id) { return (id ^ (id >> 9)) & (vmfs_inode_cache_buckets - 1); }

vmfs_inode_record *vmfs_acquire_inode(vmfs_filesystem *fs, uint32_t id) {
    uint32_t bucket = bucket_of(id);
    for (vmfs_inode_record *r = fs->inodes[bucket]; r; r = r->next) {
        if (r->id == id) {
            r->ref_count++;
            return r;
        }
    }
    vmfs_inode_record *r = static_cast<vmfs_inode_record *>(calloc(1, sizeof(vmfs_inode_record)));
    if (!r) return nullptr;
    if (vmfs_read_inode(fs, id, r) != 0) {
        free(r);
        return nullptr;
    }
    // A record is known by the id it was asked for, whatever its own field says.
    r->id = id;
    r->ref_count = 1;
    vmfs_cache_inode(r);
    return r;
}

void vmfs_cache_inode(vmfs_inode_record *r) {
    vmfs_inode_record **head = &r->fs->inodes[bucket_of(r->id)];
    r->next = *head;
    if (r->next) r->next->pprev = &r->next;
    r->pprev = head;
    *head = r;
}

uint32_t vmfs_inode_release(vmfs_inode_record *inode) {
    if (inode->ref_count == 0) {
        fprintf(stderr, "vmfs_inode.cpp: %s: Assertion `inode->ref_count > 0' failed.\n", __func__);
        abort();
    }
    if (--inode->ref_count > 0) return inode->ref_count;
    // Changes not written yet reach the disk now; the write paths of the
    // file and directory layers write theirs before they return, so that a
    // failure reaches their caller, and this catches the rest.
    if (inode->update_flags) vmfs_flush_inode(inode);
    if (inode->pprev) {
        *inode->pprev = inode->next;
        if (inode->next) inode->next->pprev = inode->pprev;
        free(inode);
    }
    return 0;
}

static bool uses_pointer_blocks(uint32_t zla) { return zla == vmfs_zla_pb || zla == vmfs_zla_pb_thin; }

static bool uses_direct_ids(uint32_t zla) {
    return zla == vmfs_zla_fb || zla == vmfs_zla_sb || zla == vmfs_zla_fb_thin || zla == vmfs_zla_sb_thin;
}

// Pointers per pointer block; 0 when the PBC cannot hold a pointer.
static uint32_t pointers_per_block(const vmfs_filesystem *fs) {
    if (!fs->pbc || fs->pbc->bmh.item_size > vmfs_max_item_size) return 0;
    return fs->pbc->bmh.item_size / 4;
}

// Reads a pointer block into a new buffer of its pointers; NULL when the id
// is not a pointer block or the item cannot be read.
static uint32_t *read_pointer_block(const vmfs_filesystem *fs, uint32_t pb_id) {
    vmfs_block_info info;
    if (vmfs_decode_block_id(pb_id, &info) != 0 || info.type != vmfs_blk_type_pb) return nullptr;
    uint32_t n = pointers_per_block(fs);
    if (n == 0) return nullptr;
    uint8_t *raw = static_cast<uint8_t *>(malloc(fs->pbc->bmh.item_size));
    if (!raw) return nullptr;
    if (!vmfs_read_bitmap_item(fs->pbc, info.entry, info.item, raw)) {
        free(raw);
        return nullptr;
    }
    uint32_t *ptrs = reinterpret_cast<uint32_t *>(raw);
    for (uint32_t i = 0; i < n; i++) ptrs[i] = vmfs_le32(raw + 4 * i);
    return ptrs;
}

static int pointer_at(const vmfs_filesystem *fs, uint32_t pb_id, uint64_t index, uint32_t *id) {
    uint32_t *ptrs = read_pointer_block(fs, pb_id);
    if (!ptrs) return -5;
    *id = ptrs[index];
    free(ptrs);
    return 0;
}

static int map_through_pointer_blocks(const vmfs_inode_record *inode, uint64_t pos, uint32_t *id) {
    const vmfs_filesystem *fs = inode->fs;
    uint64_t n = pointers_per_block(fs);
    if (n == 0) return -5;
    uint64_t k = pos / inode->blk_size;
    *id = 0;
    bool two_levels = inode->blk_size == vmfs_double_pb_block_size && inode->size > vmfs_double_pb_min_size;
    if (!two_levels) {
        uint64_t t = k / n;
        if (t >= vmfs_inode_blocks) return -22;
        uint32_t pb = inode->blocks[t];
        if (pb == 0) return 0;
        return pointer_at(fs, pb, k % n, id);
    }
    uint64_t t = k / (n * n);
    if (t >= vmfs_inode_blocks) return -22;
    uint32_t pb1 = inode->blocks[t];
    if (pb1 == 0) return 0;
    uint32_t pb2 = 0;
    int r = pointer_at(fs, pb1, (k % (n * n)) / n, &pb2);
    if (r != 0 || pb2 == 0) return r;
    return pointer_at(fs, pb2, k % n, id);
}

int vmfs_map_file_offset(const vmfs_inode_record *inode, uint64_t pos, uint32_t *id) {
    *id = 0;
    if (inode->blk_size == 0) return -5;
    if (uses_direct_ids(inode->zla)) {
        uint64_t k = pos / inode->blk_size;
        if (k >= vmfs_inode_blocks) return -22;
        *id = inode->blocks[k];
        return 0;
    }
    if (uses_pointer_blocks(inode->zla)) {
        int r = map_through_pointer_blocks(inode, pos, id);
        if (r != 0) fprintf(stderr, "Error in resolving pointer block: %d\n", r);
        return r;
    }
    if (inode->zla == vmfs_zla_inline) {
        *id = inode->id;
        return 0;
    }
    return -5;
}

// Inline files and raw-device objects address no block: their content area
// holds data, which must not be taken for block ids.
int vmfs_walk_inode_blocks(const vmfs_inode_record *inode, vmfs_inode_walk_fn cb, void *data) {
    if (inode->blk_size == 0) return -1;
    if (inode->type == vmfs_type_rdm || inode->zla == vmfs_zla_inline) return 0;
    uint64_t b = inode->size / inode->blk_size + (inode->size % inode->blk_size ? 1 : 0);
    uint64_t n = 0, top;
    bool pointer_form = uses_pointer_blocks(inode->zla);
    if (pointer_form) {
        n = pointers_per_block(inode->fs);
        if (n == 0) return -1;
        top = b / n + (b % n ? 1 : 0);
    } else if (uses_direct_ids(inode->zla)) {
        top = b;
    } else {
        return -1;
    }
    if (top > vmfs_inode_blocks) return -1;
    uint64_t remaining = b;
    for (uint64_t t = 0; t < top; t++) {
        uint32_t id = inode->blocks[t];
        if (id != 0) {
            cb(inode, 0, id, data);
            if (pointer_form) {
                uint32_t *ptrs = read_pointer_block(inode->fs, id);
                if (!ptrs) return -1;
                uint64_t count = remaining < n ? remaining : n;
                for (uint64_t i = 0; i < count; i++)
                    if (ptrs[i] != 0) cb(inode, id, ptrs[i], data);
                free(ptrs);
            }
        }
        remaining = remaining > n ? remaining - n : 0;
    }
    return 0;
}

int vmfs_stat_inode(const vmfs_inode_record *inode, struct stat *st) {
    memset(st, 0, sizeof *st);
    st->st_mode = inode->cmode;
    st->st_nlink = inode->nlink;
    st->st_uid = inode->uid;
    st->st_gid = inode->gid;
    st->st_size = off_t(inode->size);
    st->st_atime = inode->atime;
    st->st_mtime = inode->mtime;
    st->st_ctime = inode->ctime;
    st->st_blksize = 4096;
    st->st_blocks = blkcnt_t((inode->blk_size >> 9) * inode->blk_count);
    return 0;
}

int vmfs_stat_inode_by_blkid(vmfs_filesystem *fs, uint32_t id, struct stat *st) {
    vmfs_inode_record *inode = vmfs_acquire_inode(fs, id);
    if (!inode) return -5;
    vmfs_stat_inode(inode, st);
    vmfs_inode_release(inode);
    return 0;
}
