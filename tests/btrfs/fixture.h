// Test fixtures for the Btrfs library: filesystem images made by Debian's
// mkfs.btrfs (from a seeded source tree, or loop-mounted and filled), kept in
// the shared fixture cache (area "btrfs"; the source tree is its "src"), and
// handles opened on them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fixture_cache.h"

namespace btrfs_fixture {

// Path of a fixture image (made once). Names: "single", "dup", "csum-crc32c",
// "csum-xxhash", "csum-sha256", "csum-blake2", "node-4k", "node-64k", "mixed", "no-fst", "holes" (without
// the no-holes feature), "quota" (quota groups on),
// "reflink" (loop-mounted: 60 reflinked copies, a snapshot, zstd files), "node-64k-roomy"
// (4 GiB, 64 KiB nodes, a 256 MiB metadata chunk mostly free), "dup-roomy" (512 MiB, DUP),
// "v1-cache" (4 GiB, free space cache version 1 written by the kernel, no free space tree).
std::string image(const std::string &name);
// Member files of a multi-device set: "raid1", "raid10", "raid5", "raid6".
std::vector<std::string> image_set(const std::string &name);
// A private copy of a fixture image that a test may change; removed by the caller.
std::string scratch_copy(const std::string &name, const std::string &tag);
// `btrfs inspect-internal dump-tree ARGS IMAGE...` output, cached per image.
std::string dump_tree(const std::string &args, const std::vector<std::string> &images);

}  // namespace btrfs_fixture

struct btrfs_fs_handle;

namespace btrfs_fixture {

// Opens an image (or the members of a set, registered first so that no
// system-wide scan runs) with open flags; null on failure.
btrfs_fs_handle *open_image(const std::vector<std::string> &members, unsigned flags = 0x2);
// A handle good enough for buffer, cache and checker tests: super block copy
// from an image (or zeroes), no devices, nothing read.
btrfs_fs_handle *bare_handle(const std::string &image_for_super = "");
void free_bare_handle(btrfs_fs_handle *fs);

}  // namespace btrfs_fixture
