// The radix tree of a version-2 quota file: 1024-byte blocks, four levels
// of 256 block references (level d indexed by byte 3 - d of the id), data
// blocks of 14 entries with a 16-byte header that links the blocks holding
// free entries; freed blocks form a list of their own. Block 1, the root,
// is never freed. References read from the file are checked against the
// file's block count before a scan follows them.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "f2fs_endian.h"
#include "quotaio.h"

// Looks up, inserts, updates, deletes and scans usage entries by walking from block 1 through four
// levels of references to a data block. Writing a record that has no offset first reserves a slot,
// which sets `dqb_off`, and then fills it; deleting clears the slot and gives back blocks that
// become empty on the way up. These changes share the block count and the two list heads in the
// handle's info. They are only marked dirty here, so a handle that changed them must be closed for
// the file to match.
static const char *const file_name = "f2fs/quotaio_tree.c";

// Data block header: next and previous block in its list, used entries.
constexpr uint32_t DH_NEXT = 0, DH_PREV = 4, DH_ENTRIES = 8;

static uint32_t dh_next(const uint8_t *b) { return get_le32(b + DH_NEXT); }
static uint32_t dh_prev(const uint8_t *b) { return get_le32(b + DH_PREV); }
static uint16_t dh_entries(const uint8_t *b) { return get_le16(b + DH_ENTRIES); }
static void set_dh(uint8_t *b, uint32_t next, uint32_t prev, uint16_t entries) {
    put_le32(b + DH_NEXT, next);
    put_le32(b + DH_PREV, prev);
    put_le16(b + DH_ENTRIES, entries);
}
static uint32_t ref_at(const uint8_t *b, uint32_t i) { return get_le32(b + 4 * i); }
static void set_ref(uint8_t *b, uint32_t i, uint32_t v) { put_le32(b + 4 * i, v); }

static qtree_mem_dqinfo *tree_info(quota_handle *h) { return &h->qh_info.dqi_qtree; }
static void mark_info_dirty(quota_handle *h) { h->qh_io_flags |= QIO_INFO_DIRTY; }

// The top byte is used first: id 1000 (0x3E8) takes index 0 at depths 0 and 1, 3 at depth 2 and
// 232 at depth 3.
static uint32_t get_index(uint32_t id, uint32_t depth) { return (id >> ((QT_TREEDEPTH - depth - 1) * 8)) & 0xFF; }

// The buffer starts zeroed, which new blocks rely on; the caller frees it.
static uint8_t *getdqbuf() {
    auto *buf = static_cast<uint8_t *>(calloc(1, QT_BLKSIZE));
    if (!buf) quota_log_err(file_name, __LINE__, "getdqbuf", "Failed to allocate dqbuf");
    return buf;
}

static void read_blk(quota_handle *h, uint32_t blk, uint8_t *buf) {
    // The number is widened before the shift: block 4194304 starts at byte 4294967296, which 32
    // bits cannot hold.
    uint32_t got = h->read(&h->qh_qf, uint64_t(blk) << QT_BLKSIZE_BITS, buf, QT_BLKSIZE);
    // Past the file's end the file reads as zeros.
    if (got < QT_BLKSIZE) memset(buf + got, 0, QT_BLKSIZE - got);
}

static int write_blk(quota_handle *h, uint32_t blk, const uint8_t *buf) {
    int err = h->write(&h->qh_qf, uint64_t(blk) << QT_BLKSIZE_BITS, buf, QT_BLKSIZE);
    if (err < 0 && err != -ENOSPC)
        quota_log_err(file_name, __LINE__, "write_blk", "Cannot write block (%u): %s", blk, strerror(-err));
    // The callback returns the byte count on success, so a full block becomes 0 here. A short
    // write and every error alike become -ENOSPC.
    if (err != int(QT_BLKSIZE)) return -ENOSPC;
    return 0;
}

// A slot is free when all its bytes are zero; no separate flag exists. A used entry must therefore
// hold at least one nonzero byte on disk, or scans skip it and the next insertion may take its
// slot.
int qtree_entry_unused(const qtree_mem_dqinfo *info, const void *disk) {
    const auto *p = static_cast<const uint8_t *>(disk);
    for (uint32_t i = 0; i < info->dqi_entry_size; i++)
        if (p[i]) return 0;
    return 1;
}

