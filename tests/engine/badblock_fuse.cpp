// Test-only FUSE file server: serves one file, "disk", backed by a regular
// file, failing with EIO every read or write that touches chosen 512-byte
// sectors. Stands in for a failing disk in the rescue and write-error tests.
//   badblock_fuse BACKING MOUNTPOINT BAD_READS BAD_WRITES
// BAD_READS and BAD_WRITES are comma-separated sector numbers ("-" for none).
#define FUSE_USE_VERSION 31
#include <fuse3/fuse.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>

// Passes reads and writes of one mounted file on to a backing file, unless the request overlaps a
// listed sector. The descriptor and both sector sets are shared by the callbacks, so main fills
// them before it enters fuse_main, and they stay unchanged while requests are served. Each read or
// write asks touches first, so a refused request transfers nothing at all, not even its good
// sectors.
static int backing_fd = -1;
static std::set<uint64_t> bad_reads, bad_writes;

// An item that does not start with a number, such as the empty one in "5,,7", makes stoull throw.
static std::set<uint64_t> parse_sectors(const char *text) {
    std::set<uint64_t> out;
    if (strcmp(text, "-") == 0) return out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) out.insert(std::stoull(item));
    return out;
}

static bool touches(const std::set<uint64_t> &bad, off_t off, size_t size) {
    if (bad.empty() || size == 0) return false;
    // Finds the first bad sector at or after the request's first one, then compares it with the
    // last. Offset 1000 with size 100 covers bytes 1000 to 1099, so sectors 1 and 2. Size 0 was
    // turned away above, since size - 1 would wrap.
    auto it = bad.lower_bound(uint64_t(off) / 512);
    return it != bad.end() && *it <= (uint64_t(off) + size - 1) / 512;
}

static int fs_getattr(const char *path, struct stat *st, fuse_file_info *) {
    memset(st, 0, sizeof *st);
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (strcmp(path, "/disk") != 0) return -ENOENT;
    struct stat backing;
    // Asked on each call, so the size follows writes and truncation.
    if (fstat(backing_fd, &backing) != 0) return -errno;
    st->st_mode = S_IFREG | 0644;
    st->st_nlink = 1;
    st->st_size = backing.st_size;
    return 0;
}

static int fs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, fuse_file_info *, fuse_readdir_flags) {
    if (strcmp(path, "/") != 0) return -ENOENT;
    fill(buf, ".", nullptr, 0, fuse_fill_dir_flags(0));
    fill(buf, "..", nullptr, 0, fuse_fill_dir_flags(0));
    fill(buf, "disk", nullptr, 0, fuse_fill_dir_flags(0));
    return 0;
}

static int fs_open(const char *path, fuse_file_info *fi) {
    if (strcmp(path, "/disk") != 0) return -ENOENT;
    fi->direct_io = 1;  // every read reaches us, nothing is cached
    return 0;
}

static int fs_read(const char *, char *buf, size_t size, off_t off, fuse_file_info *) {
    if (touches(bad_reads, off, size)) return -EIO;
    ssize_t r = pread(backing_fd, buf, size, off);
    return r < 0 ? -errno : int(r);
}

static int fs_write(const char *, const char *buf, size_t size, off_t off, fuse_file_info *) {
    if (touches(bad_writes, off, size)) return -EIO;
    ssize_t r = pwrite(backing_fd, buf, size, off);
    return r < 0 ? -errno : int(r);
}

static int fs_truncate(const char *, off_t size, fuse_file_info *) {
    return ftruncate(backing_fd, size) == 0 ? 0 : -errno;
}

static int fs_fsync(const char *, int, fuse_file_info *) { return fsync(backing_fd) == 0 ? 0 : -errno; }

int main(int argc, char **argv) {
    if (argc != 5) return 2;
    backing_fd = open(argv[1], O_RDWR);
    if (backing_fd < 0) return 2;
    bad_reads = parse_sectors(argv[3]);
    bad_writes = parse_sectors(argv[4]);
    fuse_operations ops{};
    ops.getattr = fs_getattr;
    ops.readdir = fs_readdir;
    ops.open = fs_open;
    ops.read = fs_read;
    ops.write = fs_write;
    ops.truncate = fs_truncate;
    ops.fsync = fs_fsync;
    // Option -f keeps the process in the foreground and -s handles requests one at a time;
    // allow_other lets users other than the mounting one reach the file.
    char *fuse_argv[] = {argv[0], const_cast<char *>("-f"), const_cast<char *>("-s"),
                         const_cast<char *>("-oallow_other"), argv[2], nullptr};
    return fuse_main(5, fuse_argv, &ops, nullptr);
}
