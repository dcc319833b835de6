// Changing inodes: writing a record back under its metadata lock, mapping a
// file position for a write (allocating what is missing), moving a file to
// the next addressing form as it grows (sub-blocks, then file blocks, then
// pointer blocks), truncating, creating and changing modes, and holding an
// inode's lock across a change that reads and rewrites it. A block handed
// to a file never shows what it held before: it is zeroed unless the write
// covers it whole, and a file that grows has the old tail of its last block
// zeroed. Every block id read from an inode or a pointer block is checked
// for the type its place allows before anything is written through it or
// released: a change never spreads damage, it refuses (-5) beforehand.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "vmfs.h"
#include "vmfs_endian.h"

static uint32_t full_mode(uint32_t type, uint32_t mode) {
    if (type == vmfs_type_dir) return mode | 0x4000;
    if (type == vmfs_type_symlink) return mode | 0xA000;
    return mode | 0x8000;
}

static bool is_pointer_form(uint32_t zla) { return zla == vmfs_zla_pb || zla == vmfs_zla_pb_thin; }

static bool is_direct_form(uint32_t zla) {
    return zla == vmfs_zla_fb || zla == vmfs_zla_sb || zla == vmfs_zla_fb_thin || zla == vmfs_zla_sb_thin;
}

// Files of 1 MiB blocks above 256 GiB are read through two levels of
// pointer blocks; nothing here builds or changes that form, and a file must
// not grow into it, since its pointer blocks would be read the other way.
static bool is_two_level(const vmfs_inode_record *r) {
    return is_pointer_form(r->zla) && r->blk_size == vmfs_double_pb_block_size && r->size > vmfs_double_pb_min_size;
}

static uint32_t pointers_per_block(const vmfs_filesystem *fs) {
    if (!fs->pbc || fs->pbc->bmh.item_size < 4 || fs->pbc->bmh.item_size > vmfs_max_item_size) return 0;
    return fs->pbc->bmh.item_size / 4;
}

uint64_t vmfs_inode_capacity(const vmfs_inode_record *r) {
    const vmfs_filesystem *fs = r->fs;
    if (r->zla == vmfs_zla_inline) return vmfs_inode_content_bytes;
    if (r->zla == vmfs_zla_fb_thin || r->zla == vmfs_zla_sb_thin) return uint64_t(vmfs_inode_blocks) * r->blk_size;
    if (r->type == vmfs_type_dir && r->zla == vmfs_zla_sb) return r->blk_size;
    uint64_t cap = uint64_t(vmfs_inode_blocks) * pointers_per_block(fs) * fs->block_size;
    if (fs->block_size == vmfs_double_pb_block_size && cap > vmfs_double_pb_min_size) cap = vmfs_double_pb_min_size;
    // a directory is read whole into memory, up to a bound
    if (r->type == vmfs_type_dir && cap > vmfs_max_dir_bytes) cap = vmfs_max_dir_bytes;
    return cap;
}

static int inode_lv_pos(vmfs_filesystem *fs, uint32_t id, uint64_t *lv) {
    vmfs_block_info info;
    if (vmfs_decode_block_id(id, &info) != 0 || info.type != vmfs_blk_type_fd || !fs->fdc) return -1;
    if (uint64_t(info.entry) * fs->fdc->bmh.items_per_entry + info.item >= fs->fdc->bmh.total_items) return -1;
    uint64_t off = vmfs_bitmap_item_offset(fs->fdc, info.entry, info.item);
    return vmfs_bitmap_lv_pos(fs->fdc, off, vmfs_inode_bytes, lv);
}

static void build_inode(const vmfs_inode_record *r, uint8_t *buf) {
    memset(buf, 0, vmfs_inode_bytes);
    vmfs_build_metadata_header(&r->mdh, buf);
    vmfs_put_le32(buf + vmfs_inode_off_id, r->id);
    vmfs_put_le32(buf + vmfs_inode_off_id2, r->id2);
    vmfs_put_le32(buf + vmfs_inode_off_nlink, r->nlink);
    vmfs_put_le32(buf + vmfs_inode_off_type, r->type);
    vmfs_put_le32(buf + vmfs_inode_off_flags, r->flags);
    vmfs_put_le64(buf + vmfs_inode_off_size, r->size);
    vmfs_put_le64(buf + vmfs_inode_off_blk_size, r->blk_size);
    vmfs_put_le64(buf + vmfs_inode_off_blk_count, r->blk_count);
    vmfs_put_le32(buf + vmfs_inode_off_mtime, r->mtime);
    vmfs_put_le32(buf + vmfs_inode_off_ctime, r->ctime);
    vmfs_put_le32(buf + vmfs_inode_off_atime, r->atime);
    vmfs_put_le32(buf + vmfs_inode_off_uid, r->uid);
    vmfs_put_le32(buf + vmfs_inode_off_gid, r->gid);
    vmfs_put_le32(buf + vmfs_inode_off_mode, r->mode);
    vmfs_put_le32(buf + vmfs_inode_off_zla, r->zla);
    vmfs_put_le32(buf + vmfs_inode_off_tbz, r->tbz);
    vmfs_put_le32(buf + vmfs_inode_off_cow, r->cow);
    uint8_t *content = buf + vmfs_inode_off_content;
    // The content is what the record read: one u32 for a raw-device object,
    // the data of an inline file, block ids otherwise.
    if (r->type == vmfs_type_rdm)
        vmfs_put_le32(content, r->rdm_id);
    else if (r->zla == vmfs_zla_inline)
        memcpy(content, r->data, vmfs_inode_content_bytes);
    else
        for (uint32_t i = 0; i < vmfs_inode_blocks; i++) vmfs_put_le32(content + 4 * i, r->blocks[i]);
}