// A block from the free list or appended at the file's end.
static int get_free_dqblk(quota_handle *h) {
    qtree_mem_dqinfo *info = tree_info(h);
    uint8_t *buf = getdqbuf();
    if (!buf) return -ENOMEM;
    int blk;
    if (info->dqi_free_blk) {
        // A recycled block keeps its old bytes on disk. Callers must start from a zeroed buffer
        // and write it out, not read the block back.
        blk = int(info->dqi_free_blk);
        read_blk(h, uint32_t(blk), buf);
        info->dqi_free_blk = dh_next(buf);
    } else {
        // Writing zeros at the block count extends the file by one block; the count rises only
        // once that write succeeded.
        if (write_blk(h, info->dqi_blocks, buf) < 0) {
            free(buf);
            quota_log_err(file_name, __LINE__, "get_free_dqblk", "Cannot allocate new quota block (out of disk space).");
            return -ENOSPC;
        }
        blk = int(info->dqi_blocks++);
    }
    mark_info_dirty(h);
    free(buf);
    return blk;
}

static void put_free_dqblk(quota_handle *h, uint8_t *buf, uint32_t blk) {
    qtree_mem_dqinfo *info = tree_info(h);
    // Only the header's next link matters on this list: the block points to the old head and
    // becomes the new one. `buf` is overwritten, so the caller must be done with its contents.
    set_dh(buf, info->dqi_free_blk, 0, 0);
    info->dqi_free_blk = blk;
    mark_info_dirty(h);
    write_blk(h, blk, buf);
}

// Takes a data block out of the free-entry list.
static void remove_free_dqentry(quota_handle *h, uint8_t *buf, uint32_t blk) {
    uint8_t *tmp = getdqbuf();
    if (!tmp) return;
    uint32_t nextblk = dh_next(buf), prevblk = dh_prev(buf);
    // Each neighbour is read, relinked and written back on its own, so one scratch buffer serves
    // both. No previous block means this one was the head, and the info must then name its
    // successor.
    if (nextblk) {
        read_blk(h, nextblk, tmp);
        put_le32(tmp + DH_PREV, prevblk);
        write_blk(h, nextblk, tmp);
    }
    if (prevblk) {
        read_blk(h, prevblk, tmp);
        put_le32(tmp + DH_NEXT, nextblk);
        write_blk(h, prevblk, tmp);
    } else {
        tree_info(h)->dqi_free_entry = nextblk;
        mark_info_dirty(h);
    }
    free(tmp);
    // The links are cleared in the caller's buffer too, so a later write of that buffer does not
    // bring the old ones back.
    put_le32(buf + DH_NEXT, 0);
    put_le32(buf + DH_PREV, 0);
    write_blk(h, blk, buf);
}

// Puts a data block at the head of the free-entry list.
static void insert_free_dqentry(quota_handle *h, uint8_t *buf, uint32_t blk) {
    qtree_mem_dqinfo *info = tree_info(h);
    uint8_t *tmp = getdqbuf();
    if (!tmp) return;
    // The block is stored with its link to the old head before the old head points back to it; the
    // head in the info moves last.
    put_le32(buf + DH_NEXT, info->dqi_free_entry);
    put_le32(buf + DH_PREV, 0);
    write_blk(h, blk, buf);
    if (info->dqi_free_entry) {
        read_blk(h, info->dqi_free_entry, tmp);
        put_le32(tmp + DH_PREV, blk);
        write_blk(h, info->dqi_free_entry, tmp);
    }
    free(tmp);
    info->dqi_free_entry = blk;
    mark_info_dirty(h);
}

