// Test-only program for the qemu guest (statically linked: the guest has
// no libraries): the kernel's quota usage of a mounted volume, through
// quotactl, one line per id and quota type:
//   f2fs_quota_report DEVICE   "kernel TYPE ID INODES BYTES"
// for the user (0), group (1) and project (2) quotas the kernel keeps on
// the volume; a type it does not keep prints "kernel TYPE off".
#include <linux/quota.h>
#include <sys/quota.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s DEVICE\n", argv[0]);
        return 2;
    }
    for (int type = 0; type < 3; type++) {
        uint32_t id = 0;
        for (;;) {
            if_nextdqblk q{};
            if (quotactl(QCMD(Q_GETNEXTQUOTA, type), argv[1], int(id), reinterpret_cast<caddr_t>(&q)) < 0) {
                // ENOENT: no id at or past this one
                if (errno != ENOENT) printf("kernel %d off\n", type);
                break;
            }
            printf("kernel %d %u %llu %llu\n", type, q.dqb_id, (unsigned long long)q.dqb_curinodes,
                   (unsigned long long)q.dqb_curspace);
            if (q.dqb_id == UINT32_MAX) break;
            id = q.dqb_id + 1;
        }
    }
    return 0;
}