static int write_image(vmfs_inode_record *r, uint64_t lv, int with_blocks) {
    vmfs_filesystem *fs = r->fs;
    uint8_t *buf = static_cast<uint8_t *>(vmfs_alloc_aligned_buffer(vmfs_inode_bytes));
    if (!buf) return -1;
    build_inode(r, buf);
    size_t len = with_blocks ? vmfs_inode_bytes : vmfs_inode_off_content;
    int res = fs->dev->write(fs->dev, lv, buf, len) == ssize_t(len) ? 0 : -1;
    vmfs_free_aligned_buffer(buf);
    return res;
}

// The inode lives where its id places it in the FDC; the header it was read
// with must say the same, or the record is not written. A record whose lock
// this host holds (vmfs_lock_inode) is written under that lock.
int vmfs_write_inode(vmfs_inode_record *r, int with_blocks) {
    vmfs_filesystem *fs = r->fs;
    uint64_t lv;
    if (vmfs_fs_readonly(fs) || inode_lv_pos(fs, r->id, &lv) != 0 || r->mdh.pos != lv) return -1;
    if (r->lock_depth) return write_image(r, lv, with_blocks);
    uint8_t head[vmfs_mdh_bytes];
    vmfs_metadata_header mdh;
    if (vmfs_lock_metadata(fs, lv, head, sizeof head, &mdh) != 0) return -1;
    r->mdh = mdh;
    int res = write_image(r, lv, with_blocks);
    if (vmfs_unlock_metadata(fs, &mdh) != 0) res = -1;
    r->mdh = mdh;
    return res;
}

int vmfs_flush_inode(vmfs_inode_record *r) {
    if (!r->update_flags) return 0;
    if (vmfs_write_inode(r, (r->update_flags & vmfs_update_blocks) != 0) != 0) return -5;
    r->update_flags = 0;
    return 0;
}

// --- sharing an inode with other hosts ------------------------------------------

// The fields an inode image holds, read again from the disk into a record
// whose place in the cache and whose users stay as they are.
static void take_disk_fields(vmfs_inode_record *r, const vmfs_inode_record *disk) {
    vmfs_inode_record keep = *r;
    *r = *disk;
    r->id = keep.id;
    r->fs = keep.fs;
    r->ref_count = keep.ref_count;
    r->next = keep.next;
    r->pprev = keep.pprev;
    r->update_flags = keep.update_flags;
    r->content_gen = keep.content_gen;
    r->lock_depth = keep.lock_depth;
}

// Every change of an inode takes its lock, which raises its object
// sequence: a sequence that moved since this host last held the lock says
// another host changed the inode (and a directory's entries with it).
void vmfs_refresh_inode(vmfs_inode_record *r) {
    vmfs_filesystem *fs = r->fs;
    if (vmfs_fs_readonly(fs) || r->lock_depth || r->update_flags || !r->pprev) return;
    vmfs_inode_record disk{};
    if (vmfs_read_inode(fs, r->id, &disk) != 0 || disk.mdh.obj_seq == r->mdh.obj_seq) return;
    take_disk_fields(r, &disk);
    r->content_gen++;
}

int vmfs_lock_inode(vmfs_inode_record *r) {
    vmfs_filesystem *fs = r->fs;
    if (vmfs_fs_readonly(fs)) return -30;
    if (r->lock_depth) {
        r->lock_depth++;
        return 0;
    }
    if (vmfs_flush_inode(r) != 0) return -5;
    uint64_t lv;
    if (inode_lv_pos(fs, r->id, &lv) != 0 || r->mdh.pos != lv) return -5;
    uint8_t buf[vmfs_inode_bytes];
    vmfs_metadata_header mdh;
    if (vmfs_lock_metadata(fs, lv, buf, sizeof buf, &mdh) != 0) return -16;
    vmfs_inode_record disk = *r;
    if (vmfs_parse_inode(&disk, buf) != 0 || disk.type != r->type) {
        vmfs_unlock_metadata(fs, &mdh);
        return -5;
    }
    // The lock raised the sequence by one from what this host last saw
    // unless another host changed the inode in between.
    bool changed = mdh.obj_seq != r->mdh.obj_seq + 1;
    take_disk_fields(r, &disk);
    r->mdh = mdh;
    r->lock_depth = 1;
    if (changed) r->content_gen++;
    return 0;
}

int vmfs_unlock_inode(vmfs_inode_record *r) {
    if (r->lock_depth == 0) return -1;
    if (r->lock_depth > 1) {
        r->lock_depth--;
        return 0;
    }
    int res = vmfs_flush_inode(r);
    r->lock_depth = 0;
    if (vmfs_unlock_metadata(r->fs, &r->mdh) != 0 && res == 0) res = -5;
    return res;
}

// --- pointer blocks ----------------------------------------------------------

