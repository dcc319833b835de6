// Real XFS images for the library tests, made by Debian's mkfs.xfs at test
// time and cached in the build tree (built once under a lock, published by
// rename), plus helpers to run xfs_db and to set up a library mount record
// from an image without devices.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "xfs_mount.h"

namespace xfs_fixture {

struct recipe {
    const char *name;
    const char *mkfs_options;
    const char *size;
    bool populate;  // loop-mount and fill (v5 only: this kernel refuses v4)
    bool proto;     // fill through a mkfs protofile (v4)
};

// Every fixture the tests use.
const std::vector<recipe> &all();
const recipe &by_name(const std::string &name);

// Path of the fixture image, building it on first use.
std::string image(const std::string &name);
std::string cache_dir();
// Runs a shell command; returns its exit status and appends its stdout.
int run(const std::string &command, std::string *out = nullptr);
// A private copy of a fixture (for tests that change it); removed by the caller.
std::string copy_of(const std::string &name, const std::string &tag);

// "field = value" lines of xfs_db -r -c <commands> on an image.
std::map<std::string, std::string> xfs_db_fields(const std::string &img,
                                                 const std::vector<std::string> &commands);
std::string xfs_db(const std::string &img, const std::vector<std::string> &commands);

// Raw bytes of an image.
std::vector<uint8_t> read_at(const std::string &img, uint64_t offset, size_t len);
void write_at(const std::string &img, uint64_t offset, const void *data, size_t len);

// A mount record with superblock, features and geometry filled from the
// image's primary superblock (no devices, no groups).
void load_geometry(const std::string &img, xfs_mount *mp);

}  // namespace xfs_fixture
