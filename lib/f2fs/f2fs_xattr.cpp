// Extended attributes. The list starts in the inode's inline xattr area and
// goes on in the xattr node (its first 4072 bytes); a list that does not
// fit the inline area gets a node. Entries are walked with their sizes
// checked against the area, so a damaged list ends the walk instead of
// taking it past the buffer.
#include "f2fs_xattr.h"

#include <cstdlib>
#include <cstring>

#include "f2fs_file.h"
#include "f2fs_inode_geometry.h"
#include "f2fs_io.h"
#include "f2fs_meta_write.h"
#include "f2fs_node_alloc.h"

// Joins an inode's inline attribute bytes and those of its xattr node into one buffer, so that
// walking and editing see a single list. f2fs_setxattr loads that buffer, checks the limits,
// removes an old entry of the same name and appends the new one; write_all_xattrs then splits the
// buffer at the same inline size and writes it back. The inline area is measured back from i_nid,
// so a larger one starts earlier in the inode.
static constexpr uint32_t INLINE_XATTR_END = offsetof(f2fs_inode, i_nid);  // 4052
static constexpr uint32_t DEFAULT_INLINE_XATTR_BYTES = DEF_INLINE_XATTR_ADDRS * 4;

uint32_t inline_xattr_size(const f2fs_inode *inode) {
    // With this feature the inode gives its own size in 4-byte words: 50 words are 200 bytes,
    // starting at offset 3852. The cap keeps a damaged size from moving the start before i_addr.
    if (c.features & F2FS_FEATURE_FLEXIBLE_INLINE_XATTR) {
        uint32_t bytes = 4u * inode->extra.i_inline_xattr_size.get();
        uint32_t room = INLINE_XATTR_END - offsetof(f2fs_inode, i_addr);
        return bytes < room ? bytes : room;
    }
    // Inline directory entries reserve the area too, even when the inode has no inline attributes
    // flag.
    if (inode->i_inline & (F2FS_INLINE_XATTR | F2FS_INLINE_DENTRY)) return DEFAULT_INLINE_XATTR_BYTES;
    return 0;
}

uint32_t inline_xattr_offset(const f2fs_inode *inode) { return INLINE_XATTR_END - inline_xattr_size(inode); }

// The entry at byte `off` when it lies wholly inside the area.
static const f2fs_xattr_entry *entry_at(const void *area, size_t size, size_t off) {
    // The four bytes tested here hold either the end word or an entry's fixed part, so they must
    // fit before anything is read.
    if (off + 4 > size) return nullptr;
    auto *e = reinterpret_cast<const f2fs_xattr_entry *>(static_cast<const uint8_t *>(area) + off);
    if (get_le32(reinterpret_cast<const uint8_t *>(e)) == 0) return nullptr;
    // The name and value sizes come from disk and are tested with the padding included, so callers
    // may use both without checking again.
    if (off + xattr_entry_size(e->e_name_len, e->e_value_size.get()) > size) return nullptr;
    return e;
}

const f2fs_xattr_entry *first_xattr_entry(const void *area, size_t size) {
    return entry_at(area, size, F2FS_XATTR_HEADER_SIZE);
}

const f2fs_xattr_entry *next_xattr_entry(const void *area, size_t size, const f2fs_xattr_entry *entry) {
    // `entry` must come from this same area and have passed entry_at. Each step moves on by at
    // least 4 bytes, so a walk always ends.
    size_t off = size_t(reinterpret_cast<const uint8_t *>(entry) - static_cast<const uint8_t *>(area));
    return entry_at(area, size, off + xattr_entry_size(entry->e_name_len, entry->e_value_size.get()));
}

// The xattr node of `inode` when its id, address and footer are right.
static int read_xattr_node(f2fs_mount_info *sbi, const f2fs_node *inode, f2fs_node *node) {
    uint32_t xnid = inode->i.i_xattr_nid.get();
    int err = read_node_block(sbi, xnid, node);
    // A read error stays distinct from a bad node, because read_all_xattrs stops the program on
    // the first and tolerates the second outside the checker. A node owned by another inode counts
    // as bad.
    if (err == F2FS_EIO) return err;
    if (err || node->footer.ino.get() != inode->footer.ino.get()) return F2FS_EINVAL;
    return 0;
}