static int load_pointers(vmfs_filesystem *fs, uint32_t pb_id, uint32_t *ptrs, uint32_t n) {
    vmfs_block_info info;
    if (vmfs_decode_block_id(pb_id, &info) != 0 || info.type != vmfs_blk_type_pb) return -5;
    uint8_t *raw = static_cast<uint8_t *>(vmfs_alloc_aligned_buffer(size_t(n) * 4));
    if (!raw) return -12;
    int r = vmfs_read_bitmap_item(fs->pbc, info.entry, info.item, raw) ? 0 : -5;
    for (uint32_t i = 0; r == 0 && i < n; i++) ptrs[i] = vmfs_le32(raw + 4 * i);
    vmfs_free_aligned_buffer(raw);
    return r;
}

static int store_pointers(vmfs_filesystem *fs, uint32_t pb_id, const uint32_t *ptrs, uint32_t n) {
    vmfs_block_info info;
    if (vmfs_decode_block_id(pb_id, &info) != 0 || info.type != vmfs_blk_type_pb) return -5;
    uint8_t *raw = static_cast<uint8_t *>(vmfs_alloc_aligned_buffer(size_t(n) * 4));
    if (!raw) return -12;
    for (uint32_t i = 0; i < n; i++) vmfs_put_le32(raw + 4 * i, ptrs[i]);
    int r = vmfs_write_bitmap_item(fs->pbc, info.entry, info.item, raw) ? 0 : -5;
    vmfs_free_aligned_buffer(raw);
    return r;
}

// --- what an inode may name -----------------------------------------------------

// The type of the blocks a form's content names directly; 0 for forms
// whose content is no block list.
static uint32_t content_type(uint32_t zla) {
    if (zla == vmfs_zla_fb || zla == vmfs_zla_fb_thin) return vmfs_blk_type_fb;
    if (zla == vmfs_zla_sb || zla == vmfs_zla_sb_thin) return vmfs_blk_type_sb;
    if (is_pointer_form(zla)) return vmfs_blk_type_pb;
    return 0;
}

// The largest size the inode's present form can address; a larger size
// (and any size with no block size) is damage.
static bool size_fits_form(const vmfs_inode_record *r) {
    if (r->zla == vmfs_zla_inline) return r->size <= vmfs_inode_content_bytes;
    if (r->blk_size == 0) return r->size == 0;
    uint64_t units = vmfs_inode_blocks;
    if (is_pointer_form(r->zla)) {
        uint64_t n = pointers_per_block(r->fs);
        units *= is_two_level(r) ? n * n : n;
    }
    return r->size / r->blk_size <= units;
}

// Checks a pointer block and its pointers from `first` on. With `locks`,
// the entries of what a truncation releases are added: those pointers,
// and the pointer block itself when it is released too (`whole`).
static int check_pointers(vmfs_filesystem *fs, uint32_t pb, uint32_t first, uint32_t type, uint32_t *ptrs,
                          uint32_t n, vmfs_lock_set *locks = nullptr, bool whole = false) {
    int res = vmfs_check_owned_block(fs, pb, vmfs_blk_type_pb);
    if (res == 0 && locks && whole) res = vmfs_lock_set_add(fs, locks, pb);
    if (res == 0) res = load_pointers(fs, pb, ptrs, n);
    for (uint32_t i = first; res == 0 && i < n; i++) {
        if (!ptrs[i]) continue;
        res = vmfs_check_owned_block(fs, ptrs[i], type);
        if (res == 0 && locks) res = vmfs_lock_set_add(fs, locks, ptrs[i]);
    }
    return res;
}

// Every block id from content index `first` on (pointer forms: from block
// index `first` on) is of the type its place allows; with `locks`, the
// entries of the blocks a truncation there releases are added.
static int check_content(const vmfs_inode_record *r, uint64_t first, vmfs_lock_set *locks = nullptr) {
    vmfs_filesystem *fs = r->fs;
    uint32_t type = content_type(r->zla);
    if (!is_pointer_form(r->zla)) {
        for (uint64_t i = first; i < vmfs_inode_blocks; i++) {
            if (!r->blocks[i]) continue;
            if (vmfs_check_owned_block(fs, r->blocks[i], type) != 0) return -5;
            if (locks && vmfs_lock_set_add(fs, locks, r->blocks[i]) != 0) return locks->error;
        }
        return 0;
    }
    uint32_t n = pointers_per_block(fs);
    if (n == 0) return -5;
    uint32_t *ptrs = static_cast<uint32_t *>(calloc(n, 4));
    uint32_t *low = static_cast<uint32_t *>(calloc(n, 4));
    int res = ptrs && low ? 0 : -12;
    bool two = is_two_level(r);
    uint64_t per_top = two ? uint64_t(n) * n : n;
    for (uint64_t t = first / per_top; res == 0 && t < vmfs_inode_blocks; t++) {
        if (r->blocks[t] == 0) continue;
        if (!two) {
            uint32_t lo = t == first / n ? uint32_t(first % n) : 0;
            res = check_pointers(fs, r->blocks[t], lo, vmfs_blk_type_fb, ptrs, n, locks, lo == 0);
            continue;
        }
        // Two levels are only ever released whole.
        res = check_pointers(fs, r->blocks[t], 0, vmfs_blk_type_pb, ptrs, n, locks, true);
        for (uint32_t m = 0; res == 0 && m < n; m++)
            if (ptrs[m]) res = check_pointers(fs, ptrs[m], 0, vmfs_blk_type_fb, low, n, locks, true);
    }
    free(ptrs);
    free(low);
    return res;
}

