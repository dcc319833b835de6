// Helpers of the F2FS library tests (see test_f2fs_util.h). Fixture volumes
// and the trees loaded into them are made once per build tree through the
// shared fixture cache.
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

// mkdtemp writes the final name over the X characters, hence the local array. When it fails the
// constructor throws, so the destructor never runs rm -rf on an empty path.
temp_dir::temp_dir() {
    char buf[] = "/tmp/qv_f2fs_XXXXXX";
    if (!mkdtemp(buf)) throw std::runtime_error("mkdtemp");
    path = buf;
}

// Pass a temp_dir by reference: a copy would remove the directory as soon as the copy went out of
// scope.
temp_dir::~temp_dir() { run("rm -rf " + quote(path)); }

captured_messages::captured_messages() {
    file = tmpfile();
    f2fs_message_stream = file;
}

captured_messages::~captured_messages() {
    // The library must drop the pointer before the file is closed. The stream is set to null, not
    // to its former value, so two captures should not overlap.
    f2fs_message_stream = nullptr;
    fclose(file);
}

std::string captured_messages::text() {
    fflush(file);
    std::string out;
    // The position is the size because messages are appended and every call to this method leaves
    // the position at the end.
    long size = ftell(file);
    out.resize(size_t(size));
    rewind(file);
    size_t got = fread(out.data(), 1, out.size(), file);
    out.resize(got);
    // Back to the end, so that later messages follow the earlier ones and the next call measures
    // the full size. C also requires a seek between reading and writing the same stream.
    fseek(file, 0, SEEK_END);
    return out;
}

// Creates the file if needed and keeps what it already holds up to `bytes`; growth reads as zeros.
// Returns 0, or -1 on failure.
int truncate_file(const std::string &path, uint64_t bytes) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0) return -1;
    int ret = ftruncate(fd, off_t(bytes));
    close(fd);
    return ret;
}

std::string run_output(const std::string &command, int *status) {
    std::string out;
    int st = fixture_cache::run(command, &out);
    if (status) *status = st;
    return out;
}

static const char area[] = "f2fs";

static void write_file(const std::string &path, const std::string &data) {
    std::ofstream(path, std::ios::binary).write(data.data(), std::streamsize(data.size()));
}

// The generator is taken by reference and moves on with each byte, so the order of calls decides
// what every file holds.
static std::string random_bytes(std::mt19937 &rng, size_t n) {
    std::string s(n, '\0');
    for (char &ch : s) ch = char(rng());
    return s;
}

// Files at the inline-data limit and past it, a file with indirect nodes,
// symbolic links short and long, a hard link, a large directory, nesting,
// and names whose hashes take one, two and sixteen rounds.
static void build_tree(const std::string &root) {
    // A fixed seed gives the same contents on each build. A new random_bytes call in the middle
    // changes all the files after it.
    std::mt19937 rng(20240517);
    run("mkdir -p " + quote(root + "/many") + " " + quote(root + "/d1/d2/d3"));
    write_file(root + "/a.txt", random_bytes(rng, 100));
    write_file(root + "/inline_max", random_bytes(rng, 3344));
    write_file(root + "/inline_over", random_bytes(rng, 3345));
    write_file(root + "/mid.bin", random_bytes(rng, 200000));
    write_file(root + "/big.bin", random_bytes(rng, 12 * 1024 * 1024 + 123));
    write_file(root + "/empty", "");
    write_file(root + "/d1/d2/d3/deep.txt", random_bytes(rng, 5000));
    // Sizes run from 1 to 50 bytes and start over: f0 has 1 byte, f49 has 50, f50 has 1 again.
    for (int i = 0; i < 400; i++) write_file(root + "/many/f" + std::to_string(i), random_bytes(rng, 1 + i % 50));
    for (int len : {1, 2, 3, 15, 16, 17, 31, 32, 33, 100, 255}) {
        std::string name;
        // The length shifts the starting letter, so length 3 gives "dkr" (offsets 3, 10, 17).
        for (int i = 0; i < len; i++) name += char('a' + (i * 7 + len) % 26);
        if (name == "." || name == "..") continue;
        write_file(root + "/" + name, std::to_string(len));
    }
    symlink("a.txt", (root + "/short_link").c_str());
    // The target does not exist; a symbolic link only stores the text.
    symlink(std::string(3000, 'x').c_str(), (root + "/long_link").c_str());
    link((root + "/a.txt").c_str(), (root + "/hard_link").c_str());
}

