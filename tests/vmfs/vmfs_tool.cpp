// Test-only front end of the VMFS volume library: each command opens a volume
// (or an image of one) read-only and prints what a test compares with the
// generator's record of the volume.
//   vmfs_tool info DEV[,DEV...] | check DEV (bitmaps, then allocations) | ls DEV PATH | stat DEV PATH | lstat DEV PATH
//   vmfs_tool resolve DEV PATH FOLLOW | walk DEV PATH | status DEV ID | map DEV PATH OFFSET
//   vmfs_tool read DEV    (stdin: "PATH OFFSET LENGTH" lines; stdout: per line
//                          an 8-byte little-endian signed count, then the bytes)
//   vmfs_tool open DEV FLAGS   (opens with those flags and reports)
//   vmfs_tool dump DEV PATH    (the whole file on stdout)
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vmfs.h"

// Runs one command per process: main opens the volume into these two globals, picks the command by
// name and argument count, and closes the volume again. Results go to stdout, mostly as key=value
// lines, while read and dump write raw bytes. The exit status is 0 when the command ran, 1 when
// the volume or path could not be used, and 2 for a bad command line. Problems found inside a
// volume are printed and do not change the status.
static vmfs_filesystem *fs;
static vmfs_dir *root;

// DEV may name several extents, separated by commas.
static bool open_volume(const char *dev, uint32_t flags) {
    // Static so that the strings, whose pointers are passed to the library, stay alive after this
    // function returns.
    static std::vector<std::string> names;
    std::vector<const char *> paths;
    std::string all = dev;
    // Splits at the commas: "a,b" gives "a" from start 0, then "b" from start 2, where no further
    // comma ends the loop. An empty piece is kept as an empty name.
    for (size_t start = 0;;) {
        size_t comma = all.find(',', start);
        names.push_back(all.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // Pointers are taken only once the list is complete, since a growing vector moves its strings
    // and would leave earlier pointers stale.
    for (auto &n : names) paths.push_back(n.c_str());
    paths.push_back(nullptr);
    fs = vmfs_open_filesystem(paths.data(), flags);
    if (!fs) return false;
    root = vmfs_open_dir_by_blkid(fs, vmfs_root_dir_id);
    if (!root) {
        // On failure nothing stays open, so main returns without calling close_volume.
        vmfs_close_filesystem(fs);
        return false;
    }
    return true;
}

static void close_volume() {
    // The directory was opened from the filesystem, so it is closed first.
    vmfs_close_dir(root);
    vmfs_close_filesystem(fs);
}

static int cmd_info() {
    printf("block_size=%" PRIu64 "\nversion=%u\nbase=%" PRIu64 "\nlabel=%s\n", fs->block_size, fs->version,
           vmfs_fs_volume_base(fs), fs->label);
    const struct {
        const char *name;
        vmfs_bitmap *b;
    } bitmaps[] = {{"fbb", fs->fbb}, {"sbc", fs->sbc}, {"pbc", fs->pbc}, {"fdc", fs->fdc}};
    for (auto &x : bitmaps)
        printf("%s_items=%u\n%s_allocated=%u\n", x.name, x.b->bmh.total_items, x.name,
               vmfs_count_allocated_items(x.b));
    return 0;
}

static int cmd_check() {
    int problems = vmfs_check_bitmap(fs->fbb) + vmfs_check_bitmap(fs->sbc) + vmfs_check_bitmap(fs->pbc) +
                   vmfs_check_bitmap(fs->fdc);
    printf("problems=%d\n", problems);
    // Puts the first total out before the second check starts, so it is not lost if that check
    // does not finish.
    fflush(stdout);
    printf("allocation_problems=%d\n", vmfs_check_allocations(fs));
    return 0;
}

static int cmd_ls(const char *path) {
    vmfs_dir *d = vmfs_open_dir_by_path(root, path);
    if (!d) return 1;
    while (const vmfs_dirent *e = vmfs_next_dir_entry(d)) printf("%s\n", e->name);
    vmfs_close_dir(d);
    return 0;
}

static int cmd_stat(const char *path, bool follow) {
    struct stat st;
    int r = follow ? vmfs_stat_path(root, path, &st) : vmfs_lstat_path(root, path, &st);
    if (r != 0) {
        printf("error=%d\n", r);
        return 1;
    }
    printf("size=%lld\nmode=%o\nnlink=%lu\n", (long long)st.st_size, unsigned(st.st_mode),
           (unsigned long)st.st_nlink);
    return 0;
}

// Callback for cmd_walk; it prints one line per call, in the order the walk makes them.
static void walk_print(const vmfs_inode_record *, uint32_t pb, uint32_t id, void *) {
    printf("0x%08x 0x%08x\n", pb, id);
}

static int cmd_walk(const char *path) {
    uint32_t id = vmfs_resolve_path(root, path, 0);
    vmfs_inode_record inode{};
    // An id of 0 means the path was not found. The inode is read into a local record, so there is
    // nothing to release.
    if (id == 0 || vmfs_read_inode(fs, id, &inode) != 0) return 1;
    int r = vmfs_walk_inode_blocks(&inode, walk_print, nullptr);
    // Printed after the block lines, so a walk that stops early still shows how far it got; the
    // exit status stays 0 either way.
    printf("result=%d\n", r);
    return 0;
}

static int cmd_map(const char *path, const char *offset) {
    vmfs_file *f = vmfs_open_file_by_path(root, path);
    if (!f) return 1;
    uint32_t id = 0;
    int r = vmfs_map_file_offset(f->inode, strtoull(offset, nullptr, 0), &id);
    printf("result=%d\nid=0x%08x\n", r, id);
    vmfs_close_file(f);
    return 0;
}

static int cmd_dump(const char *path) {
    vmfs_file *f = vmfs_open_file_by_path(root, path);
    if (!f) return 1;
    int r = vmfs_file_dump(f, 0, 0, stdout);
    // Buffered bytes may fail to reach the output only at this flush, so its failure counts too,
    // without replacing an earlier error.
    if (fflush(stdout) != 0 && r == 0) r = -1;
    vmfs_close_file(f);
    return r == 0 ? 0 : 1;
}

static int cmd_read() {
    char line[1024];
    std::vector<uint8_t> buf;
    while (fgets(line, sizeof line, stdin)) {
        char path[900];
        unsigned long long offset, length;
        // The width 899 leaves room for the terminating zero in path. Paths cannot contain spaces,
        // and a line that does not parse gets no output record at all.
        if (sscanf(line, "%899s %llu %llu", path, &offset, &length) != 3) continue;
        // Stays -2 when the file cannot be opened, so the caller still receives a count for this
        // line.
        int64_t result = -2;
        vmfs_file *f = vmfs_open_file_by_path(root, path);
        buf.assign(length, 0);
        if (f) {
            uint64_t done = 0;
            result = 0;
            // Reads may return less than asked, so this repeats until the length is met or a read
            // gives 0 at the end of the file. Asking for 100 bytes 50 before the end gives 50,
            // then 0, and a count of 50.
            while (done < length) {
                ssize_t got = vmfs_read_file(f, buf.data() + done, size_t(length - done), offset + done);
                if (got < 0) {
                    // An error replaces the count, and bytes read before it are not sent.
                    result = got;
                    break;
                }
                if (got == 0) break;
                done += uint64_t(got);
            }
            if (result == 0) result = int64_t(done);
            vmfs_close_file(f);
        }
        fwrite(&result, 8, 1, stdout);
        if (result > 0) fwrite(buf.data(), 1, size_t(result), stdout);
    }
    return 0;
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s COMMAND DEV [ARGS]\n", argv[0]);
        return 2;
    }
    std::string cmd = argv[1];
    uint32_t flags = vmfs_flag_allow_missing_extents;
    // Flags given to open replace the default, so missing extents are then allowed only if the
    // caller sets that bit.
    if (cmd == "open") flags = argc > 3 ? uint32_t(strtoul(argv[3], nullptr, 0)) : flags;
    if (!open_volume(argv[2], flags)) {
        printf("open=failed\n");
        return 1;
    }
    // Remains 2 for an unknown command or one with too few arguments; the volume is already open
    // by then and is still closed below.
    int r = 2;
    if (cmd == "open") {
        printf("open=ok\nwrite=%d\n", fs->dev->write ? 1 : 0);
        r = 0;
    } else if (cmd == "info") {
        r = cmd_info();
    } else if (cmd == "check") {
        r = cmd_check();
    } else if (cmd == "read") {
        r = cmd_read();
    } else if (argc > 3 && cmd == "ls") {
        r = cmd_ls(argv[3]);
    } else if (argc > 3 && (cmd == "stat" || cmd == "lstat")) {
        r = cmd_stat(argv[3], cmd == "stat");
    } else if (argc > 4 && cmd == "resolve") {
        // A path that does not resolve prints id 0 and still exits with 0, unlike in walk.
        printf("id=0x%08x\n", vmfs_resolve_path(root, argv[3], atoi(argv[4])));
        r = 0;
    } else if (argc > 3 && cmd == "walk") {
        r = cmd_walk(argv[3]);
    } else if (argc > 3 && cmd == "status") {
        printf("status=%d\n", vmfs_query_block_status(fs, uint32_t(strtoul(argv[3], nullptr, 0))));
        r = 0;
    } else if (argc > 3 && cmd == "dump") {
        r = cmd_dump(argv[3]);
    } else if (argc > 4 && cmd == "map") {
        r = cmd_map(argv[3], argv[4]);
    }
    close_volume();
    return r;
}
