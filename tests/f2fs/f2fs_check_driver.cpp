// Test-only driver of the F2FS library's checker, run on a device or image
// by tests/f2fs/test_f2fs_check.py:
//   DEVICE [-t] [-M] [-p 1] [-d LEVEL] [-q] [-f [-r]]
// mounts the volume read-only with the checker on (nothing is repaired and
// nothing written; -f: read-write, repairing what the checks find, the
// question about lost files answered from standard input; -f -r: repairs
// asked for on a volume opened read-only) and runs the checks in order: the current segments, the
// checkpoint's layout, the quota inodes, the orphan inodes, the tree from
// the root directory, the quota files, then the report. -p 1 runs the fast
// metadata check first and walks only when it fails or the mount turned
// repairs on; -t draws the directory
// tree; -M lists each regular file's path and block map instead of the
// report; -d sets the debug level; -q lists the quota usage the walk
// counted ("usage TYPE ID INODES BYTES") and the entries of each quota file
// ("file TYPE ID INODES BYTES"). Exit status 0 when nothing was found, 1 when the report
// found faults, 3 when the volume cannot be mounted. Library messages go to
// standard output.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "f2fs_fsck.h"
#include "f2fs_io.h"
#include "f2fs_mount.h"
#include "mkquota.h"

namespace {

f2fs_mount_info *sbi;
bool list_quota;

bool mount(const char *device, bool fix, bool read_only) {
    c.devices[0].path = strdup(device);
    c.func = FSCK;
    c.read_only = fix && !read_only ? 0 : 1;
    c.force = 0;
    c.fix_errors = fix ? 1 : 0;
    if (f2fs_devs_are_umounted() < 0 || f2fs_get_device_info() < 0) return false;
    memset(&gfsck, 0, sizeof(gfsck));
    sbi = &gfsck.sbi;
    sbi->fsck = &gfsck;
    return f2fs_do_mount(sbi) == 0;
}

int print_file_entry(dquot *dq, void *data) {
    printf("file %d %u %llu %llu\n", *static_cast<int *>(data), dq->dq_id, (unsigned long long)dq->dqb_curinodes,
           (unsigned long long)dq->dqb_curspace);
    return 0;
}

void print_quota() {
    quota_context *ctx = gfsck.quota_ctx;
    for (int t = 0; ctx && t < MAXQUOTAS; t++) {
        if (!ctx->quota_dict[t]) continue;
        for (dict_node *n = dict_first(ctx->quota_dict[t]); n; n = dict_next(ctx->quota_dict[t], n)) {
            auto *dq = static_cast<dquot *>(dict_node_data(n));
            printf("usage %d %u %llu %llu\n", t, dq->dq_id, (unsigned long long)dq->dqb_curinodes,
                   (unsigned long long)dq->dqb_curspace);
        }
        quota_handle h;
        if (quota_file_open(sbi, &h, t, 0) == 0) h.qh_ops->scan_dquots(&h, print_file_entry, &t);
        else printf("file %d cannot be opened\n", t);
    }
}

// The fast check of a preen run: true when it passed and the walk is not
// needed.
bool preen_passes() {
    if (fsck_chk_meta(sbi) == 0) {
        printf("[FSCK] F2FS metadata   [Ok..]");
        return true;
    }
    printf("[FSCK] F2FS metadata   [Fail]");
    printf("\tError: meta does not match, force check all\n");
    return false;
}

int check() {
    fsck_init(sbi);
    fsck_chk_curseg_info(sbi);
    int ret = 0;
    // Faults the mount already found, and repairs it turned on (a
    // checkpoint that asks for a check, journal counts past their room),
    // call for the full walk.
    if (c.preen_level == 1 && !c.fix_errors && !c.errors_found && preen_passes()) {
        ret = c.errors_found ? 1 : 0;
    } else {
        fsck_chk_checkpoint(sbi);
        fsck_chk_quota_node(sbi);
        // The quota files count what the tree and the orphan list hold (an
        // inode unlinked while open is charged until the kernel releases
        // it), not themselves.
        if ((c.features & F2FS_FEATURE_QUOTA_INO) && quota_init_context(sbi) < 0) {
            printf("no memory for the quota usage\n");
            return 3;
        }
        fsck_chk_orphan_node(sbi);
        uint32_t blk_cnt = 1;
        compr_count cbc{0, FSCK_NO_CLUSTER_HEADER};
        fsck_chk_node_blk(sbi, nullptr, sbi->root_ino, F2FS_FT_DIR, TYPE_INODE, &blk_cnt, &cbc, nullptr);
        if (list_quota) print_quota();
        fsck_chk_quota_files(sbi);
        ret = fsck_verify(sbi) == 0 ? 0 : 1;
    }
    return ret;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s DEVICE [-t] [-M] [-p 1] [-d LEVEL] [-q] [-f [-r]]\n", argv[0]);
        return 2;
    }
    f2fs_init_settings();
    bool fix = false, read_only = false;
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        if (a == "-t") c.print_dentries = 1;
        else if (a == "-M") c.file_map_mode = 1;
        else if (a == "-p" && i + 1 < argc) c.preen_level = atoi(argv[++i]);
        else if (a == "-d" && i + 1 < argc) c.debug_level = atoi(argv[++i]);
        else if (a == "-q") list_quota = true;
        else if (a == "-f") fix = true;
        else if (a == "-r") read_only = true;
        else {
            fprintf(stderr, "unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    if (!mount(argv[1], fix, read_only)) {
        printf("mount of %s failed\n", argv[1]);
        return 3;
    }
    int ret = check();
    f2fs_unmount_volume(sbi);
    fsck_release_state(sbi);
    f2fs_finalize_device();
    fflush(stdout);
    return ret;
}