int vmfs_check_truncate(const vmfs_inode_record *r, uint64_t new_size, vmfs_lock_set *locks) {
    if (r->type == vmfs_type_rdm || r->zla == vmfs_zla_inline) return 0;
    if (content_type(r->zla) == 0 || !size_fits_form(r)) return -5;
    if (is_two_level(r) && new_size != 0) return -27;
    uint64_t first = new_size / r->blk_size + (new_size % r->blk_size ? 1 : 0);
    return check_content(r, first, locks);
}

// --- allocation of zeroed blocks -----------------------------------------------

static int write_zero_item(vmfs_filesystem *fs, vmfs_bitmap *b, uint32_t id) {
    vmfs_block_info info;
    vmfs_decode_block_id(id, &info);
    uint8_t *zeros = static_cast<uint8_t *>(vmfs_alloc_aligned_buffer(b->bmh.item_size));
    if (!zeros) return -12;
    memset(zeros, 0, b->bmh.item_size);
    int r = vmfs_write_bitmap_item(b, info.entry, info.item, zeros) ? 0 : -5;
    vmfs_free_aligned_buffer(zeros);
    return r;
}

// A new block of `type` that reads as zeros, unless `whole`: the caller then
// writes all of it at once.
static int allocate_zeroed(vmfs_filesystem *fs, uint32_t type, bool whole, uint32_t *id) {
    int r = vmfs_allocate_block(fs, type, id);
    if (r != 0 || whole) return r;
    if (type == vmfs_blk_type_fb)
        r = vmfs_zero_file_block(fs, *id);
    else
        r = write_zero_item(fs, vmfs_bitmap_of_type(fs, type), *id);
    if (r != 0) {
        vmfs_release_block(fs, *id);
        return r;
    }
    return 0;
}

// A block still marked to be zeroed becomes an ordinary one: zeroed unless
// the write covers it whole.
static int clear_tbz(vmfs_inode_record *r, uint32_t *id, bool whole) {
    if (!whole && vmfs_zero_file_block(r->fs, *id) != 0) return -5;
    *id &= ~vmfs_blk_flag_tbz;
    if (r->tbz > 0) r->tbz--;
    r->update_flags |= vmfs_update_blocks;
    return 0;
}

// --- moving to the next addressing form ------------------------------------------

// Sub-blocks to file blocks: every sub-block's bytes (up to the file's size)
// go to the same place in new zeroed file blocks. The sub-blocks stay the
// file's until the change is finished. Nothing changes when a step fails.
static int sub_blocks_to_file_blocks(vmfs_inode_record *r) {
    vmfs_filesystem *fs = r->fs;
    uint64_t sb = r->blk_size, bs = fs->block_size;
    if (sb == 0 || sb > bs || bs % sb != 0) return -5;
    if (check_content(r, 0) != 0) return -5;
    uint64_t per = bs / sb;
    uint32_t ids[vmfs_inode_blocks] = {};
    uint32_t made = 0;
    uint8_t *tmp = static_cast<uint8_t *>(vmfs_alloc_aligned_buffer(size_t(sb)));
    if (!tmp) return -12;
    int res = 0;
    for (uint64_t k = 0; k < vmfs_inode_blocks && res == 0; k++) {
        uint64_t start = k * sb;
        if (r->blocks[k] == 0 || start >= r->size) continue;
        uint64_t j = k / per;
        if (ids[j] == 0) {
            res = allocate_zeroed(fs, vmfs_blk_type_fb, false, &ids[j]);
            if (res != 0) break;
            made++;
        }
        uint64_t len = r->size - start < sb ? r->size - start : sb;
        if (vmfs_read_sub_block(fs, r->blocks[k], 0, tmp, size_t(len)) != ssize_t(len) ||
            vmfs_write_file_block(fs, ids[j], start, tmp, size_t(len)) != ssize_t(len))
            res = -5;
    }
    vmfs_free_aligned_buffer(tmp);
    if (res != 0) {
        for (uint32_t j = 0; j < vmfs_inode_blocks; j++)
            if (ids[j]) vmfs_release_block(fs, ids[j]);
        return res;
    }
    memcpy(r->blocks, ids, sizeof ids);
    r->zla = vmfs_zla_fb;
    r->blk_size = bs;
    r->blk_count = made;
    r->update_flags |= vmfs_update_blocks;
    return 0;
}