// Places the entry in a data block with room; the block's number, or 0
// with *err set.
static uint32_t find_free_dqentry(quota_handle *h, dquot *dq, int *err) {
    qtree_mem_dqinfo *info = tree_info(h);
    uint8_t *buf = getdqbuf();
    if (!buf) {
        *err = -ENOMEM;
        return 0;
    }
    uint32_t blk;
    if (info->dqi_free_entry) {
        blk = info->dqi_free_entry;
        read_blk(h, blk, buf);
    } else {
        int got = get_free_dqblk(h);
        if (got < 0) {
            free(buf);
            *err = got;
            return 0;
        }
        blk = uint32_t(got);
        memset(buf, 0, QT_BLKSIZE);
        // The free-entry list was empty, so the new block with its zero links is already a
        // complete list of one.
        info->dqi_free_entry = blk;
        mark_info_dirty(h);
    }
    // The count is raised before a slot is chosen. The 14th entry fills the block, which must then
    // leave the list, or the next insertion would pick a block without room.
    uint16_t entries = uint16_t(dh_entries(buf) + 1);
    put_le16(buf + DH_ENTRIES, entries);
    if (entries >= QT_ENTRIES_PER_BLOCK) remove_free_dqentry(h, buf, blk);
    uint32_t i = 0;
    for (; i < QT_ENTRIES_PER_BLOCK; i++)
        if (qtree_entry_unused(info, buf + QT_DQBLK_HEADER + i * info->dqi_entry_size)) break;
    if (i == QT_ENTRIES_PER_BLOCK) {
        quota_log_err(file_name, __LINE__, "find_free_dqentry", "find_free_dqentry(): Data block full unexpectedly.");
        free(buf);
        *err = -EIO;
        return 0;
    }
    // This stores the raised count. The slot itself stays zero until `qtree_write_dquot` writes
    // the entry.
    write_blk(h, blk, buf);
    // Slot 2 of block 5 gives 5 * 1024 + 16 + 2 * 72 = 5280. Offset 0 can mean "no entry" because
    // no slot starts inside the first block's header.
    dq->dqb_off = (uint64_t(blk) << QT_BLKSIZE_BITS) + QT_DQBLK_HEADER + uint64_t(i) * info->dqi_entry_size;
    free(buf);
    return blk;
}

// Inserts below `*treeblk`, creating that block when the reference is 0 and handing its number
// back for the parent to store. Each level holds its own buffer during the recursion, because the
// new reference is entered after the child returns.
static int do_insert_tree(quota_handle *h, dquot *dq, uint32_t *treeblk, uint32_t depth) {
    uint8_t *buf = getdqbuf();
    if (!buf) return -ENOMEM;
    int ret = 0;
    bool newact = false;
    if (!*treeblk) {
        ret = get_free_dqblk(h);
        if (ret < 0) {
            free(buf);
            return ret;
        }
        *treeblk = uint32_t(ret);
        memset(buf, 0, QT_BLKSIZE);
        newact = true;
        ret = 0;
    } else {
        read_blk(h, *treeblk, buf);
    }
    uint32_t idx = get_index(dq->dq_id, depth);
    uint32_t newblk = ref_at(buf, idx);
    bool newson = newblk == 0;
    if (depth == QT_TREEDEPTH - 1) {
        if (newblk) {
            // The id has an entry already: a second one would sit in a block
            // the tree does not reach.
            quota_log_err(file_name, __LINE__, "do_insert_tree", "Inserting already present quota entry (block %u).",
                          newblk);
            ret = -EIO;
        } else {
            // On success `ret` stays 0; on failure it turns negative and the block number is 0.
            newblk = find_free_dqentry(h, dq, &ret);
        }
    } else {
        ret = do_insert_tree(h, dq, &newblk, depth + 1);
    }
    // A parent is written only when it gained a child, and only after everything below succeeded,
    // so it does not refer to a half-built branch.
    if (newson && ret >= 0) {
        set_ref(buf, idx, newblk);
        ret = write_blk(h, *treeblk, buf);
    } else if (newact && ret < 0) {
        // A block made by this call is returned when the levels below failed. The parent sees the
        // negative result and does not store its number, even though `*treeblk` still holds it.
        put_free_dqblk(h, buf, *treeblk);
    }
    free(buf);
    return ret;
}

static int dq_insert_tree(quota_handle *h, dquot *dq) {
    // Starting from the fixed root number, never 0, keeps the insertion from allocating another
    // root. Whatever failed below, the caller gets -EIO.
    uint32_t tmp = QT_TREEOFF;
    if (do_insert_tree(h, dq, &tmp, 0) < 0) {
        quota_log_err(file_name, __LINE__, "dq_insert_tree", "Cannot write quota (id %u): %s", dq->dq_id,
                      strerror(EIO));
        return -EIO;
    }
    return 0;
}

