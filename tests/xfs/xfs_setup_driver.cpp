// A test-only program for the library services a filesystem-making tool
// uses, so that Debian's tools can judge them: device topology, the check
// for an existing filesystem, default geometry, and clearing the log of an
// unmounted image. Prints one result line; exit status 0, or 1 when the
// library refused.
//
//   xfs_setup_driver topology PATH [file]   "logical L physical P sunit U swidth W"
//   xfs_setup_driver overwrite PATH         "overwrite R" (what was found on stderr)
//   xfs_setup_driver ag-geometry BLOCKLOG BLOCKS [multidisk]   "agsize N agcount M"
//   xfs_setup_driver rt-geometry BLOCKLOG BLOCKS                "rgsize N rgcount M"
//   xfs_setup_driver log-clear [-r] IMAGE [small]
//        clears the log with a cycle one past the highest in it, filling it
//        with the largest records (or the smallest, with "small");
//        -r opens the image read-only (a device that refuses the writes).
//        Prints "log-clear cycle C" or "log-clear error E".
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "buffers/xfs_buf.h"
#include "buffers/xfs_devices.h"
#include "buffers/xfs_log_clear.h"
#include "format/xfs_mount.h"
#include "mount/xfs_init.h"
#include "mount/xfs_mount_ops.h"
#include "format/xfs_sb.h"
#include "buffers/xfs_topology.h"

namespace {

uint64_t num(const char *s) { return strtoull(s, nullptr, 0); }

int topology(int argc, char **argv) {
    if (argc < 1) return 2;
    xfslib_device dev{};
    dev.name = argv[0];
    dev.isfile = argc > 1 && strcmp(argv[1], "file") == 0;
    xfs_device_topology dt{};
    xfs_get_device_topology(&dev, &dt, false);
    printf("logical %d physical %d sunit %d swidth %d\n", dt.logical_sector_size, dt.physical_sector_size,
           dt.stripe_unit, dt.stripe_width);
    return 0;
}

int overwrite(int argc, char **argv) {
    int r = xfs_check_overwrite(argc > 0 ? argv[0] : "");
    printf("overwrite %d\n", r);
    return r < 0 ? 1 : 0;
}

int ag_geometry(int argc, char **argv) {
    if (argc < 2) return 2;
    uint64_t agsize, agcount;
    xfs_default_ag_geometry(int(num(argv[0])), num(argv[1]), argc > 2 && strcmp(argv[2], "multidisk") == 0,
                            &agsize, &agcount);
    printf("agsize %llu agcount %llu\n", (unsigned long long)agsize, (unsigned long long)agcount);
    return 0;
}

int rt_geometry(int argc, char **argv) {
    if (argc < 2) return 2;
    uint64_t size, count;
    xfs_default_rtgroup_geometry(int(num(argv[0])), num(argv[1]), &size, &count);
    printf("rgsize %llu rgcount %llu\n", (unsigned long long)size, (unsigned long long)count);
    return 0;
}

// The highest cycle number in the log: record headers keep it after the
// magic, every other block over its first word.
uint32_t highest_cycle(int fd, int64_t start_bytes, uint32_t blocks) {
    uint32_t highest = 0;
    static uint8_t buf[1 << 20];
    for (uint32_t b = 0; b < blocks;) {
        uint32_t n = blocks - b < sizeof buf / 512 ? blocks - b : uint32_t(sizeof buf / 512);
        if (pread(fd, buf, size_t(n) * 512, start_bytes + int64_t(b) * 512) != ssize_t(n) * 512) return 0;
        for (uint32_t i = 0; i < n; i++) {
            const uint8_t *p = buf + size_t(i) * 512;
            uint32_t c = get_be32(p) == xlog_header_magic ? get_be32(p + 4) : get_be32(p);
            if (c > highest) highest = c;
        }
        b += n;
    }
    return highest;
}

int log_clear(int argc, char **argv) {
    bool readonly = argc > 0 && strcmp(argv[0], "-r") == 0;
    if (readonly) argc--, argv++;
    if (argc < 1) return 2;
    bool small = argc > 1 && strcmp(argv[1], "small") == 0;
    xfslib_init_record rec{};
    rec.data.name = argv[0];
    rec.data.isfile = 1;
    rec.flags = readonly ? xfslib_isreadonly : 0;
    if (!xfslib_init(&rec)) return 1;
    alignas(512) static uint8_t sector[65536];
    int fd = open(argv[0], O_RDONLY);
    if (fd < 0 || pread(fd, sector, sizeof sector, 0) < 512) return 1;
    xfs_mount mount_rec{};
    xfslib_sb_from_disk(&mount_rec.m_sb, reinterpret_cast<const xfs_dsb *>(sector));
    xfs_mount *mp = xfslib_mount(&mount_rec, &mount_rec.m_sb, &rec, xfslib_mount_clears_log);
    if (!mp) return 1;
    const xfs_sb &sb = mp->m_sb;
    int64_t start = xfs_fsb_to_daddr(mp, sb.sb_logstart);
    uint32_t length = sb.sb_logblocks << mp->m_blkbb_log;
    uint32_t cycle = highest_cycle(fd, start * 512, length) + 1;
    close(fd);
    int version = xfs_has(mp, xfs_feat_logv2) ? 2 : 1;
    int error = xfslib_log_clear(mp->m_logdev_targp, nullptr, start, length, sb.sb_uuid, version,
                                 int(sb.sb_logsunit), xlog_fmt_linux_le, int(cycle), !small);
    if (error)
        printf("log-clear error %d\n", error);
    else
        printf("log-clear cycle %u\n", cycle);
    int uerror = xfslib_umount(mp);
    xfslib_destroy(&rec);
    return error || uerror ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s topology|overwrite|ag-geometry|rt-geometry|log-clear ARGS\n", argv[0]);
        return 2;
    }
    std::string cmd = argv[1];
    int n = argc - 2;
    char **args = argv + 2;
    if (cmd == "topology") return topology(n, args);
    if (cmd == "overwrite") return overwrite(n, args);
    if (cmd == "ag-geometry") return ag_geometry(n, args);
    if (cmd == "rt-geometry") return rt_geometry(n, args);
    if (cmd == "log-clear") return log_clear(n, args);
    fprintf(stderr, "unknown command %s\n", cmd.c_str());
    return 2;
}