static int file_blocks_to_pointer_block(vmfs_inode_record *r) {
    vmfs_filesystem *fs = r->fs;
    uint32_t item_size = fs->pbc ? fs->pbc->bmh.item_size : 0;
    if (item_size < vmfs_inode_blocks * 4 || item_size > vmfs_max_item_size) {
        fprintf(stderr, "vmfs_inode_aggregate_pb: pb_len=0x%8.8x\n", item_size);
        return -5;
    }
    // the direct ids go into the pointer block as they are
    if (check_content(r, 0) != 0) return -5;
    uint32_t n = item_size / 4;
    uint32_t *ptrs = static_cast<uint32_t *>(calloc(n, 4));
    if (!ptrs) return -12;
    uint32_t pb = 0;
    int res = vmfs_allocate_block(fs, vmfs_blk_type_pb, &pb);
    if (res == 0) {
        memcpy(ptrs, r->blocks, sizeof r->blocks);
        res = store_pointers(fs, pb, ptrs, n);
        if (res != 0) vmfs_release_block(fs, pb);
    }
    free(ptrs);
    if (res != 0) return res;
    memset(r->blocks, 0, sizeof r->blocks);
    r->zla = vmfs_zla_pb;
    r->blocks[0] = pb;
    r->update_flags |= vmfs_update_blocks;
    return 0;
}

// The fields a form change touches: kept in the change, or put back.
template <typename From, typename To>
static void copy_form(const From *from, To *to) {
    to->zla = from->zla;
    to->blk_size = from->blk_size;
    to->blk_count = from->blk_count;
    to->tbz = from->tbz;
    to->update_flags = from->update_flags;
    memcpy(to->blocks, from->blocks, sizeof to->blocks);
}

// The sub-blocks a move to file blocks gives back: their entries are locked
// before any data moves, so that the move never has to stop half-way.
static int lock_sub_blocks(vmfs_inode_record *r, vmfs_lock_set *locks) {
    for (uint32_t k = 0; k < vmfs_inode_blocks; k++)
        if (r->blocks[k] && vmfs_lock_set_add(r->fs, locks, r->blocks[k]) != 0) return -5;
    return vmfs_lock_set_take(r->fs, locks);
}

int vmfs_begin_form_change(vmfs_inode_record *r, uint64_t new_size, vmfs_form_change *fc) {
    fc->changed = false;
    fc->locks = vmfs_lock_set{};
    copy_form(r, fc);
    if (r->zla == vmfs_zla_sb && new_size >= r->blk_size) {
        if (r->type == vmfs_type_dir) return -27;
        int res = lock_sub_blocks(r, &fc->locks);
        if (res == 0) res = sub_blocks_to_file_blocks(r);
        if (res != 0) {
            vmfs_lock_set_drop(r->fs, &fc->locks);
            return res;
        }
        fc->changed = true;
    }
    if (r->zla == vmfs_zla_fb && new_size >= r->blk_size * vmfs_inode_blocks) {
        int res = file_blocks_to_pointer_block(r);
        if (res != 0) {
            vmfs_undo_form_change(r, fc);
            return res;
        }
        fc->changed = true;
    }
    return 0;
}

// The data has moved. On the disk the file leaves its sub-blocks only when
// its new image is written (no block-list change still pending): until
// then they stay allocated as its own. A sub-block that cannot be released
// (I/O) stays allocated (lost space), which is reported, but the file
// keeps its new form.
int vmfs_finish_form_change(vmfs_inode_record *r, vmfs_form_change *fc) {
    int res = 0;
    if (fc->changed && fc->zla == vmfs_zla_sb && !(r->update_flags & vmfs_update_blocks)) {
        for (uint32_t k = 0; k < vmfs_inode_blocks; k++)
            if (fc->blocks[k] && vmfs_release_block(r->fs, fc->blocks[k]) != 0) res = -5;
    }
    if (vmfs_lock_set_drop(r->fs, &fc->locks) != 0) res = -5;
    return res;
}

// A file block is the same block whether or not it is still to be zeroed.
static bool held_before(const vmfs_form_change *fc, uint32_t id) {
    uint32_t mask = vmfs_block_type(id) == vmfs_blk_type_fb ? ~vmfs_blk_flag_tbz : ~0u;
    for (uint32_t k = 0; k < vmfs_inode_blocks; k++)
        if (fc->blocks[k] && (fc->blocks[k] & mask) == (id & mask)) return true;
    return false;
}

// The old form held no pointer blocks: every pointer block, and every block
// of the new form that the old one did not hold, was taken since.
void vmfs_undo_form_change(vmfs_inode_record *r, vmfs_form_change *fc) {
    if (!fc->changed) {
        vmfs_lock_set_drop(r->fs, &fc->locks);
        return;
    }
    vmfs_filesystem *fs = r->fs;
    uint32_t n = pointers_per_block(fs);
    uint32_t *ptrs = is_pointer_form(r->zla) && n ? static_cast<uint32_t *>(calloc(n, 4)) : nullptr;
    for (uint32_t t = 0; t < vmfs_inode_blocks; t++) {
        uint32_t id = r->blocks[t];
        if (id == 0) continue;
        if (ptrs && load_pointers(fs, id, ptrs, n) == 0) {
            for (uint32_t i = 0; i < n; i++)
                if (ptrs[i] && !held_before(fc, ptrs[i])) vmfs_release_block(fs, ptrs[i]);
        }
        if (!held_before(fc, id)) vmfs_release_block(fs, id);
    }
    free(ptrs);
    copy_form(fc, r);
    vmfs_lock_set_drop(fs, &fc->locks);
}

int vmfs_inode_aggregate_pb(vmfs_inode_record *r, uint64_t new_size) {
    vmfs_form_change fc;
    int res = vmfs_begin_form_change(r, new_size, &fc);
    if (res != 0) return res;
    res = fc.changed ? vmfs_flush_inode(r) : 0;
    int finished = vmfs_finish_form_change(r, &fc);
    return res != 0 ? res : finished;
}

