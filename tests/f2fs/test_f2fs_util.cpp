// Helpers of the F2FS library tests (see test_f2fs_util.h). Fixture volumes
// are built once per build tree under a lock, in a temporary name that is
// renamed into place, so parallel tests share them safely.
#include "test_f2fs_util.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

#include "f2fs_settings.h"

temp_dir::temp_dir() {
    char buf[] = "/tmp/qv_f2fs_XXXXXX";
    if (!mkdtemp(buf)) throw std::runtime_error("mkdtemp");
    path = buf;
}

temp_dir::~temp_dir() { run("rm -rf " + quote(path)); }

captured_messages::captured_messages() {
    file = tmpfile();
    f2fs_message_stream = file;
}

captured_messages::~captured_messages() {
    f2fs_message_stream = nullptr;
    fclose(file);
}

std::string captured_messages::text() {
    fflush(file);
    std::string out;
    long size = ftell(file);
    out.resize(size_t(size));
    rewind(file);
    size_t got = fread(out.data(), 1, out.size(), file);
    out.resize(got);
    fseek(file, 0, SEEK_END);
    return out;
}

int truncate_file(const std::string &path, uint64_t bytes) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0) return -1;
    int ret = ftruncate(fd, off_t(bytes));
    close(fd);
    return ret;
}

std::string quote(const std::string &s) {
    std::string out = "'";
    for (char ch : s) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
}

