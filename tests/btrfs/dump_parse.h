// Parsers for `btrfs inspect-internal dump-tree` output, the independent
// oracle of the tree and chunk tests.
#pragma once

#include <cstdint>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace dump_parse {

// num_stripes comes from its own line of the dump, independently of how many stripe lines were
// collected. Numbers stay 0 and type stays empty until their line is read.
struct chunk {
    uint64_t start, length;
    std::string type;
    uint64_t num_stripes, sub_stripes;
    std::vector<std::pair<uint64_t, uint64_t>> stripes;  // devid, offset
};

// Reads line by line: a key line opens a new chunk, and later length, count and stripe lines fill
// the most recent one. Detail lines before the first key are ignored, because there is no chunk to
// hold them.
inline std::vector<chunk> chunks(const std::string &dump) {
    std::vector<chunk> out;
    std::regex head(R"(key \(FIRST_CHUNK_TREE CHUNK_ITEM (\d+)\))");
    std::regex body(R"(^\s+length (\d+) owner \d+ stripe_len \d+ type (\S+))");
    std::regex count(R"(^\s+num_stripes (\d+) sub_stripes (\d+))");
    std::regex stripe(R"(^\s+stripe \d+ devid (\d+) offset (\d+))");
    size_t pos = 0;
    std::smatch m;
    while (pos < dump.size()) {
        size_t eol = dump.find('\n', pos);
        // A last line without a newline is still parsed; pos then becomes size + 1 and ends the
        // loop.
        if (eol == std::string::npos) eol = dump.size();
        std::string line = dump.substr(pos, eol - pos);
        pos = eol + 1;
        if (std::regex_search(line, m, head)) {
            out.push_back({std::stoull(m[1]), 0, "", 0, 0, {}});
        } else if (!out.empty() && std::regex_search(line, m, body)) {
            out.back().length = std::stoull(m[1]);
            out.back().type = m[2];
        } else if (!out.empty() && std::regex_search(line, m, count)) {
            out.back().num_stripes = std::stoull(m[1]);
            out.back().sub_stripes = std::stoull(m[2]);
        } else if (!out.empty() && std::regex_search(line, m, stripe)) {
            out.back().stripes.push_back({std::stoull(m[1]), std::stoull(m[2])});
        }
    }
    return out;
}

// Leaf start -> item count, from the "leaf N items M" lines.
inline std::map<uint64_t, uint64_t> leaves(const std::string &dump) {
    std::map<uint64_t, uint64_t> out;
    // The match stops before the line's own newline, leaving it to introduce a leaf on the very
    // next line.
    std::regex re(R"((?:^|\n)leaf (\d+) items (\d+) free space)");
    for (auto it = std::sregex_iterator(dump.begin(), dump.end(), re); it != std::sregex_iterator(); ++it)
        out[std::stoull((*it)[1])] = std::stoull((*it)[2]);
    return out;
}

struct file_extent {
    uint64_t file_offset, disk_bytenr, disk_num_bytes, offset, num_bytes;
    int compression;
};

// Regular extents of one inode of a filesystem tree dump.
inline std::vector<file_extent> file_extents(const std::string &dump, uint64_t ino) {
    // One match spans several consecutive lines, so their order in the dump matters. Requiring
    // "type 1 (regular)" skips other extent types, and the space after the inode number keeps 25
    // from matching 257.
    std::vector<file_extent> out;
    std::regex re("key \\(" + std::to_string(ino) +
                  R"( EXTENT_DATA (\d+)\)[^\n]*\n[^\n]*type 1 \(regular\)\n\s+extent data disk byte (\d+) nr (\d+)\n)"
                  R"(\s+extent data offset (\d+) nr (\d+) ram \d+\n\s+extent compression (\d+))");
    for (auto it = std::sregex_iterator(dump.begin(), dump.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back({std::stoull((*it)[1]), std::stoull((*it)[2]), std::stoull((*it)[3]), std::stoull((*it)[4]),
                       std::stoull((*it)[5]), std::stoi((*it)[6])});
    return out;
}

// Inode number of a name in a directory (DIR_ITEM of the parent).
inline uint64_t inode_of(const std::string &dump, uint64_t dir, const std::string &name) {
    // The name goes into the pattern as it is, so it must not contain regex metacharacters. The
    // closing newline stops "a" from matching "ab".
    std::regex re("key \\(" + std::to_string(dir) + R"( DIR_ITEM \d+\)[^\n]*\n\s+location key \((\d+) INODE_ITEM 0\)[^\n]*\n[^\n]*\n\s+name: )" + name + "\n");
    std::smatch m;
    // 0 means that the name was not found.
    return std::regex_search(dump, m, re) ? std::stoull(m[1]) : 0;
}

// Tree ids named by the root tree's ROOT_ITEMs.
inline std::vector<uint64_t> root_item_ids(const std::string &dump) {
    std::vector<uint64_t> out;
    std::regex re(R"(item \d+ key \((\d+|[A-Z_]+) ROOT_ITEM (\d+)\))");
    // Ids are unsigned, so -9 is stored wrapped, as 18446744073709551607.
    static const std::map<std::string, uint64_t> names = {
        {"EXTENT_TREE", 2}, {"DEV_TREE", 4}, {"FS_TREE", 5}, {"CSUM_TREE", 7}, {"QUOTA_TREE", 8},
        {"UUID_TREE", 9}, {"FREE_SPACE_TREE", 10}, {"BLOCK_GROUP_TREE", 11}, {"DATA_RELOC_TREE", uint64_t(-9)}};
    for (auto it = std::sregex_iterator(dump.begin(), dump.end(), re); it != std::sregex_iterator(); ++it) {
        std::string id = (*it)[1];
        // Ids printed as digits are converted directly and known names are looked up; an unknown
        // name becomes 0 and is dropped below.
        uint64_t v = isdigit(uint8_t(id[0])) ? std::stoull(id) : (names.count(id) ? names.at(id) : 0);
        if (v) out.push_back(v);
    }
    return out;
}

}  // namespace dump_parse