// --- mapping for a write ------------------------------------------------------------

static int map_through_pointer_block(vmfs_inode_record *r, uint64_t pos, bool whole, uint32_t *id) {
    vmfs_filesystem *fs = r->fs;
    uint32_t n = pointers_per_block(fs);
    if (n == 0) return -5;
    uint64_t k = pos / r->blk_size;
    uint64_t t = k / n;
    if (t >= vmfs_inode_blocks) return -22;
    uint32_t *ptrs = static_cast<uint32_t *>(calloc(n, 4));
    if (!ptrs) return -12;
    uint32_t pb = r->blocks[t], new_fb = 0;
    bool new_pb = pb == 0;
    int res = new_pb ? vmfs_allocate_block(fs, vmfs_blk_type_pb, &pb) : check_pointers(fs, pb, n, 0, ptrs, n);
    uint32_t &slot = ptrs[k % n];
    // a pointer that names anything but a file block of this volume is damage
    if (res == 0 && slot != 0) res = vmfs_check_owned_block(fs, slot, vmfs_blk_type_fb);
    bool changed = false;
    if (res == 0) {
        if (slot == 0) {
            res = allocate_zeroed(fs, vmfs_blk_type_fb, whole, &new_fb);
            if (res == 0) {
                slot = new_fb;
                r->blk_count++;
                changed = true;
            }
        } else if (slot & vmfs_blk_flag_tbz) {
            res = clear_tbz(r, &slot, whole);
            changed = res == 0;
        }
    }
    if (res == 0 && (changed || new_pb)) {
        res = store_pointers(fs, pb, ptrs, n);
        if (res != 0 && new_fb) {
            vmfs_release_block(fs, new_fb);
            r->blk_count--;
        }
    }
    if (res != 0 && new_pb && pb) vmfs_release_block(fs, pb);
    if (res == 0) {
        if (new_pb) r->blocks[t] = pb;
        if (changed || new_pb) r->update_flags |= vmfs_update_blocks;
        *id = slot;
    }
    free(ptrs);
    return res;
}

static int map_direct(vmfs_inode_record *r, uint64_t pos, bool whole, uint32_t *id) {
    uint64_t k = pos / r->blk_size;
    if (k >= vmfs_inode_blocks) return -22;
    uint32_t &slot = r->blocks[k];
    if (slot != 0) {
        if (vmfs_check_owned_block(r->fs, slot, content_type(r->zla)) != 0) return -5;
        if (vmfs_block_type(slot) == vmfs_blk_type_fb && (slot & vmfs_blk_flag_tbz)) {
            int res = clear_tbz(r, &slot, whole);
            if (res != 0) return res;
        }
        *id = slot;
        return 0;
    }
    uint32_t type;
    if (r->zla == vmfs_zla_fb)
        type = vmfs_blk_type_fb;
    else if (r->zla == vmfs_zla_sb)
        type = vmfs_blk_type_sb;
    else
        return -22;
    int res = allocate_zeroed(r->fs, type, whole, &slot);
    if (res != 0) {
        slot = 0;
        return res;
    }
    r->blk_count++;
    r->update_flags |= vmfs_update_blocks;
    *id = slot;
    return 0;
}

// Inline data, raw-device objects, thin pointer-block files and two-level
// files hold no block list this can extend: their content would be taken for
// block ids (and blocks named by file data written over).
int vmfs_map_file_range_for_write(vmfs_inode_record *r, uint64_t pos, uint64_t len, uint32_t *id) {
    if (vmfs_fs_readonly(r->fs)) return -30;
    if (r->type == vmfs_type_rdm || r->zla == vmfs_zla_inline || r->zla == vmfs_zla_pb_thin) return -22;
    if (is_two_level(r)) return -27;
    if (r->blk_size == 0) return -5;
    if (pos >= vmfs_inode_capacity(r)) return -27;
    int res = vmfs_inode_aggregate_pb(r, pos);
    if (res != 0) return res;
    uint64_t unit = r->blk_size;
    // Blocks are written at the places the filesystem's own sizes give: an
    // inode that claims other units would have its data land elsewhere.
    bool sub_form = r->zla == vmfs_zla_sb || r->zla == vmfs_zla_sb_thin;
    if (unit != (sub_form ? uint64_t(r->fs->sbc->bmh.item_size) : r->fs->block_size)) return -5;
    bool whole = pos % unit == 0 && len >= unit;
    if (r->zla == vmfs_zla_pb) return map_through_pointer_block(r, pos, whole, id);
    if (is_direct_form(r->zla)) return map_direct(r, pos, whole, id);
    return -22;
}

int vmfs_map_file_offset_for_write(vmfs_inode_record *r, uint64_t pos, uint32_t *id) {
    return vmfs_map_file_range_for_write(r, pos, 0, id);
}

// --- truncation ------------------------------------------------------------------------