int qtree_write_dquot(dquot *dq) {
    quota_handle *h = dq->dq_h;
    qtree_mem_dqinfo *info = tree_info(h);
    auto *ddquot = static_cast<uint8_t *>(calloc(1, info->dqi_entry_size));
    if (!ddquot) {
        quota_log_err(file_name, __LINE__, "qtree_write_dquot", "Quota write failed (id %u): %s", dq->dq_id,
                      strerror(ENOMEM));
        return -ENOMEM;
    }
    // A record read from the file or written before has its offset and is overwritten in place,
    // without touching the tree.
    if (!dq->dqb_off) {
        int ret = dq_insert_tree(h, dq);
        if (ret < 0) {
            free(ddquot);
            return ret;
        }
    }
    info->dqi_ops->mem2disk_dqblk(ddquot, dq);
    int ret = h->write(&h->qh_qf, dq->dqb_off, ddquot, info->dqi_entry_size);
    // The callback reports bytes, so anything but a full entry is an error: a negative code passes
    // through, and a short count becomes -ENOSPC.
    if (ret != int(info->dqi_entry_size)) {
        quota_log_err(file_name, __LINE__, "qtree_write_dquot", "Quota write failed (id %u): %s", dq->dq_id,
                      strerror(ret < 0 ? -ret : ENOSPC));
        if (ret >= 0) ret = -ENOSPC;
    } else {
        ret = 0;
    }
    free(ddquot);
    return ret;
}

static void free_dqentry(quota_handle *h, dquot *dq, uint32_t blk) {
    qtree_mem_dqinfo *info = tree_info(h);
    uint8_t *buf = getdqbuf();
    if (!buf) return;
    // A mismatch is reported but does not stop the deletion: the tree's block number decides which
    // block is changed, the offset which slot in it.
    if (uint32_t(dq->dqb_off >> QT_BLKSIZE_BITS) != blk)
        quota_log_err(file_name, __LINE__, "free_dqentry",
                      "Quota structure has offset to other block (%u) than it should (%u).", blk,
                      uint32_t(dq->dqb_off >> QT_BLKSIZE_BITS));
    read_blk(h, blk, buf);
    uint16_t entries = dh_entries(buf);
    if (entries) entries--;
    put_le16(buf + DH_ENTRIES, entries);
    if (!entries) {
        // A block down to its last entry sits on the free-entry list, so it is unlinked first;
        // putting it on the free-block list overwrites the links needed for that.
        remove_free_dqentry(h, buf, blk);
        put_free_dqblk(h, buf, blk);
    } else {
        // The low ten bits are the position in the block: offset 5280 gives 160. The range test
        // keeps the clearing out of the header and within the buffer.
        uint32_t in_block = uint32_t(dq->dqb_off & (QT_BLKSIZE - 1));
        if (in_block >= QT_DQBLK_HEADER && in_block + info->dqi_entry_size <= QT_BLKSIZE)
            memset(buf + in_block, 0, info->dqi_entry_size);
        // A block that was full goes back on the free-entry list.
        if (entries == QT_ENTRIES_PER_BLOCK - 1) insert_free_dqentry(h, buf, blk);
        else write_blk(h, blk, buf);
    }
    // With the offset gone, writing this record again inserts it anew.
    dq->dqb_off = 0;
    free(buf);
}

// Clears the id's path from the bottom up. `*blk` becomes 0 when the block was freed, which tells
// the level above to drop its reference too.
static void remove_tree(quota_handle *h, dquot *dq, uint32_t *blk, uint32_t depth) {
    uint8_t *buf = getdqbuf();
    if (!buf) return;
    read_blk(h, *blk, buf);
    uint32_t idx = get_index(dq->dq_id, depth);
    uint32_t newblk = ref_at(buf, idx);
    if (depth == QT_TREEDEPTH - 1) {
        free_dqentry(h, dq, newblk);
        newblk = 0;
    } else if (newblk) {
        remove_tree(h, dq, &newblk, depth + 1);
    }
    if (!newblk) {
        set_ref(buf, idx, 0);
        uint32_t i = 0;
        while (i < QT_BLKSIZE && !buf[i]) i++;
        // A tree block with no reference left is freed, except the root, which is written back
        // empty because lookups start there.
        if (i == QT_BLKSIZE && *blk != QT_TREEOFF) {
            put_free_dqblk(h, buf, *blk);
            *blk = 0;
        } else {
            write_blk(h, *blk, buf);
        }
    }
    free(buf);
}

