// A regular file's data by byte range. Reads take inline data from the
// inode and read holes (unmapped or reserved blocks) as zeros up to i_size;
// writes map each block through the node tree, allocate holes, move blocks
// the last checkpoint still uses, and grow i_size. A write asks for its
// worst-case space first, so a volume too full for it stays unchanged.
#include "f2fs_file.h"

#include <cstdlib>
#include <cstring>

#include "f2fs_inode_geometry.h"
#include "f2fs_io.h"
#include "f2fs_meta_write.h"
#include "f2fs_node_alloc.h"
#include "quotaio.h"

// The top four bits of i_mode are the file type and the rest are permissions: 0x41ED (a directory
// with mode 0755) masks to 0x4000.
static bool is_dir_mode(const f2fs_inode *i) { return (i->i_mode.get() & 0xF000) == 0x4000; }
static bool is_link_mode(const f2fs_inode *i) { return (i->i_mode.get() & 0xF000) == 0xA000; }

// Only regular files take data writes: a directory's blocks are entries, a
// link's its target and a device file's address slots its device number.
// 0, -21 for a directory, -22 for anything else.
static int writable_kind(const f2fs_inode *i) {
    if ((i->i_mode.get() & 0xF000) == 0x8000) return 0;
    return is_dir_mode(i) ? -21 : F2FS_EINVAL;
}

// read_node_block accepts any node with this id. Only an inode names itself as its owner in the
// footer, so the second test refuses a direct or indirect node whose id was passed as an inode
// number.
int read_inode_block(f2fs_mount_info *sbi, uint32_t ino, f2fs_node *inode) {
    int err = read_node_block(sbi, ino, inode);
    if (err) return err;
    return inode->footer.ino.get() == ino ? 0 : F2FS_EINVAL;
}

// The memory is not cleared, so callers must fill it before reading from it. It also serves as a
// plain data buffer, and the caller frees it.
static f2fs_node *alloc_block(const char *function, int line, const char *expression) {
    auto *blk = static_cast<f2fs_node *>(malloc(F2FS_BLKSIZE));
    if (!blk) f2fs_assert_fail(function, line, expression);
    return blk;
}

// ---- Reading ----

static uint64_t read_inline(const f2fs_node *inode, uint8_t *buffer, uint64_t bytes, uint64_t offset) {
    // Only the smaller of the inline capacity and i_size is real data; whatever is asked for
    // beyond it is zero-filled and still counted as read. With a capacity of 3400 and an i_size of
    // 5000, reading 200 bytes at 3300 gives 100 stored bytes and 100 zeros.
    uint64_t avail = max_inline_data(&inode->i);
    if (inode->i.i_size.get() < avail) avail = inode->i.i_size.get();
    const uint8_t *src = reinterpret_cast<const uint8_t *>(inode) + inline_data_offset(&inode->i);
    for (uint64_t i = 0; i < bytes; i++) buffer[i] = offset + i < avail ? src[offset + i] : 0;
    return bytes;
}