int vmfs_zero_inode_tail(vmfs_inode_record *r, uint64_t from, uint64_t to) {
    if (to <= from) return 0;
    if (r->zla == vmfs_zla_inline) {
        if (from < vmfs_inode_content_bytes)
            memset(r->data + from, 0, size_t((to < vmfs_inode_content_bytes ? to : vmfs_inode_content_bytes) - from));
        return 0;
    }
    uint64_t unit = r->blk_size;
    if (unit == 0) return -5;
    uint64_t off = from % unit;
    if (off == 0) return 0;  // nothing of the block past `from` is held
    uint64_t end = from - off + unit < to ? from - off + unit : to;
    uint32_t id = 0;
    int res = vmfs_map_file_offset(r, from, &id);
    if (res != 0) return res;
    uint32_t type = vmfs_block_type(id);
    if (type == vmfs_blk_type_none || (type == vmfs_blk_type_fb && (id & vmfs_blk_flag_tbz))) return 0;
    uint32_t data_type = content_type(r->zla) == vmfs_blk_type_sb ? vmfs_blk_type_sb : vmfs_blk_type_fb;
    if (vmfs_check_owned_block(r->fs, id, data_type) != 0) return -5;
    constexpr uint64_t piece_max = 0x100000;
    uint64_t piece = end - from < piece_max ? end - from : piece_max;
    uint8_t *zeros = static_cast<uint8_t *>(calloc(1, size_t(piece)));
    if (!zeros) return -12;
    for (uint64_t pos = from; pos < end && res == 0;) {
        uint64_t n = end - pos < piece ? end - pos : piece;
        ssize_t put = type == vmfs_blk_type_fb   ? vmfs_write_file_block(r->fs, id, pos, zeros, size_t(n))
                      : type == vmfs_blk_type_sb ? vmfs_write_sub_block(r->fs, id, pos, zeros, size_t(n))
                                                 : -5;
        if (put <= 0) res = -5;
        pos += put > 0 ? uint64_t(put) : 0;
    }
    free(zeros);
    return res;
}

// Every block from index `first` on is released, not only those below the
// old size: a write that failed part-way may have left one past it.
static int release_direct(vmfs_inode_record *r, uint64_t first) {
    for (uint64_t i = first; i < vmfs_inode_blocks; i++) {
        if (r->blocks[i] == 0) continue;
        if (vmfs_release_block(r->fs, r->blocks[i]) != 0) return -5;
        r->blocks[i] = 0;
        if (r->blk_count > 0) r->blk_count--;
    }
    return 0;
}

static int release_pointed(vmfs_inode_record *r, uint64_t first) {
    uint32_t n = pointers_per_block(r->fs);
    if (n == 0) return -5;
    uint64_t t0 = first / n;
    for (uint64_t t = t0; t < vmfs_inode_blocks; t++) {
        if (r->blocks[t] == 0) continue;
        uint32_t lo = t == t0 ? uint32_t(first % n) : 0;
        uint64_t freed = 0;
        int res = vmfs_free_pointer_range(r->fs, r->blocks[t], lo, n, &freed);
        r->blk_count = r->blk_count > freed ? r->blk_count - freed : 0;
        if (res != 0) return res;
        if (lo == 0) r->blocks[t] = 0;
    }
    return 0;
}

// Deleting a two-level file: every second-level block with its pointers,
// then each top-level block.
static int release_two_levels(vmfs_inode_record *r) {
    vmfs_filesystem *fs = r->fs;
    uint32_t n = pointers_per_block(fs);
    if (n == 0) return -5;
    uint32_t *ptrs = static_cast<uint32_t *>(calloc(n, 4));
    if (!ptrs) return -12;
    int res = 0;
    for (uint32_t t = 0; t < vmfs_inode_blocks && res == 0; t++) {
        uint32_t pb1 = r->blocks[t];
        if (pb1 == 0) continue;
        res = load_pointers(fs, pb1, ptrs, n);
        bool cleared = false;
        for (uint32_t m = 0; m < n && res == 0; m++) {
            if (ptrs[m] == 0) continue;
            uint64_t freed = 0;
            res = vmfs_free_pointer_range(fs, ptrs[m], 0, n, &freed);
            r->blk_count = r->blk_count > freed ? r->blk_count - freed : 0;
            if (res == 0) {
                ptrs[m] = 0;
                cleared = true;
            }
        }
        if (res == 0 && vmfs_release_block(fs, pb1) == 0) {
            r->blocks[t] = 0;
        } else if (cleared) {
            store_pointers(fs, pb1, ptrs, n);
            if (res == 0) res = -5;
        }
    }
    free(ptrs);
    return res;
}

static int shrink(vmfs_inode_record *r, uint64_t new_size) {
    if (r->zla == vmfs_zla_inline) {
        memset(r->data + new_size, 0, size_t(r->size - new_size));
        return 0;
    }
    if (is_two_level(r)) return new_size == 0 ? release_two_levels(r) : -27;
    if (r->blk_size == 0) return -5;
    uint64_t first = new_size / r->blk_size + (new_size % r->blk_size ? 1 : 0);
    if (is_direct_form(r->zla)) return release_direct(r, first);
    if (is_pointer_form(r->zla)) return release_pointed(r, first);
    return -5;
}

static bool holds_blocks(const vmfs_inode_record *r) {
    if (r->type == vmfs_type_rdm || content_type(r->zla) == 0) return false;
    for (uint32_t i = 0; i < vmfs_inode_blocks; i++)
        if (r->blocks[i]) return true;
    return false;
}