std::string fixture_tree() {
    return fixture_cache::build_once(area, "tree", [](const std::string &tmp) {
        build_tree(tmp);
        return true;
    });
}

static std::string casefold_tree() {
    return fixture_cache::build_once(area, "cftree", [](const std::string &tmp) {
        if (run("mkdir -p " + quote(tmp)) != 0) return false;
        for (const char *name : {"MiXeD", "ÄÖÜ straße", "ΣΊΣΥΦΟΣ", "İstanbul", "ǅemal", "Ǆ", "ﬃ",
                                 "Ångström Å", "한국어", "ᾼ", "ŉ", "K", "plain", "emoji 😀", "x\xCC\x81\xCC\xA3"})
            write_file(tmp + "/" + name, name);
        return true;
    });
}

struct recipe {
    const char *name;
    uint64_t bytes;
    // Goes into the shell command unquoted, so that it can hold several options.
    const char *mkfs_options;
    bool load_tree;
    bool casefold_names;
    bool sector_4k;
};

// odd_size is 100 MiB plus 7 blocks and 1000 bytes, which is a whole number of neither 4096-byte
// blocks nor 512-byte sectors.
static const recipe recipes[] = {
    {"fresh", 128ull << 20, "", false, false, false},
    {"populated", 128ull << 20, "", true, false, false},
    {"extra", 128ull << 20, "-O extra_attr,inode_checksum,sb_checksum,inode_crtime,project_quota", true, false,
     false},
    {"sector4k", 128ull << 20, "", true, false, true},
    {"large_nat", 4ull << 30, "-i", false, false, false},
    {"odd_size", (100ull << 20) + 7 * 4096 + 1000, "", true, false, false},
    {"casefold", 64ull << 20, "-O casefold -C utf8", true, true, false},
    {"compress", 128ull << 20, "-O extra_attr,compression", false, false, false},
    {"quota", 128ull << 20, "-O extra_attr,quota,project_quota", true, false, false},
};

// Makes the volume in the file at `path`, through a loop device when 4096-byte sectors are wanted.
// Returns false as soon as a step fails, but a loop device once attached is detached on the way
// out.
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
        // The tree comes from the cache too, so the first build of a volume may build a tree
        // inside the outer build_once call.
        std::string tree = r.casefold_names ? casefold_tree() : fixture_tree();
        ok = run("sload.f2fs -f " + quote(tree) + " " + quote(device) + " >/dev/null") == 0;
    }
    // A volume that the checker refuses counts as a failed build.
    if (ok) ok = run("fsck.f2fs -f --dry-run " + quote(device) + " >/dev/null") == 0;
    if (!loop.empty()) detach_loop(loop, path);
    return ok;
}

// Returns an empty string for an unknown name or when the build throws, so callers must check the
// path before they use it.
std::string fixture_volume(const std::string &name) {
    for (const recipe &r : recipes) {
        if (name != r.name) continue;
        try {
            return fixture_cache::build_once(area, name + ".img",
                                             [&](const std::string &tmp) { return build_volume(r, tmp); });
        } catch (const std::exception &e) {
            fprintf(stderr, "%s\n", e.what());
            return "";
        }
    }
    return "";
}

f2fs_dentry new_entry(const char *name, uint8_t type, uint32_t pino, uint32_t mode) {
    // Value initialisation zeroes every field not set below, which is where owner and group 0 come
    // from.
    f2fs_dentry de{};
    de.name = reinterpret_cast<const uint8_t *>(name);
    de.len = int32_t(strlen(name));
    de.file_type = type;
    de.mode = mode;
    de.pino = pino;
    return de;
}