// Returns the number of bytes placed in `buffer`. An error shows only as a short count, which is 0
// if the inode cannot be read. Directories and links are treated as a caller's mistake and stop
// the run.
uint64_t f2fs_read(f2fs_mount_info *sbi, uint32_t ino, uint8_t *buffer, uint64_t count, uint64_t offset) {
    f2fs_node *inode = alloc_block("f2fs_read", 189, "inode");
    auto *blk_buffer = reinterpret_cast<uint8_t *>(alloc_block("f2fs_read", 189, "blk_buffer"));
    uint64_t done = 0;
    if (read_inode_block(sbi, ino, inode) < 0) goto out;
    if (is_dir_mode(&inode->i)) f2fs_assert_fail("f2fs_read", 195, "!S_ISDIR(le16_to_cpu(inode->i.i_mode))");
    if (is_link_mode(&inode->i)) f2fs_assert_fail("f2fs_read", 196, "!S_ISLNK(le16_to_cpu(inode->i.i_mode))");
    {
        // The variables live in an inner scope because C++ does not let a goto jump forward past
        // their initialisation to `out`.
        uint64_t size = inode->i.i_size.get();
        if (size <= offset) goto out;
        // The test above makes size - offset positive, and comparing with that difference avoids
        // an overflow in offset + count. With a size of 10000 and an offset of 9000, a count of
        // 4096 becomes 1000.
        uint64_t bytes = count < size - offset ? count : size - offset;
        if (inode->i.i_inline & F2FS_INLINE_DATA) {
            done = read_inline(inode, buffer, bytes, offset);
            goto out;
        }
        dnode_of_data dn{};
        dn.inode_blk = inode;
        // Slots left in the current node, where 0 forces a new lookup. Starting at slot 920 of a
        // node with 923 slots, three blocks are served before the next lookup.
        uint64_t remaining = 0;
        bool hole = false;
        // i_size and the address geometry come from the inode: the read ends
        // where its node tree can map no block.
        const uint64_t tree_blocks = max_file_blocks(&inode->i);
        while (done < bytes) {
            uint64_t off = offset + done;
            if (off / F2FS_BLKSIZE >= tree_blocks) break;
            if (remaining == 0) {
                // The node held from the previous lookup is given back before `dn` is filled
                // again.
                put_dnode(&dn);
                int err = get_dnode_of_data(sbi, &dn, uint32_t(off / F2FS_BLKSIZE), LOOKUP_NODE);
                // A missing node is a hole as long as the node would reach.
                hole = err == -2;
                if (err && !hole) break;
                // A missing node has no block to take a slot count from, so the inode's geometry
                // supplies it. This relies on the lookup having set ofs_in_node even when it
                // returns -2.
                uint32_t slots = hole ? dnode_addr_count(&inode->i) : dnode_slot_count(&dn);
                if (slots <= dn.ofs_in_node) f2fs_assert_fail("f2fs_read", 219, "remained_blkentries > 0");
                remaining = slots - dn.ofs_in_node;
            }
            // In a hole no node block was loaded, so the address must not be fetched through
            // dn.node_blk.
            uint32_t addr = hole ? NULL_ADDR : datablock_addr(dn.node_blk, dn.ofs_in_node);
            uint64_t in_block = off % F2FS_BLKSIZE;
            // A piece ends at the block boundary or at the end of the request, whichever comes
            // first. At byte 5000 the position in the block is 904, so at most 3192 bytes are
            // taken.
            uint64_t piece = F2FS_BLKSIZE - in_block < bytes - done ? F2FS_BLKSIZE - in_block : bytes - done;
            if (addr == NULL_ADDR || addr == NEW_ADDR) {
                memset(buffer + done, 0, piece);
            } else if (!is_main_blkaddr(sbi, addr)) {
                // Compressed clusters, or an address that cannot be right.
                break;
            } else if (piece == F2FS_BLKSIZE) {
                // A whole block can go straight into the caller's buffer. A partial one passes
                // through blk_buffer, because a device read always fills a full block and could
                // overrun the caller's memory.
                if (dev_read_block(buffer + done, addr) < 0) break;
            } else {
                if (dev_read_block(blk_buffer, addr) < 0) break;
                memcpy(buffer + done, blk_buffer + in_block, piece);
            }
            done += piece;
            dn.ofs_in_node++;
            remaining--;
        }
        // Reached after a break as well, so the last node is released on failure too.
        put_dnode(&dn);
    }
out:
    free(blk_buffer);
    free(inode);
    return done;
}

// ---- Writing ----

int convert_inline_data(f2fs_mount_info *sbi, f2fs_node *inode) {
    // Moves inline data out to file block 0 and turns the area back into address slots. The inode
    // is changed in memory only, so the caller has to write it. An inode without inline data is
    // left alone.
    if (!(inode->i.i_inline & F2FS_INLINE_DATA)) return 0;
    // Starting from zeros pads block 0 after the copied bytes.
    uint8_t data[F2FS_BLKSIZE] = {};
    uint64_t size = inode->i.i_size.get();
    uint32_t room = max_inline_data(&inode->i);
    if (size > room) size = room;
    uint8_t *area = reinterpret_cast<uint8_t *>(inode) + inline_data_offset(&inode->i);
    // The bytes must be saved before the area is cleared. Clearing it matters because the area is
    // read as block addresses from now on, and zeros there mean holes.
    memcpy(data, area, size_t(size));
    memset(area, 0, room);
    inode->i.i_inline &= uint8_t(~(F2FS_INLINE_DATA | F2FS_DATA_EXIST));
    // The slot before the inline data is the first address slot again.
    inode->i.i_addr[inode_addr_start(&inode->i)].set(NULL_ADDR);
    // An empty file needs no block, only the changed flags and cleared slots.
    if (size == 0) return 0;
    dnode_of_data dn{};
    dn.inode_blk = inode;
    // The lookup has to come after the inline flag is cleared, since block 0 is now mapped through
    // the inode's address slots.
    int err = get_dnode_of_data(sbi, &dn, 0, ALLOC_NODE);
    uint32_t old;
    if (err == 0) err = prepare_data_write(sbi, &dn, CURSEG_WARM_DATA, &old);
    if (err == 0 && dev_write_block(data, dn.data_blkaddr) < 0) err = F2FS_EIO;
    put_dnode(&dn);
    return err;
}

