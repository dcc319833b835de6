// The file loader: copies a host file into an inode f2fs_create made. The
// host file is opened without following a final symbolic link and must be a
// regular file, so a path of the source tree can only ever name the file
// listed. A compressed cluster keeps its first slot for the COMPRESS tag,
// its compressed blocks in the slots after it and NEW tags (reserved
// blocks, counted as the volume's valid blocks) in the rest.
#include "f2fs_file_load.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "f2fs_file.h"
#include "f2fs_inode_geometry.h"
#include "f2fs_io.h"
#include "f2fs_meta_write.h"
#include "f2fs_mount.h"
#include "f2fs_node_alloc.h"

int32_t read_full(int fd, uint8_t *buffer, uint32_t count, bool *eof) {
    uint32_t done = 0;
    int interrupted = 0;
    *eof = false;
    while (done < count) {
        ssize_t n = read(fd, buffer + done, count - done);
        if (n < 0 && errno == EINTR && ++interrupted <= 5) continue;
        if (n < 0) return -1;
        interrupted = 0;
        if (n == 0) {
            *eof = true;
            break;
        }
        done += uint32_t(n);
    }
    return int32_t(done);
}

// A tag write reports 0 bytes whether or not it worked: its error is the
// session's latest.
static int write_tag(f2fs_mount_info *sbi, uint32_t ino, uint64_t offset, uint32_t tag) {
    sbi->write_error = 0;
    f2fs_write_addrtag(sbi, ino, offset, tag);
    return sbi->write_error;
}

int write_cluster_new_tags(f2fs_mount_info *sbi, uint32_t ino, uint64_t offset, uint32_t count) {
    if (c.compress.compress_readonly || count <= 1) return 0;
    for (uint32_t i = 0; i < count - 1; i++) {
        int err = write_tag(sbi, ino, offset + uint64_t(i) * F2FS_BLKSIZE, NEW_ADDR);
        if (err) return err;
    }
    return 0;
}

static f2fs_node *read_inode_or_die(f2fs_mount_info *sbi, uint32_t ino, const char *function, int alloc_line,
                                    int read_line, const char *buffer_name = "node_blk") {
    auto *node = static_cast<f2fs_node *>(malloc(F2FS_BLKSIZE));
    if (!node) f2fs_assert_fail(function, alloc_line, buffer_name);
    if (read_inode_block(sbi, ino, node) < 0) f2fs_assert_fail(function, read_line, "ret >= 0");
    return node;
}

// ---- Largest extent ----

struct extent_run {
    uint32_t fofs, blk, len;
};

static void end_run(extent_run *run, extent_run *best) {
    if (run->len > best->len) *best = *run;
    run->len = 0;
}

