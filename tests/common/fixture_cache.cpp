// The library tests' shared fixture cache (see fixture_cache.h).
#include "fixture_cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace fixture_cache {

// Builds each fixture a single time and hands out its path, with helpers for shell commands, byte
// access and loop devices. A call to build_once gets the folder from dir, looks for the finished
// path, then takes a path_lock and looks again before running the recipe on a temporary name. The
// lock and the final rename are what keep parallel processes apart. The other helpers pass paths
// through quote to run, and each device from attach_loop should go back through detach_loop.
static bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string dir(const std::string &area) {
    std::string root = FIXTURE_CACHE_ROOT;
    mkdir(root.c_str(), 0755);
    std::string d = root + "/" + area;
    // Another process may make the folder first, so a failed mkdir counts as an error only when
    // nothing is there afterwards.
    if (mkdir(d.c_str(), 0755) != 0 && !exists(d)) throw std::runtime_error("cannot make " + d);
    return d;
}

int run(const std::string &command, std::string *out) {
    FILE *p = popen(command.c_str(), "r");
    if (!p) return -1;
    char buf[65536];
    size_t n;
    // The output is read to its end even without out, so a command that prints a lot is not cut
    // off by a closed pipe.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        if (out) out->append(buf, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string quote(const std::string &s) {
    std::string out = "'";
    // A single quote closes the string, adds an escaped quote and opens it again: it's becomes
    // 'it'\''s'.
    for (char ch : s) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
}

// Holds an exclusive lock on <path>.lock while alive.
struct path_lock {
    int fd;
    explicit path_lock(const std::string &path) {
        // O_CLOEXEC keeps commands started by run from inheriting the descriptor, which would hold
        // the lock after close.
        fd = open((path + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
        if (fd < 0 || flock(fd, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + path);
    }
    ~path_lock() { close(fd); }
    path_lock(const path_lock &) = delete;
    path_lock &operator=(const path_lock &) = delete;
};

std::string build_once(const std::string &area, const std::string &name,
                       const std::function<bool(const std::string &tmp)> &make) {
    std::string path = dir(area) + "/" + name;
    if (exists(path)) return path;
    path_lock lock(path);
    // The process that held the lock before us may have just made it.
    if (exists(path)) return path;
    std::string tmp = path + ".tmp";
    std::string why = "failed";
    // Clears what a killed run may have left; the lock ensures no one else is using this name.
    run("rm -rf " + quote(tmp));
    bool made = false;
    try {
        made = make(tmp);
    } catch (const std::exception &e) {
        why = e.what();
    }
    if (made && rename(tmp.c_str(), path.c_str()) == 0) return path;
    run("rm -rf " + quote(tmp));
    throw std::runtime_error("cannot make fixture " + area + "/" + name + ": " + why);
}

std::string copy_of(const std::string &path, const std::string &tag) {
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    // A dot in a folder name is no extension: /a.b/disk with tag t and pid 42 gives
    // /a.b/disk.t.42.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) dot = path.size();
    std::string copy = path.substr(0, dot) + "." + tag + "." + std::to_string(getpid()) + path.substr(dot);
    if (run("cp --sparse=always " + quote(path) + " " + quote(copy)) != 0)
        throw std::runtime_error("cannot copy " + path);
    return copy;
}

std::vector<uint8_t> read_at(const std::string &path, uint64_t offset, size_t length) {
    std::vector<uint8_t> data(length);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    ssize_t n = pread(fd, data.data(), length, off_t(offset));
    close(fd);
    if (n != ssize_t(length)) throw std::runtime_error("short read of " + path);
    return data;
}

void write_at(const std::string &path, uint64_t offset, const void *data, size_t length) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    ssize_t n = pwrite(fd, data, length, off_t(offset));
    close(fd);
    if (n != ssize_t(length)) throw std::runtime_error("short write to " + path);
}

std::string attach_loop(const std::string &file, int sector_size, bool read_only) {
    for (int attempt = 0; attempt < 10; attempt++) {
        std::string loop;
        run("losetup -f --show -b " + std::to_string(sector_size) + (read_only ? " -r " : " ") + quote(file) +
                " 2>/dev/null",
            &loop);
        while (!loop.empty() && loop.back() == '\n') loop.pop_back();
        if (!loop.empty()) return loop;
        usleep(100000);
    }
    return "";
}

void detach_loop(const std::string &loop, const std::string &file) {
    run("blockdev --flushbufs " + quote(loop) + " 2>/dev/null");
    run("losetup -d " + quote(loop));
    for (int i = 0; i < 100; i++) {
        std::string attached;
        run("losetup -j " + quote(file), &attached);
        // The colon keeps /dev/loop1 from matching /dev/loop10.
        if (attached.find(loop + ":") == std::string::npos) return;
        usleep(50000);
    }
}

}  // namespace fixture_cache
