// Name hashes and comparison rules of directories (and of the attribute
// names that follow them), and the end of every directory lookup.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/xfs_report.h"
#include "base/xfs_util.h"
#include "xfs_da_btree.h"
#include "xfs_dir.h"
#include "format/xfs_mount.h"
#include "format/xfs_numcheck.h"

// Hashes directory names and decides whether two names match exactly, match only when letter case
// is ignored, or differ. On mounts with xfs_feat_asciici, the hash and the comparison both fold
// bytes through the same function, so names that match by case also share a hash. Name checks for
// new entries and the final result of a lookup are settled here too.
static uint8_t fold(uint8_t c) {
    if ((c >= 0x41 && c <= 0x5A) || (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xDE)) return uint8_t(c + 0x20);
    return c;
}

static uint32_t rol32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

uint32_t xfs_dir_ci_name_hash(const uint8_t *name, int namelen) {
    uint32_t h = 0;
    // Order matters because the running hash is rotated before each byte is mixed in. For "Ab" the
    // first step gives 0x61 and the second 0x3080 ^ 0x62 = 0x30E2, the same as for "ab".
    for (int i = 0; i < namelen; i++) h = rol32(h, 7) ^ fold(name[i]);
    return h;
}

uint32_t xfs_dir_name_hash(const xfs_mount *mp, const uint8_t *name, int namelen) {
    return xfs_has(mp, xfs_feat_asciici) ? xfs_dir_ci_name_hash(name, namelen)
                                          : xfs_da_name_hash(name, namelen);
}

xfs_dacmp xfs_da_name_equal(const uint8_t *want, int wantlen, const uint8_t *name, int namelen) {
    return wantlen == namelen && memcmp(want, name, size_t(namelen)) == 0 ? xfs_cmp_exact
                                                                           : xfs_cmp_different;
}

xfs_dacmp xfs_dir_ci_name_compare(const uint8_t *want, const uint8_t *name, int namelen) {
    xfs_dacmp result = xfs_cmp_exact;
    for (int i = 0; i < namelen; i++) {
        if (want[i] == name[i]) continue;
        if (fold(want[i]) != fold(name[i])) return xfs_cmp_different;
        // The loop goes on after a case-only match, since a later byte may still differ outright.
        result = xfs_cmp_case;
    }
    return result;
}

xfs_dacmp xfs_dir_name_compare(const xfs_mount *mp, const uint8_t *want, int wantlen,
                               const uint8_t *name, int namelen) {
    if (!xfs_has(mp, xfs_feat_asciici)) return xfs_da_name_equal(want, wantlen, name, namelen);
    if (wantlen != namelen) return xfs_cmp_different;
    return xfs_dir_ci_name_compare(want, name, namelen);
}

xfs_dacmp xfs_dir_ci_compare_checked(const uint8_t *want, int wantlen, const uint8_t *name, int namelen) {
    if (wantlen != namelen) return xfs_cmp_different;
    return xfs_dir_ci_name_compare(want, name, namelen);
}

bool xfs_dir_name_valid(const uint8_t *name, int namelen) {
    if (namelen > 255) return false;
    return !memchr(name, '/', size_t(namelen)) && !memchr(name, 0, size_t(namelen));
}

int xfs_dir_check_name(const uint8_t *name, int namelen) {
    if (namelen > 255) return -ENAMETOOLONG;
    // The length test comes first because a negative length cast to size_t would become huge in
    // memchr.
    if (namelen <= 0 || !xfs_dir_name_valid(name, namelen)) return -EINVAL;
    bool dots = name[0] == '.' && (namelen == 1 || (namelen == 2 && name[1] == '.'));
    return dots ? -EINVAL : 0;
}

int xfs_dir_ci_lookup_result(xfs_da_op_args *args, const uint8_t *name, int len) {
    if (args->cmp_result == xfs_cmp_different) return -ENOENT;
    if (args->cmp_result == xfs_cmp_exact || !(args->op_flags & xfs_da_op_cilookup)) return -EEXIST;
    // The stored spelling is copied because the caller releases the block it points into. The copy
    // has no terminator, so value_len must travel with it.
    args->value = xfs_malloc(size_t(len), 0);
    memcpy(args->value, name, size_t(len));
    args->value_len = len;
    return -EEXIST;
}
