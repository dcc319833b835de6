// What the test-only change driver's command files share: the mounted
// filesystem, small helpers and the dispatch of the mapping commands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "btree/xfs_btree.h"

struct xfs_mount;
struct xfs_perag;

namespace change_driver {

extern xfs_mount *mp;
xfs_perag *perag(uint32_t agno);
uint32_t num(const std::string &s);
int fail(const char *what, int error);
// The inodes a command names: its numbers, or "all" (every inode in use).
int named_inodes(const std::vector<std::string> &a, std::vector<uint64_t> *out);
void print_mapping(const char *fork, const xfs_bmbt_irec &m);
// Runs a mapping, reverse-mapping or reference-count command: its status,
// or -1 when the command is none of them.
int run_map_command(const std::vector<std::string> &a);
// The same for the realtime, symbolic-link, quota and exchange commands.
int run_space_command(const std::vector<std::string> &a);
// The same for the extended-attribute commands.
int run_attr_command(const std::vector<std::string> &a);

}  // namespace change_driver