void qtree_delete_dquot(dquot *dq) {
    // No offset means the file holds no entry for the record, so there is nothing to remove.
    if (!dq->dqb_off) return;
    uint32_t tmp = QT_TREEOFF;
    remove_tree(dq->dq_h, dq, &tmp, 0);
}

static uint64_t find_block_dqentry(quota_handle *h, dquot *dq, uint32_t blk) {
    qtree_mem_dqinfo *info = tree_info(h);
    uint8_t *buf = getdqbuf();
    if (!buf) return 0;
    read_blk(h, blk, buf);
    uint32_t i = 0;
    // The tree leads only to a block shared by up to 14 ids, so the slot must be found by
    // comparing ids. The format's `is_id` has to reject empty slots, which are passed to it as
    // well.
    for (; i < QT_ENTRIES_PER_BLOCK; i++)
        if (info->dqi_ops->is_id(buf + QT_DQBLK_HEADER + i * info->dqi_entry_size, dq)) break;
    free(buf);
    if (i == QT_ENTRIES_PER_BLOCK) {
        quota_log_err(file_name, __LINE__, "find_block_dqentry", "Quota for id %u referenced but not present.",
                      dq->dq_id);
        return 0;
    }
    return (uint64_t(blk) << QT_BLKSIZE_BITS) + QT_DQBLK_HEADER + uint64_t(i) * info->dqi_entry_size;
}

static uint64_t find_tree_dqentry(quota_handle *h, dquot *dq, uint32_t blk, uint32_t depth) {
    uint8_t *buf = getdqbuf();
    if (!buf) return 0;
    read_blk(h, blk, buf);
    uint32_t child = ref_at(buf, get_index(dq->dq_id, depth));
    // The buffer is released before descending, so a lookup holds one block at a time.
    free(buf);
    if (!child) return 0;
    if (depth < QT_TREEDEPTH - 1) return find_tree_dqentry(h, dq, child, depth + 1);
    return find_block_dqentry(h, dq, child);
}

// An id without an entry still yields a record, zeroed and with offset 0, ready to be filled and
// inserted by `qtree_write_dquot`. Null means memory ran out. The caller owns the record.
dquot *qtree_read_dquot(quota_handle *h, uint32_t id) {
    qtree_mem_dqinfo *info = tree_info(h);
    dquot *dq = get_empty_dquot();
    if (!dq) return nullptr;
    dq->dq_id = id;
    dq->dq_h = h;
    uint64_t offset = find_tree_dqentry(h, dq, QT_TREEOFF, 0);
    if (offset) {
        dq->dqb_off = offset;
        uint8_t *ddquot = getdqbuf();
        if (!ddquot) {
            free(dq);
            return nullptr;
        }
        uint32_t got = h->read(&h->qh_qf, offset, ddquot, info->dqi_entry_size);
        if (got != info->dqi_entry_size)
            quota_log_err(file_name, __LINE__, "qtree_read_dquot", "Cannot read quota structure for id %u: %s", id,
                          strerror(EIO));
        // After a short read the bytes not filled are still zero from the allocation, and the
        // entry is converted all the same.
        info->dqi_ops->disk2mem_dqblk(dq, ddquot);
        free(ddquot);
    }
    return dq;
}