void *read_all_xattrs(f2fs_mount_info *sbi, const f2fs_node *inode) {
    uint32_t inline_size = inline_xattr_size(&inode->i);
    // Zeroed memory matters: without a node, the bytes after the inline part read as the end word.
    auto *area = static_cast<uint8_t *>(calloc(1, inline_size + F2FS_BLKSIZE));
    if (!area) f2fs_assert_fail("read_all_xattrs", 43, "txattr_addr");
    memcpy(area, reinterpret_cast<const uint8_t *>(inode) + inline_xattr_offset(&inode->i), inline_size);
    if (inode->i.i_xattr_nid.get()) {
        auto *node = static_cast<f2fs_node *>(malloc(F2FS_BLKSIZE));
        if (!node) f2fs_assert_fail("read_all_xattrs", 33, "node_blk != NULL");
        int err = read_xattr_node(sbi, inode, node);
        if (err == F2FS_EIO) f2fs_assert_fail("read_all_xattrs", 55, "ret >= 0");
        if (err && c.func == FSCK) {
            free(node);
            free(area);
            return nullptr;
        }
        // A node that is not this inode's adds nothing to its list.
        if (!err) memcpy(area + inline_size, node, F2FS_XATTR_NODE_BYTES);
        free(node);
    }
    // An inode with no list yet gets a fresh header with a reference count of 1, in the buffer
    // only; the inode itself is not touched here.
    if (get_le32(area) != F2FS_XATTR_MAGIC) {
        put_le32(area, F2FS_XATTR_MAGIC);
        put_le32(area + 4, 1);
    }
    return area;
}

// Byte offset of the end word of a list.
static size_t list_end(const uint8_t *area, size_t size) {
    // An empty list ends right after the header, at 24. A damaged entry ends the walk as well, so
    // the offset returned is then that entry's.
    size_t off = F2FS_XATTR_HEADER_SIZE;
    for (const f2fs_xattr_entry *e = first_xattr_entry(area, size); e; e = next_xattr_entry(area, size, e))
        off = size_t(reinterpret_cast<const uint8_t *>(e) - area) + xattr_entry_size(e->e_name_len, e->e_value_size.get());
    return off;
}

static const f2fs_xattr_entry *find_xattr(const uint8_t *area, size_t size, int index, const char *name,
                                          size_t len) {
    // Names are stored without a terminator, so the lengths must match before the bytes are
    // compared.
    for (const f2fs_xattr_entry *e = first_xattr_entry(area, size); e; e = next_xattr_entry(area, size, e))
        if (e->e_name_index == index && e->e_name_len == len && memcmp(e->e_name, name, len) == 0) return e;
    return nullptr;
}

static int write_all_xattrs(f2fs_mount_info *sbi, f2fs_node *inode, const uint8_t *area, size_t list_bytes) {
    uint32_t inline_size = inline_xattr_size(&inode->i);
    // Copies the whole inline part, not just the list, so bytes of removed entries do not stay
    // behind in the inode.
    memcpy(reinterpret_cast<uint8_t *>(inode) + inline_xattr_offset(&inode->i), area, inline_size);
    // list_bytes includes the end word: with 200 inline bytes a list of 200 stays inline and one
    // of 204 needs a node. A node that already exists is kept and rewritten even if the list would
    // now fit inline.
    if (list_bytes <= inline_size && !inode->i.i_xattr_nid.get()) return write_node_block(sbi, inode);
    auto *node = static_cast<f2fs_node *>(malloc(F2FS_BLKSIZE));
    if (!node) f2fs_assert_fail("write_all_xattrs", 115, "xattr_node");
    int err = 0;
    if (inode->i.i_xattr_nid.get()) {
        // The old node is read first because only its first 4072 bytes are replaced; the rest,
        // with the footer, must survive.
        err = read_xattr_node(sbi, inode, node);
    } else {
        uint32_t nid;
        dnode_of_data dn{};
        dn.inode_blk = inode;
        if ((err = f2fs_alloc_nid(sbi, &nid)) == 0) {
            dn.nid = nid;
            // Returns 0 on failure. The nid is then given back, and an earlier write error is
            // reported in preference to lack of space.
            if (new_node_block(sbi, &dn, XATTR_NODE_OFFSET) == 0) {
                f2fs_release_nid(sbi, nid);
                err = sbi->write_error ? sbi->write_error : F2FS_ENOSPC;
            } else {
                // Takes over the new block's contents so that its footer is kept under the list
                // copied in below.
                memcpy(node, dn.node_blk, F2FS_BLKSIZE);
                free(dn.node_blk);
                inode->i.i_xattr_nid.set(nid);
            }
        }
    }
    if (err == 0) {
        memcpy(node, area + inline_size, F2FS_XATTR_NODE_BYTES);
        err = write_node_block(sbi, node);
    }
    free(node);
    // Written last, and only if the node was written: the inode holds the node's id, so it must
    // not go out naming a node that failed.
    if (err == 0) err = write_node_block(sbi, inode);
    return err;
}