void update_largest_extent(f2fs_mount_info *sbi, uint32_t ino) {
    f2fs_node *inode = read_inode_or_die(sbi, ino, "update_largest_extent", 505, 509, "inode");
    if (inode->i.i_inline & F2FS_INLINE_DATA) {
        free(inode);
        return;
    }
    // Bounded by what the node tree can map, whatever i_size says.
    uint64_t last = max_file_offset(&inode->i) / F2FS_BLKSIZE;
    uint64_t limit = max_file_blocks(&inode->i);
    if (last >= limit) last = limit - 1;
    // A COMPRESS tag stands for its whole cluster.
    uint8_t log_cluster = inode->i.extra.i_log_cluster_size;
    bool compressed = (inode->i.i_flags.get() & F2FS_COMPR_FL) && (inode->i.i_inline & F2FS_EXTRA_ATTR);
    uint32_t cluster = compressed && log_cluster < 32 ? uint32_t(1) << log_cluster : 1;
    extent_run run{}, best{};
    dnode_of_data dn{};
    dn.inode_blk = inode;
    uint64_t remaining = 0;
    bool hole = false;
    for (uint64_t index = 0; index <= last;) {
        if (remaining == 0) {
            put_dnode(&dn);
            int err = get_dnode_of_data(sbi, &dn, uint32_t(index), LOOKUP_NODE);
            hole = err == -2;
            if (err && !hole) break;
            uint32_t slots = hole ? dnode_addr_count(&inode->i) : dnode_slot_count(&dn);
            if (slots <= dn.ofs_in_node) f2fs_assert_fail("update_largest_extent", 528, "remained_blkentries > 0");
            remaining = slots - dn.ofs_in_node;
            if (hole) {
                // A missing node: all its slots are holes.
                end_run(&run, &best);
                index += remaining;
                remaining = 0;
                continue;
            }
        }
        uint32_t addr = datablock_addr(dn.node_blk, dn.ofs_in_node);
        uint32_t step = 1;
        if (addr == NULL_ADDR || addr == NEW_ADDR || addr == COMPRESS_ADDR) {
            end_run(&run, &best);
            if (addr == COMPRESS_ADDR) step = cluster;
        } else if (run.len && addr == run.blk + run.len) {
            run.len++;
        } else {
            end_run(&run, &best);
            run = {uint32_t(index), addr, 1};
        }
        if (step > remaining) step = uint32_t(remaining);
        index += step;
        dn.ofs_in_node += step;
        remaining -= step;
    }
    put_dnode(&dn);
    end_run(&run, &best);
    if (best.len) {
        inode->i.i_ext.fofs.set(best.fofs);
        inode->i.i_ext.blk_addr.set(best.blk);
        inode->i.i_ext.len.set(best.len);
        if (write_node_block(sbi, inode) < 0)
            f2fs_assert_fail("update_largest_extent", 560, "write_inode(inode, ni.blk_addr) >= 0");
    }
    free(inode);
}

// ---- Loading ----