namespace {

struct scan_state {
    quota_handle *h;
    // One record is reused for every entry of the scan, so `process` must copy what it keeps and
    // must not free it.
    dquot *dq;
    uint8_t *bitmap;  // blocks already visited
    int (*process)(dquot *dq, void *data);
    void *data;
    uint32_t entries;
    uint32_t data_blocks;
};

// Every used entry of one data block; returns the block's entry count.
uint32_t report_block(scan_state *s, uint32_t blk) {
    qtree_mem_dqinfo *info = tree_info(s->h);
    s->bitmap[blk >> 3] |= uint8_t(1 << (blk & 7));
    s->data_blocks++;
    uint8_t *buf = getdqbuf();
    if (!buf) return 0;
    read_blk(s->h, blk, buf);
    uint32_t entries = dh_entries(buf);
    for (uint32_t i = 0; i < QT_ENTRIES_PER_BLOCK; i++) {
        const uint8_t *ddata = buf + QT_DQBLK_HEADER + i * info->dqi_entry_size;
        if (qtree_entry_unused(info, ddata)) continue;
        // The id is not set here: `process` sees the one the format's conversion stores.
        info->dqi_ops->disk2mem_dqblk(s->dq, ddata);
        s->dq->dqb_off = (uint64_t(blk) << QT_BLKSIZE_BITS) + QT_DQBLK_HEADER + uint64_t(i) * info->dqi_entry_size;
        // A negative result ends this block only; the scan goes on with the next one.
        if (s->process(s->dq, s->data) < 0) break;
    }
    free(buf);
    return entries;
}

int report_tree(scan_state *s, uint32_t blk, uint32_t depth) {
    qtree_mem_dqinfo *info = tree_info(s->h);
    uint8_t *buf = getdqbuf();
    if (!buf) return -1;
    read_blk(s->h, blk, buf);
    int ret = 0;
    // 256 references of 4 bytes fill the 1024-byte block exactly.
    for (uint32_t i = 0; i < 256 && ret == 0; i++) {
        uint32_t child = ref_at(buf, i);
        if (!child) continue;
        // This bound also keeps the bitmap accesses below inside their allocation.
        if (child >= info->dqi_blocks) {
            quota_log_err(file_name, __LINE__, "report_tree", "Illegal reference (%u >= %u) in %s quota file", child,
                          info->dqi_blocks, quota_type_name(int(s->h->qh_type)));
            ret = -1;
        } else if (depth < QT_TREEDEPTH - 1) {
            // A tree block has one parent: a second reference would walk its
            // subtree again, up to 256 times per level.
            if (s->bitmap[child >> 3] & (1 << (child & 7))) {
                quota_log_err(file_name, __LINE__, "report_tree", "Quota tree block %u referenced twice in %s quota file",
                              child, quota_type_name(int(s->h->qh_type)));
                ret = -1;
            } else {
                // The child is marked before the descent, so a reference back to a block on the
                // current path is caught as a repeat instead of recursing.
                s->bitmap[child >> 3] |= uint8_t(1 << (child & 7));
                ret = report_tree(s, child, depth + 1);
            }
        } else if (!(s->bitmap[child >> 3] & (1 << (child & 7)))) {
            // Several ids normally share a data block, so a repeated reference is no error here;
            // the block is just not counted again. The sum takes the counts from block headers,
            // not the number of slots passed to `process`.
            s->entries += report_block(s, child);
        }
    }
    free(buf);
    return ret;
}

}  // namespace

int qtree_scan_dquots(quota_handle *h, int (*process)(dquot *dq, void *data), void *data) {
    qtree_mem_dqinfo *info = tree_info(h);
    dquot *dq = get_empty_dquot();
    if (!dq) return -1;
    dq->dq_h = h;
    // One bit per block, plus a spare byte: 10 blocks take 17 / 8 + 1 = 3 bytes. The spare byte
    // keeps the root's bit valid even for a block count of 0, and the widening avoids overflow
    // near the 32-bit limit.
    auto *bitmap = static_cast<uint8_t *>(calloc((uint64_t(info->dqi_blocks) + 7) / 8 + 1, 1));
    if (!bitmap) {
        free(dq);
        return -1;
    }
    // The root is marked up front, so a reference to it from below counts as a repeat.
    bitmap[QT_TREEOFF >> 3] |= uint8_t(1 << (QT_TREEOFF & 7));
    scan_state s{h, dq, bitmap, process, data, 0, 0};
    int ret = report_tree(&s, QT_TREEOFF, 0);
    // After a failed scan the totals are partial, so the info keeps its previous ones. Entries
    // already passed to `process` are not undone.
    if (ret == 0) {
        info->dqi_used_entries = s.entries;
        info->dqi_data_blocks = s.data_blocks;
    }
    free(bitmap);
    free(dq);
    return ret < 0 ? -1 : 0;
}
