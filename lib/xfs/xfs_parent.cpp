// Parent-pointer values, hashes and checks. A value is trusted only after
// its length, the feature and the inode number it names are checked.
#include "xfs_parent.h"

#include "xfs_dir.h"
#include "xfs_mount.h"
#include "xfs_util.h"

// Encodes, checks and hashes parent-pointer attributes, whose name is a directory entry name and
// whose value is a big-endian record: inode number in bytes 0 to 7, generation in bytes 8 to 11.
// The name and value checks also work alone as yes/no tests, and xfs_parent_from_attr applies the
// same rules before it decodes a value.
void xfs_parent_rec_init(xfs_parent_rec *rec, uint64_t ino, uint32_t gen) {
    put_be64(rec->p_ino, ino);
    put_be32(rec->p_gen, gen);
}

bool xfs_parent_check_name(unsigned attr_flags, const uint8_t *name, int length) {
    if (attr_flags & xfs_attr_incomplete_flag) return false;
    return xfs_dir_name_valid(name, length);
}

bool xfs_parent_check_value(const xfs_mount *mp, const void *value, int valuelen) {
    if (!xfs_has(mp, xfs_feat_parent)) return false;
    if (!value || valuelen != xfs_parent_rec_size) return false;
    return xfs_verify_dir_ino(mp, get_be64(value));
}

// Folds both halves of the inode number into the name hash, so parent 0x100000002 XORs it with 2
// and then 1, that is, with 3.
uint32_t xfs_parent_hash_from_value(const xfs_mount *mp, const uint8_t *name, int length, uint64_t parent_ino) {
    return xfs_dir_name_hash(mp, name, length) ^ uint32_t(parent_ino) ^ uint32_t(parent_ino >> 32);
}

uint32_t xfs_parent_hash_from_attr(const xfs_mount *mp, const uint8_t *name, int length, const void *value,
                                   int valuelen) {
    if (!value || valuelen != xfs_parent_rec_size) return 0;
    return xfs_parent_hash_from_value(mp, name, length, get_be64(value));
}

int xfs_parent_from_attr(const xfs_mount *mp, unsigned attr_flags, const uint8_t *name, int length,
                         const void *value, int valuelen, uint64_t *parent_ino, uint32_t *parent_gen) {
    if (attr_flags & xfs_attr_incomplete_flag) return -EFSCORRUPTED;
    if (!xfs_dir_name_valid(name, length)) return -EFSCORRUPTED;
    if (!xfs_parent_check_value(mp, value, valuelen)) return -EFSCORRUPTED;
    const uint8_t *v = static_cast<const uint8_t *>(value);
    // Either output pointer may be null; both are written only after every check has passed.
    if (parent_ino) *parent_ino = get_be64(v);
    if (parent_gen) *parent_gen = get_be32(v + 8);
    return 0;
}
