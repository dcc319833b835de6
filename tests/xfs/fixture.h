// Real XFS images for the library tests, made by Debian's mkfs.xfs at test
// time and kept in the shared fixture cache (area "xfs"), plus helpers to run
// xfs_db and to set up a library mount record from an image without devices.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fixture_cache.h"
#include "format/xfs_mount.h"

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
// A private copy of a fixture (for tests that change it); removed by the caller.
std::string copy_of(const std::string &name, const std::string &tag);

// "field = value" lines of xfs_db -r -c <commands> on an image.
std::map<std::string, std::string> xfs_db_fields(const std::string &img,
                                                 const std::vector<std::string> &commands);
std::string xfs_db(const std::string &img, const std::vector<std::string> &commands);

// A mount record with superblock, features and geometry filled from the
// image's primary superblock (no devices, no groups).
void load_geometry(const std::string &img, xfs_mount *mp);

}  // namespace xfs_fixture