// Worst case of writing file blocks first..last: each one new or moved, the
// direct and indirect nodes on their paths, the inode moved, and block 0
// for inline data.
static f2fs_space_need write_need(const f2fs_node *inode, uint64_t first, uint64_t last, bool data) {
    f2fs_space_need need{};
    // `a` is the number of blocks the inode maps itself, `d` the number one direct node maps. A
    // direct node is needed only from file block `a` on.
    uint64_t a = inode_addr_count(&inode->i), d = dnode_addr_count(&inode->i);
    uint64_t per_ind = d * NIDS_PER_BLOCK;
    uint64_t dnodes = 0, inds = 0;
    if (last >= a && d) {
        uint64_t lo = (first > a ? first : a) - a, hi = last - a;
        // Counts the direct nodes touched, both ends included. With a = 923 and d = 1018, blocks
        // 900..2000 give lo = 0 and hi = 1077, so 1 - 0 + 1 = 2 nodes.
        dnodes = hi / d - lo / d + 1;
        // The first two direct nodes hang from the inode; blocks after those 2 * d need indirect
        // nodes too.
        if (hi >= 2 * d) {
            uint64_t lo2 = (lo > 2 * d ? lo : 2 * d) - 2 * d, hi2 = hi - 2 * d;
            // One indirect node per per_ind blocks touched. Past the first two of them the path
            // also runs through the double indirect node, which adds one more.
            inds = hi2 / per_ind - lo2 / per_ind + 1 + (hi2 >= 2 * per_ind ? 1 : 0);
        }
    }
    uint64_t data_blocks = (data ? last - first + 1 : 0) + ((inode->i.i_inline & F2FS_INLINE_DATA) ? 1 : 0);
    need.blocks[CURSEG_WARM_DATA] = uint32_t(data_blocks);
    need.blocks[CURSEG_HOT_NODE] = 1;
    need.blocks[CURSEG_WARM_NODE] = uint32_t(dnodes);
    need.blocks[CURSEG_COLD_NODE] = uint32_t(inds);
    need.new_nodes = uint32_t(dnodes + inds);
    // The inode is not counted here: it already exists and is only rewritten, so it takes a place
    // in a segment but adds no block to the volume.
    need.new_blocks = uint32_t(data_blocks + dnodes + inds);
    return need;
}

