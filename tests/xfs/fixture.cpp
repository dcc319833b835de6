// Fixture images for the XFS library tests (see fixture.h), made once per
// build tree through the shared fixture cache.
#include "fixture.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

#include "format/xfs_format.h"
#include "mount/xfs_mount_geometry.h"
#include "format/xfs_sb.h"

namespace xfs_fixture {

using fixture_cache::run;

// v5 images are filled through a loop mount: small files, files deleted
// again, a file whose one-block allocations alternate with another file's
// (which is then deleted), so the survivor has a block-mapping btree and
// the AG's free space is fragmented enough for multi-level free-space
// btrees; with reflink a cloned file with one overwritten block.
const std::vector<recipe> &all() {
    static const std::vector<recipe> recipes = {
        {"v5", "", "64M", true, false},
        {"v5_1k", "-b size=1024", "64M", true, false},
        {"v5_4ks", "-s size=4096", "64M", true, false},
        {"rmap", "-m rmapbt=1,reflink=1", "64M", true, false},
        {"minimal", "-m finobt=0,reflink=0,inobtcount=0,bigtime=0 -i sparse=0", "64M", false, false},
        {"v5_64k", "-b size=65536", "256M", false, false},
        {"ag32", "-d agcount=32", "544M", false, false},
        {"v4", "-m crc=0", "64M", false, true},
        {"v4_4ks", "-m crc=0 -s size=4096 -b size=4096", "64M", false, true},
    };
    return recipes;
}

const recipe &by_name(const std::string &name) {
    for (const recipe &s : all())
        if (name == s.name) return s;
    throw std::runtime_error("no fixture " + name);
}

static void write_random_file(const std::string &path, size_t bytes, std::mt19937_64 &rng) {
    std::vector<uint8_t> data(bytes);
    for (size_t i = 0; i < bytes; i++) data[i] = uint8_t(rng());
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0) throw std::runtime_error("create " + path);
    if (write(fd, data.data(), bytes) != ssize_t(bytes)) throw std::runtime_error("write " + path);
    close(fd);
}

// Lets the filesystem settle: writeback of the files just written, inode
// inactivation of the ones just deleted and the log all finish before the
// freeze returns. Without it that background work can hold AG 0's header
// while the next allocation tries it, and the allocator moves on to AG 1,
// leaving AG 0 unfragmented.
static void quiesce(const std::string &mnt) {
    int fd = open(mnt.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) throw std::runtime_error("open " + mnt);
    int frozen = ioctl(fd, FIFREEZE, 0);
    int thawed = frozen == 0 ? ioctl(fd, FITHAW, 0) : 0;
    close(fd);
    if (frozen != 0 || thawed != 0) throw std::runtime_error("freeze " + mnt);
}

// Alternating one-block allocations of two files, then the second deleted.
static void fragment(const std::string &dir, uint32_t blocksize, int blocks) {
    int a = open((dir + "/frag").c_str(), O_CREAT | O_RDWR, 0644);
    int b = open((dir + "/gaps").c_str(), O_CREAT | O_RDWR, 0644);
    for (int i = 0; i < blocks; i++) {
        posix_fallocate(a, off_t(i) * blocksize, blocksize);
        posix_fallocate(b, off_t(i) * blocksize, blocksize);
    }
    fsync(a);
    close(a);
    close(b);
    unlink((dir + "/gaps").c_str());
}

static void populate(const std::string &mnt, uint32_t blocksize, bool reflink) {
    std::mt19937_64 rng(0x5851);
    mkdir((mnt + "/d").c_str(), 0755);
    for (int i = 0; i < 40; i++) write_random_file(mnt + "/d/f" + std::to_string(i), 1000 + i * 700, rng);
    for (int i = 0; i < 40; i += 2) unlink((mnt + "/d/f" + std::to_string(i)).c_str());
    write_random_file(mnt + "/big", 1 << 20, rng);
    symlink("big", (mnt + "/link").c_str());
    quiesce(mnt);
    fragment(mnt, blocksize, blocksize >= 4096 ? 1500 : 3000);
    if (reflink) {
        int src = open((mnt + "/big").c_str(), O_RDONLY);
        int dst = open((mnt + "/clone").c_str(), O_CREAT | O_WRONLY, 0644);
        if (ioctl(dst, FICLONE, src) != 0) throw std::runtime_error("FICLONE");
        pwrite(dst, "overwrit", 8, 4096);
        fsync(dst);
        close(src);
        close(dst);
    }
    sync();
}