int run(const std::string &command) {
    int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string run_output(const std::string &command, int *status) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    int st = pclose(p);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

static std::string fixtures_root() {
    // Beside the build tree's bin folder, which may not exist yet.
    std::string bin = QV_BIN_DIR;
    std::string dir = bin.substr(0, bin.find_last_of('/')) + "/f2fs_fixtures";
    mkdir(dir.c_str(), 0755);
    return dir;
}

// Holds an exclusive lock on `name`.lock in the fixture folder.
struct fixture_lock {
    int fd;
    explicit fixture_lock(const std::string &name) {
        fd = open((fixtures_root() + "/" + name + ".lock").c_str(), O_RDWR | O_CREAT, 0644);
        if (fd >= 0) flock(fd, LOCK_EX);
    }
    ~fixture_lock() {
        if (fd >= 0) close(fd);
    }
};

static bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

static void write_file(const std::string &path, const std::string &data) {
    std::ofstream(path, std::ios::binary).write(data.data(), std::streamsize(data.size()));
}

static std::string random_bytes(std::mt19937 &rng, size_t n) {
    std::string s(n, '\0');
    for (char &ch : s) ch = char(rng());
    return s;
}

// Files at the inline-data limit and past it, a file with indirect nodes,
// symbolic links short and long, a hard link, a large directory, nesting,
// and names whose hashes take one, two and sixteen rounds.
static void build_tree(const std::string &root) {
    std::mt19937 rng(20240517);
    run("mkdir -p " + quote(root + "/many") + " " + quote(root + "/d1/d2/d3"));
    write_file(root + "/a.txt", random_bytes(rng, 100));
    write_file(root + "/inline_max", random_bytes(rng, 3344));
    write_file(root + "/inline_over", random_bytes(rng, 3345));
    write_file(root + "/mid.bin", random_bytes(rng, 200000));
    write_file(root + "/big.bin", random_bytes(rng, 12 * 1024 * 1024 + 123));
    write_file(root + "/empty", "");
    write_file(root + "/d1/d2/d3/deep.txt", random_bytes(rng, 5000));
    for (int i = 0; i < 400; i++) write_file(root + "/many/f" + std::to_string(i), random_bytes(rng, 1 + i % 50));
    for (int len : {1, 2, 3, 15, 16, 17, 31, 32, 33, 100, 255}) {
        std::string name;
        for (int i = 0; i < len; i++) name += char('a' + (i * 7 + len) % 26);
        if (name == "." || name == "..") continue;
        write_file(root + "/" + name, std::to_string(len));
    }
    symlink("a.txt", (root + "/short_link").c_str());
    symlink(std::string(3000, 'x').c_str(), (root + "/long_link").c_str());
    link((root + "/a.txt").c_str(), (root + "/hard_link").c_str());
}

std::string fixture_tree() {
    std::string root = fixtures_root() + "/tree";
    fixture_lock lock("tree");
    if (!exists(root)) {
        std::string tmp = root + ".tmp";
        run("rm -rf " + quote(tmp));
        build_tree(tmp);
        rename(tmp.c_str(), root.c_str());
    }
    return root;
}

static std::string casefold_tree() {
    std::string root = fixtures_root() + "/cftree";
    fixture_lock lock("cftree");
    if (!exists(root)) {
        std::string tmp = root + ".tmp";
        run("rm -rf " + quote(tmp) + " && mkdir -p " + quote(tmp));
        for (const char *name : {"MiXeD", "ÄÖÜ straße", "ΣΊΣΥΦΟΣ", "İstanbul", "ǅemal", "Ǆ", "ﬃ",
                                 "Ångström Å", "한국어", "ᾼ", "ŉ", "K", "plain", "emoji 😀", "x\xCC\x81\xCC\xA3"})
            write_file(tmp + "/" + name, name);
        rename(tmp.c_str(), root.c_str());
    }
    return root;
}

struct recipe {
    const char *name;
    uint64_t bytes;
    const char *mkfs_options;
    bool load_tree;
    bool casefold_names;
    bool sector_4k;
};

static const recipe recipes[] = {
    {"fresh", 128ull << 20, "", false, false, false},
    {"populated", 128ull << 20, "", true, false, false},
    {"extra", 128ull << 20, "-O extra_attr,inode_checksum,sb_checksum,inode_crtime,project_quota", true, false,
     false},
    {"sector4k", 128ull << 20, "", true, false, true},
    {"large_nat", 4ull << 30, "-i", false, false, false},
    {"odd_size", (100ull << 20) + 7 * 4096 + 1000, "", true, false, false},
    {"casefold", 64ull << 20, "-O casefold -C utf8", true, true, false},
};

std::string attach_loop(const std::string &file, int sector_size, bool read_only) {
    for (int attempt = 0; attempt < 10; attempt++) {
        std::string loop = run_output("losetup -f --show -b " + std::to_string(sector_size) + (read_only ? " -r " : " ") +
                                      quote(file) + " 2>/dev/null");
        while (!loop.empty() && loop.back() == '\n') loop.pop_back();
        if (!loop.empty()) return loop;
        usleep(100000);
    }
    return "";
}

// Flushes the loop device's writes into the file and waits until the
// device is really gone, so the file cannot change after it was built.
void detach_loop(const std::string &loop, const std::string &file) {
    run("blockdev --flushbufs " + loop + " 2>/dev/null");
    run("losetup -d " + loop);
    for (int i = 0; i < 100; i++) {
        if (run_output("losetup -j " + quote(file)).find(loop + ":") == std::string::npos) return;
        usleep(50000);
    }
}

static bool build_volume(const recipe &r, const std::string &path) {
    if (truncate_file(path, r.bytes) < 0) return false;
    std::string device = path;
    std::string loop;
    if (r.sector_4k) {
        loop = attach_loop(path, 4096);
        if (loop.empty()) return false;
        device = loop;
    }
    bool ok = run("mkfs.f2fs -f -q " + std::string(r.mkfs_options) + " " + quote(device) + " >/dev/null") == 0;
    if (ok && r.load_tree) {
        std::string tree = r.casefold_names ? casefold_tree() : fixture_tree();
        ok = run("sload.f2fs -f " + quote(tree) + " " + quote(device) + " >/dev/null") == 0;
    }
    if (ok) ok = run("fsck.f2fs -f --dry-run " + quote(device) + " >/dev/null") == 0;
    if (!loop.empty()) detach_loop(loop, path);
    return ok;
}

std::string fixture_volume(const std::string &name) {
    for (const recipe &r : recipes) {
        if (name != r.name) continue;
        std::string path = fixtures_root() + "/" + name + ".img";
        fixture_lock lock(name);
        if (exists(path)) return path;
        std::string tmp = path + ".tmp";
        if (!build_volume(r, tmp)) {
            unlink(tmp.c_str());
            return "";
        }
        rename(tmp.c_str(), path.c_str());
        return path;
    }
    return "";
}