// Common path of all data writes. `kind` either says what the bytes in `buffer` are or, when there
// is no buffer, is itself the address value to store in the slot. Returns the bytes written;
// errors are handed to f2fs_writes_fail.
uint64_t f2fs_write_ex(f2fs_mount_info *sbi, uint32_t ino, const uint8_t *buffer, uint64_t count, uint64_t offset,
                       uint32_t kind) {
    bool has_data = kind == WR_NORMAL || kind == WR_COMPRESS_DATA;
    // An empty write has to leave here, because offset + count - 1 below would name a block before
    // the range, or wrap at offset 0.
    if (count == 0) return 0;
    if (!((!has_data && buffer == nullptr) || (has_data && buffer != nullptr)))
        f2fs_assert_fail("f2fs_write_ex", 285, "(!has_data && buffer == NULL) || (has_data && buffer != NULL)");
    if (kind != WR_NORMAL && offset % F2FS_BLKSIZE != 0)
        f2fs_assert_fail("f2fs_write_ex", 287, "offset % F2FS_BLKSIZE == 0");
    if (f2fs_writes_begin(sbi) < 0) return 0;

    f2fs_node *inode = alloc_block("f2fs_write_ex", 291, "inode");
    auto *blk_buffer = reinterpret_cast<uint8_t *>(alloc_block("f2fs_write_ex", 291, "blk_buffer"));
    uint64_t written = 0;
    int err = read_inode_block(sbi, ino, inode);
    if (err == 0) err = writable_kind(&inode->i);
    if (err) {
        // The last argument is false as long as nothing has been changed, and true at the end,
        // when blocks or nodes may already have been altered.
        f2fs_writes_fail(sbi, err, false);
        goto out;
    }
    {
        // Both ends are inclusive: 5000 bytes at offset 5000 end at byte 9999, so they touch
        // blocks 1 and 2.
        uint64_t first = offset / F2FS_BLKSIZE, last = (offset + count - 1) / F2FS_BLKSIZE;
        // Blocks the inode's node tree cannot map (its geometry comes from
        // the inode) are refused before anything changes.
        if (last >= max_file_blocks(&inode->i) || offset + count < offset) {
            f2fs_writes_fail(sbi, F2FS_EINVAL, false);
            goto out;
        }
        // This must come before convert_inline_data, both because the inline flag adds a block to
        // the need and because a refusal has to leave the file untouched.
        f2fs_space_need need = write_need(inode, first, last, has_data);
        if ((err = check_free_space(sbi, &need)) < 0) {
            f2fs_writes_fail(sbi, err, false);
            goto out;
        }
        dnode_of_data dn{};
        dn.inode_blk = inode;
        // Taken before the conversion, which clears the flag this looks at.
        int inode_changed = (inode->i.i_inline & F2FS_INLINE_DATA) != 0;
        err = convert_inline_data(sbi, inode);
        uint64_t remaining = 0;
        uint64_t off = offset;
        while (err == 0 && count > 0) {
            if (remaining == 0) {
                put_dnode(&dn);
                if ((err = get_dnode_of_data(sbi, &dn, uint32_t(off / F2FS_BLKSIZE), ALLOC_NODE)) < 0) break;
                // Gathered after each lookup, since `dn` is reused for the next node and the inode
                // is written only once, at the end.
                inode_changed |= dn.inode_dirty;
                uint32_t slots = dnode_slot_count(&dn);
                if (slots <= dn.ofs_in_node) f2fs_assert_fail("f2fs_write_ex", 317, "remained_blkentries > 0");
                remaining = slots - dn.ofs_in_node;
            }
            dn.data_blkaddr = datablock_addr(dn.node_blk, dn.ofs_in_node);
            if (!has_data) {
                // A block the tag replaces is given up.
                uint32_t old = dn.data_blkaddr;
                // Only a real main-area block is released and taken off the counts. A hole or a
                // tag in the slot occupies nothing.
                if (is_main_blkaddr(sbi, old) && (err = release_block_at_checkpoint(sbi, old)) == 0) {
                    // The test keeps the unsigned counter from wrapping below zero.
                    if (sbi->valid_block_count) sbi->valid_block_count--;
                    inode_blocks_add(sbi, inode, -1);
                    inode_changed = 1;
                }
                dn.data_blkaddr = kind;
                set_data_blkaddr(&dn);
                if (dn.node_dirty) err = write_node_block(sbi, dn.node_blk);
                dn.node_dirty = 0;
                // A tag fills exactly one slot, so the loop ends here. `written` is not advanced,
                // and a tag write returns 0 even when it succeeds.
                break;
            }
            uint32_t old;
            // The block may get a new address here, so `old` keeps the previous one, from which a
            // partial write still has to fetch the surrounding bytes.
            if ((err = prepare_data_write(sbi, &dn, CURSEG_WARM_DATA, &old)) < 0) break;
            uint64_t in_block = off % F2FS_BLKSIZE;
            uint64_t piece = F2FS_BLKSIZE - in_block < count ? F2FS_BLKSIZE - in_block : count;
            // A partial block is built in full in blk_buffer first, because the device is written
            // in whole blocks.
            if (piece < F2FS_BLKSIZE) {
                if (old == NULL_ADDR) memset(blk_buffer, 0, F2FS_BLKSIZE);
                else if (dev_read_block(blk_buffer, old) < 0) err = F2FS_EIO;
                // Bytes past the file's end read as zeros once the file grows
                // over them, whatever a shortened file left in its last block.
                uint64_t block_start = off - in_block, size = inode->i.i_size.get();
                if (err == 0 && old != NULL_ADDR && block_start + F2FS_BLKSIZE > size) {
                    // With an i_size of 5000, a write of 100 bytes at 6000 has block_start 4096
                    // and keep 904. Bytes 904 to 4095 are cleared before the new data goes in at
                    // 1904.
                    uint64_t keep = size > block_start ? size - block_start : 0;
                    memset(blk_buffer + keep, 0, F2FS_BLKSIZE - keep);
                }
                memcpy(blk_buffer + in_block, buffer, piece);
                if (err == 0 && dev_write_block(blk_buffer, dn.data_blkaddr) < 0) err = F2FS_EIO;
            } else if (dev_write_block(buffer, dn.data_blkaddr) < 0) {
                err = F2FS_EIO;
            }
            if (err) break;
            off += piece;
            buffer += piece;
            count -= piece;
            // Advanced only after the device write succeeded, so the count never includes a failed
            // piece.
            written += piece;
            dn.ofs_in_node++;
            remaining--;
            // A node is written once, after its last slot in this request. It has to happen before
            // the next round, where put_dnode gives the node up.
            if ((remaining == 0 || count == 0) && dn.node_dirty) {
                err = write_node_block(sbi, dn.node_blk);
                dn.node_dirty = 0;
            }
        }
        inode_changed |= dn.inode_dirty;
        if (dn.node_dirty && err == 0) err = write_node_block(sbi, dn.node_blk);
        put_dnode(&dn);
        // Compressed data and tags leave i_size alone. `off` stands just past the last piece
        // written, so after a failure the size grows only over data that is there.
        if (kind == WR_NORMAL && off > inode->i.i_size.get()) {
            inode->i.i_size.set(off);
            inode_changed = 1;
        }
        // The inode goes last, once every address and count in it is settled. It is written after
        // an error too, so that blocks placed before the failure stay reachable.
        int ret = inode_changed ? write_node_block(sbi, inode) : 0;
        // An earlier error is kept in preference to one from writing the inode.
        if (err == 0) err = ret;
        if (err) f2fs_writes_fail(sbi, err, true);
    }
out:
    free(blk_buffer);
    free(inode);
    return written;
}