// False when the kernel lost some of the fill's writes: under heavy load
// this kernel's loop device fails data writes ("writeback error") while XFS
// unmounts clean. syncfs reports any such error since the descriptor opened.
static bool fill_through_mount(const std::string &img, bool reflink) {
    std::string mnt = img + ".mnt";
    mkdir(mnt.c_str(), 0755);
    if (run("mount -o loop '" + img + "' '" + mnt + "'") != 0) throw std::runtime_error("mount " + img);
    std::string failure;
    bool landed = false;
    int fd = open(mnt.c_str(), O_RDONLY | O_DIRECTORY);
    try {
        if (fd < 0) throw std::runtime_error("open " + mnt);
        xfs_mount m{};
        load_geometry(img, &m);
        populate(mnt, m.m_sb.sb_blocksize, reflink);
        landed = syncfs(fd) == 0;
    } catch (const std::exception &e) {
        failure = e.what();
    }
    if (fd >= 0) close(fd);
    run("umount '" + mnt + "'");
    rmdir(mnt.c_str());
    if (!failure.empty()) throw std::runtime_error(failure);
    return landed;
}

static void fill_through_proto(const recipe &s, const std::string &img) {
    std::string src = img + ".src";
    run("rm -rf '" + src + "' && mkdir -p '" + src + "'");
    std::mt19937_64 rng(0x5834);
    std::string proto = "/dev/null\n0 0\nd--755 0 0\n";
    for (int i = 0; i < 30; i++) {
        std::string name = "f" + std::to_string(i);
        write_random_file(src + "/" + name, 3000 + i * 5000, rng);
        proto += " " + name + " ---644 0 0 " + src + "/" + name + "\n";
    }
    proto += " sub d--755 0 0\n  inner ---644 0 0 " + src + "/f1\n $\n link l--777 0 0 f0\n$\n";
    std::string pf = img + ".proto";
    FILE *f = fopen(pf.c_str(), "w");
    fputs(proto.c_str(), f);
    fclose(f);
    std::string cmd = std::string("TEST_DIR=1 TEST_DEV=1 QA_CHECK_FS=1 mkfs.xfs -q -f ") +
                      s.mkfs_options + " -p '" + pf + "' '" + img + "' 2>&1";
    std::string out;
    if (run(cmd, &out) != 0) throw std::runtime_error("mkfs.xfs: " + out);
    run("rm -rf '" + src + "' '" + pf + "'");
}

std::string image(const std::string &name) {
    const recipe &s = by_name(name);
    // A filled image must have AG 0 fragmented (tests walk its two-level
    // by-block btree) and hold every write of the fill; the allocator may
    // still stray and the loop device lose writes under heavy load, so such
    // an image is made again a few times before giving up.
    return fixture_cache::build_once("xfs", name + ".img", [&](const std::string &tmp) {
        for (int attempt = 1;; attempt++) {
            unlink(tmp.c_str());
            run("truncate -s " + std::string(s.size) + " '" + tmp + "'");
            if (s.proto) {
                fill_through_proto(s, tmp);
            } else {
                std::string cmd = std::string("TEST_DIR=1 TEST_DEV=1 QA_CHECK_FS=1 mkfs.xfs -q -f ") +
                                  s.mkfs_options + " '" + tmp + "' 2>&1";
                std::string out;
                if (run(cmd, &out) != 0) throw std::runtime_error("mkfs.xfs: " + out);
                if (s.populate &&
                    !fill_through_mount(tmp, std::string(s.mkfs_options).find("reflink=1") != std::string::npos)) {
                    if (attempt == 3) throw std::runtime_error("the kernel lost writes of the fill");
                    continue;
                }
            }
            if (!s.populate || atoi(xfs_db_fields(tmp, {"agf 0", "p bnolevel"})["bnolevel"].c_str()) >= 2)
                return true;
            if (attempt == 3) throw std::runtime_error("AG 0 not fragmented");
        }
    });
}

std::string copy_of(const std::string &name, const std::string &tag) {
    return fixture_cache::copy_of(image(name), tag);
}

std::string xfs_db(const std::string &img, const std::vector<std::string> &commands) {
    std::string cmd = "xfs_db -r";
    for (const std::string &c : commands) cmd += " -c '" + c + "'";
    cmd += " '" + img + "' 2>&1";
    std::string out;
    run(cmd, &out);
    return out;
}

std::map<std::string, std::string> xfs_db_fields(const std::string &img,
                                                 const std::vector<std::string> &commands) {
    std::map<std::string, std::string> fields;
    std::string out = xfs_db(img, commands);
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(pos, end - pos);
        size_t eq = line.find(" = ");
        if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 3);
        pos = end + 1;
    }
    return fields;
}

void load_geometry(const std::string &img, xfs_mount *mp) {
    std::vector<uint8_t> raw = fixture_cache::read_at(img, 0, sizeof(xfs_dsb));
    xfslib_sb_from_disk(&mp->m_sb, reinterpret_cast<const xfs_dsb *>(raw.data()));
    mp->m_features = xfs_sb_to_features(&mp->m_sb);
    xfs_mount_sb_geometry(mp, &mp->m_sb);
    xfs_mount_compute_maxlevels(mp);
}

}  // namespace xfs_fixture