// The host file, opened only when it is a regular file reached without a
// final symbolic link (a tree changed since it was listed must not lead
// the loader out of it); -1 otherwise.
static int open_host_file(const char *path) {
    if (!path) return -1;
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Small files: the bytes go into the inode. False when the inode has no
// room for them (the caller then writes blocks).
static bool load_inline(f2fs_mount_info *sbi, const f2fs_dentry *de, int fd, int *ret) {
    f2fs_node *node = read_inode_or_die(sbi, de->ino, "f2fs_build_file", 603, 606);
    node->i.i_inline |= F2FS_INLINE_DATA | F2FS_DATA_EXIST;
    if (c.features & F2FS_FEATURE_EXTRA_ATTR) {
        node->i.i_inline |= F2FS_EXTRA_ATTR;
        node->i.extra.i_extra_isize.set(uint16_t(extra_inode_size()));
    }
    if (max_inline_data(&node->i) < de->size) {
        free(node);
        return false;
    }
    uint8_t data[F2FS_BLKSIZE];
    bool eof;
    int32_t n = read_full(fd, data, F2FS_BLKSIZE, &eof);
    if (n < 0) {
        *ret = -1;
    } else {
        if (uint64_t(n) != de->size) f2fs_assert_fail("f2fs_build_file", 617, "(unsigned long)n == de->size");
        memcpy(reinterpret_cast<uint8_t *>(node) + inline_data_offset(&node->i), data, size_t(n));
        node->i.i_size.set(de->size);
        if (write_node_block(sbi, node) < 0)
            f2fs_assert_fail("f2fs_build_file", 620, "write_inode(node_blk, ni.blk_addr) >= 0");
    }
    free(node);
    return true;
}

// Plain files: written a megabyte at a time (the same blocks as piece by
// piece, with far fewer passes over the metadata).
static int load_blocks(f2fs_mount_info *sbi, const f2fs_dentry *de, int fd) {
    constexpr uint32_t chunk = 256 * F2FS_BLKSIZE;
    auto *buf = static_cast<uint8_t *>(malloc(chunk));
    if (!buf) f2fs_assert_fail("f2fs_build_file", 645, "buffer");
    uint64_t off = 0;
    int ret = 0;
    for (bool eof = false; !eof;) {
        int32_t n = read_full(fd, buf, chunk, &eof);
        if (n < 0) {
            ret = -1;
            break;
        }
        if (n == 0) continue;
        sbi->write_error = 0;
        uint64_t written = f2fs_write(sbi, de->ino, buf, uint64_t(n), off);
        if (written != uint64_t(n)) {
            // A file cut short must not pass for loaded.
            ret = sbi->write_error ? sbi->write_error : F2FS_EIO;
            break;
        }
        off += uint64_t(n);
    }
    free(buf);
    return ret;
}

// Settings the compressed load can work with: the loading tool's
// compressor and buffers, a cluster size the format allows, and a volume
// whose inodes can record compression.
static bool compression_usable(const f2fs_compress_settings &cc) {
    int log = cc.compress_log_cluster_size;
    return cc.ops && cc.ops->compress && cc.read_buffer && cc.compressed_buffer && log >= MIN_COMPRESS_LOG_SIZE &&
           log <= MAX_COMPRESS_LOG_SIZE && cc.cluster_bytes == uint64_t(F2FS_BLKSIZE) << log &&
           (c.features & F2FS_FEATURE_COMPRESSION) && (c.features & F2FS_FEATURE_EXTRA_ATTR);
}

// Writes one full cluster compressed at `off` when that saves blocks;
// returns the blocks saved, or 0 when it was not stored compressed.
static uint64_t write_compressed_cluster(f2fs_mount_info *sbi, uint32_t ino, uint64_t off) {
    f2fs_compress_settings &cc = c.compress;
    if (cc.ops->compress(&cc) < 0) return 0;
    uint64_t clen = uint64_t(cc.compressed_length);
    if (cc.compressed_length <= 0 || clen > cc.cluster_bytes - COMPRESS_HEADER_SIZE) return 0;
    uint64_t csize = (clen + COMPRESS_HEADER_SIZE + F2FS_BLKSIZE - 1) / F2FS_BLKSIZE * F2FS_BLKSIZE;
    // At least one block saved: the compressed blocks then end inside the
    // cluster, after its COMPRESS slot.
    uint64_t min_blocks = cc.compress_min_blocks > 1 ? uint64_t(cc.compress_min_blocks) : 1;
    if (cc.cluster_bytes < csize + min_blocks * F2FS_BLKSIZE) return 0;
    uint8_t *cbuf = cc.compressed_buffer;
    memset(cbuf, 0, COMPRESS_HEADER_SIZE);
    le32 length;
    length.set(uint32_t(clen));
    memcpy(cbuf, &length, sizeof(length));
    memset(cbuf + COMPRESS_HEADER_SIZE + clen, 0, csize - COMPRESS_HEADER_SIZE - clen);
    if (write_tag(sbi, ino, off, COMPRESS_ADDR)) f2fs_assert_fail("f2fs_build_file", 660, "!wlen");
    if (f2fs_write_compress_data(sbi, ino, cbuf, csize, off + F2FS_BLKSIZE) != csize)
        f2fs_assert_fail("f2fs_build_file", 664, "wlen == csize");
    if (cc.ops->reset) cc.ops->reset(&cc);
    uint64_t saved = (cc.cluster_bytes - csize) / F2FS_BLKSIZE;
    if (write_cluster_new_tags(sbi, ino, off + F2FS_BLKSIZE + csize, uint32_t(saved)))
        f2fs_assert_fail("f2fs_build_file", 672, "!wlen");
    return saved;
}

static int load_compressed(f2fs_mount_info *sbi, const f2fs_dentry *de, int fd) {
    f2fs_compress_settings &cc = c.compress;
    f2fs_node *node = read_inode_or_die(sbi, de->ino, "f2fs_build_file", 630, 634);
    node->i.i_flags.set(F2FS_COMPR_FL);
    node->i.extra.i_compress_algorithm = uint8_t(cc.compress_algorithm);
    node->i.extra.i_log_cluster_size = uint8_t(cc.compress_log_cluster_size);
    if (cc.compress_readonly) node->i.i_inline |= F2FS_COMPRESS_RELEASED;
    if (write_node_block(sbi, node) < 0) f2fs_assert_fail("f2fs_build_file", 642, "ret >= 0");
    free(node);

    uint64_t off = 0, saved = 0;
    int ret = 0;
    for (bool eof = false; !eof;) {
        int32_t n = read_full(fd, cc.read_buffer, uint32_t(cc.cluster_bytes), &eof);
        if (n < 0) {
            fprintf(stderr, "Load file '%s' failed: %s\n", de->full_path, strerror(errno));
            ret = -1;
            break;
        }
        if (n == 0) break;
        uint64_t s = uint64_t(n) == cc.cluster_bytes ? write_compressed_cluster(sbi, de->ino, off) : 0;
        if (s == 0) {
            sbi->write_error = 0;
            if (f2fs_write(sbi, de->ino, cc.read_buffer, uint64_t(n), off) != uint64_t(n))
                f2fs_assert_fail("f2fs_build_file", 656, "(int)wlen == n");
        }
        saved += s;
        off += uint64_t(n);
    }

    node = read_inode_or_die(sbi, de->ino, "f2fs_build_file", 683, 683);
    node->i.i_size.set(off);
    if (!cc.compress_readonly) {
        inode_blocks_add(sbi, node, int64_t(saved));
        node->i.extra.i_compr_blocks.set(saved);
    }
    if (write_node_block(sbi, node) < 0) f2fs_assert_fail("f2fs_build_file", 690, "ret >= 0");
    free(node);
    if (!cc.compress_readonly) {
        // The saved blocks stay reserved for the file, as the kernel keeps them.
        sbi->valid_block_count += uint32_t(saved);
        if (sbi->valid_block_count >= sbi->user_block_count) {
            f2fs_msg_always("[%s:%d] Not enough space\n", "f2fs_build_file", 697);
            f2fs_assert_fail("f2fs_build_file", 698, "0");
        }
    }
    return ret;
}

int f2fs_build_file(f2fs_mount_info *sbi, f2fs_dentry *de) {
    if (de->ino == 0) return -1;
    if (de->from_devino) {
        hardlink_cache_entry *rec = f2fs_search_hardlink(sbi, de);
        // Another path of this host file already brought its data.
        if (rec->to_ino && rec->nbuild) return 0;
        rec->nbuild++;
    }
    f2fs_compress_settings &cc = c.compress;
    bool compress = c.func == F2FS_FUNC_SLOAD && cc.compress_enabled && de->size >= F2FS_LOAD_INLINE_LIMIT &&
                    (!cc.filter || cc.filter(de->full_path));
    if (compress && !compression_usable(cc)) return F2FS_EINVAL;
    int fd = open_host_file(de->full_path);
    if (fd < 0) {
        f2fs_msg(1, "Skip: Fail to open %s\n", de->full_path ? de->full_path : "");
        return -1;
    }
    int ret = 0;
    bool done = de->size < F2FS_LOAD_INLINE_LIMIT && load_inline(sbi, de, fd, &ret);
    if (!done) ret = compress ? load_compressed(sbi, de, fd) : load_blocks(sbi, de, fd);
    close(fd);
    if (ret < 0) return ret;
    if (!(cc.compress_enabled && !(sbi->superblock->feature.get() & F2FS_FEATURE_RO)))
        update_largest_extent(sbi, de->ino);
    print_flush();
    f2fs_msg(2,
             "Info: Create %s -> %s\n  -- ino=%x, type=%x, mode=%x, uid=%x, gid=%x, cap=%lx, size=%lu, pino=%x\n",
             de->full_path ? de->full_path : "", de->path ? de->path : "", de->ino, de->file_type, de->mode, de->uid,
             de->gid, (unsigned long)de->capabilities, (unsigned long)de->size, de->pino);
    return 0;
}