uint64_t f2fs_write(f2fs_mount_info *sbi, uint32_t ino, const uint8_t *buffer, uint64_t count, uint64_t offset) {
    return f2fs_write_ex(sbi, ino, buffer, count, offset, WR_NORMAL);
}

// `offset` must be block-aligned, and i_size stays as it was even if the data ends past it;
// f2fs_filesize_update sets the size separately.
uint64_t f2fs_write_compress_data(f2fs_mount_info *sbi, uint32_t ino, const uint8_t *buffer, uint64_t count,
                                  uint64_t offset) {
    return f2fs_write_ex(sbi, ino, buffer, count, offset, WR_COMPRESS_DATA);
}

// Puts a marker in the address slot of the one block at `offset`, which must be block-aligned.
// NULL_ADDR turns the block into a hole.
uint64_t f2fs_write_addrtag(f2fs_mount_info *sbi, uint32_t ino, uint64_t offset, uint32_t addrtag) {
    if (addrtag != COMPRESS_ADDR && addrtag != NEW_ADDR && addrtag != NULL_ADDR)
        f2fs_assert_fail("f2fs_write_addrtag", 395, "addrtag == COMPRESS_ADDR || addrtag == NEW_ADDR || addrtag == NULL_ADDR");
    // The tag travels as `kind`, so the tag values have to stay distinct from WR_NORMAL and
    // WR_COMPRESS_DATA. The null buffer is what f2fs_write_ex demands for a kind without data.
    return f2fs_write_ex(sbi, ino, nullptr, F2FS_BLKSIZE, offset, addrtag);
}

// Changes i_size alone: shrinking frees no blocks and clears no bytes. Old bytes left in the last
// block are zeroed by f2fs_write_ex when a later partial write touches that block.
int f2fs_filesize_update(f2fs_mount_info *sbi, uint32_t ino, uint64_t filesize) {
    int err = f2fs_writes_begin(sbi);
    if (err) return err;
    f2fs_node *inode = alloc_block("f2fs_filesize_update", 407, "inode");
    if ((err = read_inode_block(sbi, ino, inode)) == 0 && (err = writable_kind(&inode->i)) == 0) {
        inode->i.i_size.set(filesize);
        err = write_node_block(sbi, inode);
    }
    free(inode);
    return err;
}

uint64_t f2fs_quota_size(quota_handle *h) {
    f2fs_node *inode = alloc_block("f2fs_quota_size", 158, "inode");
    uint64_t size = 0;
    int err = read_inode_block(h->qh_qf.sbi, h->qh_qf.ino, inode);
    // Only a failed device read stops the run. Other errors, such as a missing inode, fall through
    // and give size 0.
    if (err == F2FS_EIO) f2fs_assert_fail("f2fs_quota_size", 162, "dev_read_block(inode, ni.blk_addr) >= 0");
    // A quota inode the checker found damaged is a short file here rather
    // than the end of the run.
    if (err == 0 && (inode->i.i_mode.get() & 0xF000) == 0x8000) size = inode->i.i_size.get();
    free(inode);
    return size;
}
