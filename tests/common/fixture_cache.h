// The cache of fixtures the library tests share: volumes made once per build
// tree by Debian's own tools, kept under build/lib-fixtures/<area>, and the
// small helpers the recipes and tests need around them (shell commands,
// private copies, bytes at an offset, loop devices). Every test process may
// ask for the same fixture at once: a fixture is made under an exclusive lock
// in a temporary name and renamed into place, so nobody sees half of one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fixture_cache {

// The cache folder of one area ("btrfs", "xfs", "f2fs"), made on first use.
std::string dir(const std::string &area);

// The path dir(area)/name, made once by make(tmp) when it does not exist
// yet. make builds a file or a folder at tmp and returns false (or throws)
// on failure; tmp is then removed and std::runtime_error is thrown.
std::string build_once(const std::string &area, const std::string &name,
                       const std::function<bool(const std::string &tmp)> &make);

// Runs a shell command; its exit status (-1 when it did not exit). Its
// standard output goes to *out when given, and is discarded otherwise.
int run(const std::string &command, std::string *out = nullptr);
// s quoted for the shell.
std::string quote(const std::string &s);

// A private copy of path beside it (sparse), for a test that changes it:
// "<path without extension>.<tag>.<pid><extension>". The caller removes it.
std::string copy_of(const std::string &path, const std::string &tag);

// length bytes of path at offset (std::runtime_error when short).
std::vector<uint8_t> read_at(const std::string &path, uint64_t offset, size_t length);
// Writes length bytes into path at offset (std::runtime_error when short).
void write_at(const std::string &path, uint64_t offset, const void *data, size_t length);

// Attaches file to a free loop device, retrying (parallel tests race for
// free devices); the device's path, or empty.
std::string attach_loop(const std::string &file, int sector_size = 512, bool read_only = false);
// Flushes the loop device's writes into file and waits until the device is
// really gone, so the file cannot change after it was built.
void detach_loop(const std::string &loop, const std::string &file);

}  // namespace fixture_cache
