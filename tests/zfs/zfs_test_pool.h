// Test-only ZFS pool generator, written from the on-disk layouts: XDR
// name-value lists, block pointers (stored, gzip, lz4, embedded, gang),
// objects with indirect trees and holes, micro and fat ZAPs, space maps,
// labels with uberblock rings, and whole single-vdev pools whose allocation
// the generator knows block by block (the oracle of the module tests).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

using byte_vector = std::vector<uint8_t>;
using blkptr_bytes = std::array<uint8_t, 128>;
using dnode_bytes = std::array<uint8_t, 512>;

constexpr uint64_t test_alloc_start = 4194304;
constexpr uint64_t test_label_bytes = 262144;

void put_le16(uint8_t *p, uint64_t v);
void put_le32(uint8_t *p, uint64_t v);
void put_le64(uint8_t *p, uint64_t v);
uint64_t get_le64(const uint8_t *p);

// ---- XDR name-value lists ----
struct nv_list {
    byte_vector pairs;
};
void nv_u64(nv_list &list, const std::string &name, uint64_t value, int32_t type = 8);
// Types whose value is one XDR word (2-6, 21-23).
void nv_u32(nv_list &list, const std::string &name, uint32_t value, int32_t type);
void nv_boolean(nv_list &list, const std::string &name);
void nv_string(nv_list &list, const std::string &name, const std::string &value);
void nv_nvlist(nv_list &list, const std::string &name, const nv_list &child);
void nv_nvlist_array(nv_list &list, const std::string &name, const std::vector<nv_list> &children);
// Any pair with its value already encoded (arrays, unknown types).
void nv_raw(nv_list &list, const std::string &name, int32_t type, uint32_t count, const byte_vector &value);
byte_vector nv_encode(const nv_list &list);  // version, flags, pairs, end mark
byte_vector nv_pack(const nv_list &list);    // four-byte XDR header + encoded list

// ---- Pool image and block pointers ----
struct dva_range {
    uint64_t offset;  // bytes from the start of the allocatable area
    uint64_t asize;
};

struct test_pool {
    byte_vector image;  // the whole device
    uint32_t ashift = 9;
    uint64_t alloc_next = 0;   // bump allocator, allocatable-area bytes
    uint64_t alloc_limit = 0;  // the allocator may not pass this
    std::vector<dva_range> visible;  // DVAs reachable by a traversal of the tree they sit in
    std::vector<dva_range> hidden;   // gang members and nested gang headers
    std::mt19937_64 rng;
};

// Compression numbers written into block pointers. 3 is a compression the
// reader does not know: the data is stored raw under that number.
constexpr int test_off = 2;
constexpr int test_unknown = 3;
constexpr int test_gzip1 = 5;
constexpr int test_gzip6 = 10;
constexpr int test_gzip9 = 13;
constexpr int test_lz4 = 15;

struct block_opts {
    int compression = test_off;
    int copies = 1;
    bool embedded = false;
    bool gang = false;
    uint8_t type = 0;
};

void pool_init(test_pool &pool, uint64_t device_bytes, uint32_t ashift, uint64_t seed);
uint64_t pool_alloc(test_pool &pool, uint64_t bytes);
void pool_write(test_pool &pool, uint64_t vdev_offset, const uint8_t *data, size_t length);
// The payload the compression produces (lz4 with its length prefix), empty
// when it is no smaller than the data.
byte_vector compress_payload(int compression, const byte_vector &data);
blkptr_bytes make_block(test_pool &pool, const byte_vector &data, int level, const block_opts &opts);
void set_dva(blkptr_bytes &bp, int dva, uint64_t offset, uint64_t asize, bool gang = false, uint64_t vdev = 0);
void set_props(blkptr_bytes &bp, uint64_t lsize, uint64_t psize, int compression, int level, bool embedded = false);

// ---- Objects ----
struct object_opts {
    uint8_t type = 1;
    uint8_t bonus_type = 0;
    byte_vector bonus;
    uint32_t block_bytes = 16384;
    int nblkptr = 3;
    int indirect_shift = 14;
    bool holes = true;  // all-zero data blocks become holes
    std::function<block_opts(int level, uint64_t blkid)> block;  // default: stored
};
dnode_bytes write_object(test_pool &pool, const byte_vector &data, const object_opts &opts);

struct zap_entry {
    std::string name;
    uint64_t value;
    int int_bytes = 8;
    int value_count = 1;
};
byte_vector micro_zap(const std::vector<zap_entry> &entries, size_t block_bytes);
// Header block plus `leaves` leaf blocks; flag bit 0 counts names in
// eight-byte units.
byte_vector fat_zap(const std::vector<zap_entry> &entries, size_t block_bytes, uint64_t flags, int leaves = 1);

struct sm_entry {
    enum kind_t { one_word, two_word, debug } kind;
    bool allocated;
    uint64_t offset_units;
    uint64_t run_units;
    uint64_t vdev;
    uint64_t txg;
};
byte_vector encode_space_map(const std::vector<sm_entry> &entries);
byte_vector space_map_bonus(uint64_t object, uint64_t length, uint64_t allocated);

// The meta object set: dnodes by object number, written as the meta-dnode's
// data, then the object-set block; returns the root block pointer.
blkptr_bytes write_mos(test_pool &pool, const std::vector<std::pair<uint64_t, dnode_bytes>> &objects,
                       const object_opts &meta, const block_opts &objset);

// ---- Labels ----
void write_label_nvlist(test_pool &pool, int label, const byte_vector &packed);
void write_uberblock(test_pool &pool, int label, uint32_t slot_shift, uint64_t slot, uint64_t txg,
                     uint64_t timestamp, const blkptr_bytes &root, int mmp_sequence = -1);
uint64_t label_offset(uint64_t device_bytes, int label);

// ---- Whole pools ----
struct pool_scenario {
    uint64_t seed = 1;
    uint32_t ashift = 9;
    uint32_t ms_shift = 21;
    int metaslabs = 8;
    uint64_t slack_bytes = 65536;  // allocatable bytes past the last whole metaslab
    uint64_t gap_bytes = 3584;     // unallocatable bytes before the back labels
    bool rotate_compression = false;  // MOS blocks cycle through stored, gzip and lz4
    int mos_compression = test_off;
    int copies = 1;
    int meta_nblkptr = 3;  // 1 gives the meta-dnode an indirect level
    bool fat_directory = false;
    bool mos_in_space_map = true;  // metaslab 0 (the MOS) allocated in its space map
    bool logs = false;
    bool unflushed = true;
    bool fat_log_zap = false;
    bool gang_array = false;
    bool embedded = false;
    int unreadable_metaslab = -1;  // its space map's data block cannot be decompressed
    bool unreadable_last_log = false;
    bool unreadable_log_zap = false;
    bool runaway_range = false;  // a space-map range that runs past the device end
    bool damaged_frees = false;  // frees over metaslab 0 (the MOS) and from the next-to-last one past the device end
    uint64_t label_asize = 0;    // asize the label claims; 0: the real one
};

struct built_pool {
    byte_vector image;
    std::vector<uint8_t> expected;  // one entry per 512-byte block: 1 used
    uint64_t estimate_blocks;       // (8 MiB + allocated bytes of the space maps) / 512
    uint64_t metaslab_count;
    uint64_t log_count;
    std::string name;
    uint64_t pool_guid;
    uint64_t asize;
    std::vector<dva_range> mos_blocks;  // every DVA of the MOS trees and of the root block pointer
};
built_pool build_pool(const pool_scenario &scenario);

void write_file(const std::string &path, const byte_vector &data);
byte_vector read_file(const std::string &path);