// Sets one attribute, returning 0 or a negative error. Only the security index is accepted, any
// other stops the program, and a null value is an error rather than a request to delete.
int f2fs_setxattr(f2fs_mount_info *sbi, uint32_t ino, int index, const char *name, const void *value, size_t size,
                  int flags) {
    if (!name || !value) return F2FS_EINVAL;
    size_t len = strlen(name);
    if (len > F2FS_NAME_LEN || size > F2FS_XATTR_VALUE_MAX) return -34;
    if (ino < 3) return F2FS_EINVAL;
    if (index != F2FS_XATTR_INDEX_SECURITY) f2fs_assert_fail("f2fs_setxattr", 161, "index == F2FS_XATTR_INDEX_SECURITY");
    int err = f2fs_writes_begin(sbi);
    if (err) return err;
    // Space is checked before anything is read or changed, counting one new node block in case the
    // list outgrows the inline area.
    f2fs_space_need need{};
    need.blocks[CURSEG_HOT_NODE] = 2;
    need.blocks[CURSEG_WARM_NODE] = 1;
    need.new_blocks = need.new_nodes = 1;
    if ((err = check_free_space(sbi, &need)) < 0) return f2fs_writes_fail(sbi, err, false);

    auto *inode = static_cast<f2fs_node *>(malloc(F2FS_BLKSIZE));
    if (!inode) f2fs_assert_fail("f2fs_setxattr", 165, "inode");
    if ((err = read_inode_block(sbi, ino, inode)) < 0) {
        free(inode);
        return f2fs_writes_fail(sbi, err, false);
    }
    auto *area = static_cast<uint8_t *>(read_all_xattrs(sbi, inode));
    if (!area) f2fs_assert_fail("f2fs_setxattr", 170, "base_addr");
    size_t area_size = inline_xattr_size(&inode->i) + F2FS_BLKSIZE;
    // Entries past the list's limit are not part of it.
    if (area_size > F2FS_XATTR_LIST_MAX) area_size = F2FS_XATTR_LIST_MAX;
    const f2fs_xattr_entry *found = find_xattr(area, area_size, index, name, len);
    size_t used = list_end(area, area_size);
    size_t add = xattr_entry_size(uint32_t(len), uint32_t(size));
    // Create refuses an existing name and replace a missing one; with neither flag the entry is
    // added or replaced as needed.
    if (found && (flags & F2FS_XATTR_CREATE)) err = -17;
    else if (!found && (flags & F2FS_XATTR_REPLACE)) err = -61;
    else if (found) {
        size_t w = xattr_entry_size(found->e_name_len, found->e_value_size.get());
        // The old entry's bytes are given back first, so a value can be replaced in a full list if
        // the new entry is no larger.
        if (used - w + add > F2FS_XATTR_LIST_MAX) err = F2FS_ENOSPC;
    } else if (used + add > F2FS_XATTR_LIST_MAX) {
        err = F2FS_ENOSPC;
    }
    if (err) {
        free(area);
        free(inode);
        return err;
    }
    if (found) {
        size_t at = size_t(reinterpret_cast<const uint8_t *>(found) - area);
        size_t w = xattr_entry_size(found->e_name_len, found->e_value_size.get());
        // Closes the gap and clears the freed tail. With used 88 and a 32-byte entry at 24, bytes
        // 56 to 88 move down to 24, 56 to 88 are zeroed and used becomes 56. The size is read
        // beforehand, since `found` points at other data after the move.
        memmove(area + at, area + at + w, used - at - w);
        memset(area + used - w, 0, w);
        used -= w;
    }
    // The new entry goes at the end, so a replaced attribute changes its place in the list.
    auto *e = reinterpret_cast<f2fs_xattr_entry *>(area + used);
    e->e_name_index = uint8_t(index);
    e->e_name_len = uint8_t(len);
    e->e_value_size.set(uint16_t(size));
    memcpy(e->e_name, name, len);
    memcpy(e->e_name + len, value, size);
    // Advances by the padded size: name "selinux" with a 20-byte value is 31 bytes and takes 32,
    // moving an empty list from 24 to 56.
    used += add;
    // The buffer has at least 4096 bytes, so the end word fits even with used at the 4068 limit.
    // It is included in the length passed on, which decides whether a node is needed.
    put_le32(area + used, 0);
    err = write_all_xattrs(sbi, inode, area, used + 4);
    free(area);
    free(inode);
    if (err) return f2fs_writes_fail(sbi, err, true);
    return 0;
}

// No label is a success that writes nothing. An inode that already has a label fails with -17, and
// the value is stored without its terminating zero.
int inode_set_selinux(f2fs_mount_info *sbi, uint32_t ino, const char *secon) {
    if (!secon) return 0;
    return f2fs_setxattr(sbi, ino, F2FS_XATTR_INDEX_SECURITY, "selinux", secon, strlen(secon), F2FS_XATTR_CREATE);
}