static int grow(vmfs_inode_record *r, uint64_t new_size) {
    if (is_two_level(r) || new_size > vmfs_inode_capacity(r)) return -27;
    if (r->zla == vmfs_zla_pb_thin) return -22;
    vmfs_form_change fc;
    int res = vmfs_begin_form_change(r, new_size, &fc);
    if (res == 0) res = vmfs_zero_inode_tail(r, r->size, new_size);
    if (res != 0) {
        vmfs_undo_form_change(r, &fc);
        return res;
    }
    r->size = new_size;
    r->update_flags |= vmfs_update_fields;
    res = vmfs_flush_inode(r);
    int finished = vmfs_finish_form_change(r, &fc);
    return res != 0 ? res : finished;
}

// With the inode locked: every entry the release will rewrite is locked
// too before the first block goes, and the inode is written before those
// locks are given back, so that no other host takes a released block while
// the inode on the disk still names it.
static int shrink_locked(vmfs_inode_record *r, uint64_t new_size) {
    vmfs_lock_set locks{};
    int res = vmfs_check_truncate(r, new_size, &locks);
    if (res == 0) res = vmfs_lock_set_take(r->fs, &locks);
    if (res == 0) {
        r->content_gen++;
        res = shrink(r, new_size);
        r->update_flags |= vmfs_update_blocks;
        if (res == 0) r->size = new_size;
        int flushed = vmfs_flush_inode(r);
        if (res == 0) res = flushed;
    }
    int dropped = vmfs_lock_set_drop(r->fs, &locks);
    return res != 0 ? res : dropped;
}

// Truncating to 0 releases every block the inode names, also when its size
// is 0 already: a write that failed may have left one past the end.
// Everything to be released is checked and locked first (-16 when another
// live host holds one of the locks, nothing changed); a release that fails
// on the way (I/O) keeps the old size, what went before it reading as
// holes.
int vmfs_truncate_inode(vmfs_inode_record *r, uint64_t new_size) {
    if (vmfs_fs_readonly(r->fs)) return -30;
    if (r->type == vmfs_type_rdm) return -22;
    int res = vmfs_lock_inode(r);
    if (res != 0) return res;
    if (new_size == r->size && !(new_size == 0 && holds_blocks(r))) {
        res = 0;
    } else if (r->zla != vmfs_zla_inline && !is_direct_form(r->zla) && !is_pointer_form(r->zla)) {
        res = -5;
    } else if (new_size > r->size) {
        r->content_gen++;
        res = grow(r, new_size);
    } else {
        res = shrink_locked(r, new_size);
    }
    int unlocked = vmfs_unlock_inode(r);
    return res != 0 ? res : unlocked;
}

// --- creation and modes -------------------------------------------------------------------

int vmfs_create_inode(vmfs_filesystem *fs, uint32_t type, uint32_t mode, vmfs_inode_record **out) {
    if (vmfs_fs_readonly(fs)) return -30;
    if (!fs->sbc || fs->sbc->bmh.item_size == 0 || fs->sbc->bmh.item_size > vmfs_max_item_size) return -5;
    vmfs_inode_record *r = static_cast<vmfs_inode_record *>(calloc(1, sizeof(vmfs_inode_record)));
    if (!r) return -12;
    uint32_t now = uint32_t(time(nullptr));
    r->mdh.magic = vmfs_inode_magic;
    r->type = type;
    r->zla = vmfs_zla_sb;
    r->blk_size = fs->sbc->bmh.item_size;
    r->mode = mode & 07777;
    r->cmode = full_mode(type, r->mode);
    r->mtime = r->ctime = r->atime = now;
    r->id2 = ++fs->inode_gen;
    r->fs = fs;
    uint32_t id = 0;
    int res = vmfs_allocate_block(fs, vmfs_blk_type_fd, &id);
    if (res != 0) {
        free(r);
        return res;
    }
    r->id = id;
    uint64_t lv = 0;
    if (inode_lv_pos(fs, id, &lv) != 0) res = -28;
    // The descriptor was free until this host took it under its entry's
    // lock, so nobody else holds its inode: the first image is written
    // without the inode's lock, which a free inode's stale header may not
    // even name correctly.
    uint8_t *buf = res == 0 ? static_cast<uint8_t *>(vmfs_alloc_aligned_buffer(vmfs_inode_bytes)) : nullptr;
    if (res == 0 && !buf) res = -12;
    if (res == 0) {
        r->mdh.pos = lv;
        build_inode(r, buf);
        if (fs->dev->write(fs->dev, lv, buf, vmfs_inode_bytes) != ssize_t(vmfs_inode_bytes)) res = -5;
    }
    vmfs_free_aligned_buffer(buf);
    if (res != 0) {
        vmfs_release_block(fs, id);
        free(r);
        return res;
    }
    r->ref_count = 1;
    vmfs_cache_inode(r);
    *out = r;
    return 0;
}

int vmfs_chmod_inode(vmfs_inode_record *r, uint32_t mode) {
    if (vmfs_fs_readonly(r->fs)) return -30;
    r->mode = mode & 07777;
    r->cmode = full_mode(r->type, r->mode);
    r->update_flags |= vmfs_update_fields;
    return 0;
}
