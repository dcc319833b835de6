// Primitives of the test pool generator: byte helpers, XDR lists, block
// pointers and the blocks they name, objects, ZAPs, space maps, the meta
// object set and labels. Failures of the generator itself throw.
#include "zfs_test_pool.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <lz4.h>
#include <stdexcept>
#include <zlib.h>

// Writes the on-disk structures of a pool into a memory image, each layer using the one below.
// Blocks take space from a cursor that moves forward, are copied into the image and come back as
// block pointers; objects collect those pointers in a dnode, and the dnodes form the meta object
// set whose pointer goes into the uberblocks. The pool structure holds what the layers share:
// image, cursor, random generator and the lists of visible and hidden blocks. It must be set up by
// pool_init before anything else touches it. A parent is written after its children, because it
// contains their pointers.
void put_le16(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 2; i++) p[i] = uint8_t(v >> (8 * i));
}
void put_le32(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
void put_le64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i));
}
uint64_t get_le64(const uint8_t *p) {
    uint64_t v = 0;
    // Starts at the highest byte, so byte 0 ends up in the low bits: bytes 01 02 followed by zeros
    // give 0x0201.
    for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
    return v;
}

static void require(bool ok, const char *what) {
    if (!ok) throw std::runtime_error(what);
}

// ---- XDR ----

static void xdr_u32(byte_vector &b, uint32_t v) {
    // XDR is big-endian, the reverse of the put_le helpers used for the other structures.
    for (int i = 3; i >= 0; i--) b.push_back(uint8_t(v >> (8 * i)));
}
static void xdr_u64(byte_vector &b, uint64_t v) {
    xdr_u32(b, uint32_t(v >> 32));
    xdr_u32(b, uint32_t(v));
}
static void xdr_string(byte_vector &b, const std::string &s) {
    // The length written leaves out the padding: "ashift" takes 4 + 6 + 2 = 12 bytes. Padding is
    // measured on the whole vector, so the vector must be a multiple of 4 long on entry.
    xdr_u32(b, uint32_t(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    while (b.size() % 4) b.push_back(0);
}

void nv_raw(nv_list &list, const std::string &name, int32_t type, uint32_t count, const byte_vector &value) {
    byte_vector pair;
    xdr_string(pair, name);
    xdr_u32(pair, uint32_t(type));
    xdr_u32(pair, count);
    pair.insert(pair.end(), value.begin(), value.end());
    // The size counts the two size words as well. A 64-bit value named "guid" has 8 bytes of name,
    // 4 of type, 4 of count and 8 of value: 24 + 8 = 32.
    uint32_t size = uint32_t(pair.size() + 8);
    xdr_u32(list.pairs, size);
    // Neither size is ever zero, so a pair cannot be mistaken for the two zero words that end a
    // list.
    xdr_u32(list.pairs, size + 16);
    list.pairs.insert(list.pairs.end(), pair.begin(), pair.end());
}

void nv_u64(nv_list &list, const std::string &name, uint64_t value, int32_t type) {
    byte_vector v;
    xdr_u64(v, value);
    nv_raw(list, name, type, 1, v);
}
void nv_u32(nv_list &list, const std::string &name, uint32_t value, int32_t type) {
    byte_vector v;
    xdr_u32(v, value);
    nv_raw(list, name, type, 1, v);
}
// Has no value and a count of 0; the presence of the name is the information.
void nv_boolean(nv_list &list, const std::string &name) { nv_raw(list, name, 1, 0, {}); }
void nv_string(nv_list &list, const std::string &name, const std::string &value) {
    byte_vector v;
    xdr_string(v, value);
    nv_raw(list, name, 9, 1, v);
}
void nv_nvlist(nv_list &list, const std::string &name, const nv_list &child) {
    // The child is encoded here and copied in, so later additions to it do not reach this list.
    nv_raw(list, name, 19, 1, nv_encode(child));
}
void nv_nvlist_array(nv_list &list, const std::string &name, const std::vector<nv_list> &children) {
    byte_vector v;
    for (const nv_list &child : children) {
        // Each element brings its own header and terminator and they simply follow one another;
        // the count in the pair tells how many there are.
        byte_vector one = nv_encode(child);
        v.insert(v.end(), one.begin(), one.end());
    }
    nv_raw(list, name, 20, uint32_t(children.size()), v);
}
byte_vector nv_encode(const nv_list &list) {
    byte_vector b;
    xdr_u32(b, 0);  // version
    xdr_u32(b, 1);  // unique names
    b.insert(b.end(), list.pairs.begin(), list.pairs.end());
    // Two zero words in place of the sizes of a next pair end the list.
    xdr_u32(b, 0);
    xdr_u32(b, 0);
    return b;
}
byte_vector nv_pack(const nv_list &list) {
    // Four bytes that name the encoding, XDR, and the byte order. They stand once before the
    // outermost list; nested lists go through nv_encode and have none.
    byte_vector b{1, 1, 0, 0};
    byte_vector body = nv_encode(list);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// ---- Pool image, blocks ----

void pool_init(test_pool &pool, uint64_t device_bytes, uint32_t ashift, uint64_t seed) {
    // Seeded before the fill, so one seed gives the same old data and the same later draws by the
    // callers.
    pool.rng.seed(seed);
    pool.ashift = ashift;
    pool.image.resize(device_bytes);
    // Free space holds old data, never zeros: a block left out of an image
    // cannot pass for a restored one.
    for (size_t i = 0; i + 8 <= device_bytes; i += 8) put_le64(&pool.image[i], pool.rng());
    pool.alloc_next = 0;
    // Leaves out the area in front and the two labels at the end. Callers may lower it afterwards
    // to confine their blocks.
    pool.alloc_limit = device_bytes - test_alloc_start - 2 * test_label_bytes;
    pool.visible.clear();
    pool.hidden.clear();
}

uint64_t pool_alloc(test_pool &pool, uint64_t bytes) {
    uint64_t unit = uint64_t(1) << pool.ashift;
    // Rounds up to the allocation unit: with ashift 12 and the cursor at 4608, a block starts at
    // 8192. The space skipped is not used again, and nothing is ever returned to the allocator.
    uint64_t offset = (pool.alloc_next + unit - 1) / unit * unit;
    // Checked before the cursor moves, so a failed request leaves the allocator as it was.
    require(offset + bytes <= pool.alloc_limit, "test pool allocator full");
    pool.alloc_next = offset + bytes;
    return offset;
}

void pool_write(test_pool &pool, uint64_t vdev_offset, const uint8_t *data, size_t length) {
    // Offsets here count from the allocatable area, while the label writers address the image from
    // its first byte.
    require(test_alloc_start + vdev_offset + length <= pool.image.size(), "write past the device");
    memcpy(&pool.image[test_alloc_start + vdev_offset], data, length);
}

byte_vector compress_payload(int compression, const byte_vector &data) {
    byte_vector out;
    if (compression >= test_gzip1 && compression <= test_gzip9) {
        uLongf length = compressBound(uLong(data.size()));
        out.resize(length);
        // The length is the buffer's capacity going in and the compressed size coming out.
        // Subtracting 4 turns the constant into a zlib level, so gzip levels 1 to 9 must be
        // numbered 5 to 13.
        require(compress2(out.data(), &length, data.data(), uLong(data.size()), compression - 4) == Z_OK, "zlib");
        out.resize(length);
    } else if (compression == test_lz4) {
        out.resize(4 + size_t(LZ4_compressBound(int(data.size()))));
        int length = LZ4_compress_default(reinterpret_cast<const char *>(data.data()),
                                          reinterpret_cast<char *>(out.data() + 4), int(data.size()),
                                          int(out.size() - 4));
        require(length > 0, "lz4");
        // ZFS puts the compressed length in front of LZ4 data, big-endian: 300 bytes give 00 00 01
        // 2C. Without it a reader could not tell the stream from the padding behind it.
        for (int i = 0; i < 4; i++) out[i] = uint8_t(uint32_t(length) >> (24 - 8 * i));
        out.resize(4 + size_t(length));
    } else {
        return data;
    }
    // An empty result means that compression gained nothing, and the caller has to store the data
    // raw or give up.
    if (out.size() >= data.size()) return {};
    return out;
}

void set_dva(blkptr_bytes &bp, int dva, uint64_t offset, uint64_t asize, bool gang, uint64_t vdev) {
    // Sizes and offsets are in 512-byte sectors: 4096 bytes at offset 8192 become 8 and 16. The
    // vdev number starts at bit 32 and the gang flag is the top bit of the second word.
    put_le64(&bp[16 * dva], (asize / 512) | vdev << 32);
    put_le64(&bp[16 * dva + 8], offset / 512 | (gang ? uint64_t(1) << 63 : 0));
}

void set_props(blkptr_bytes &bp, uint64_t lsize, uint64_t psize, int compression, int level, bool embedded) {
    // Bit 63 marks little-endian data, which is how all structures here are written.
    uint64_t props = uint64_t(compression) << 32 | uint64_t(level) << 56 | uint64_t(1) << 63;
    if (embedded)
        props |= (lsize - 1) | (psize - 1) << 25 | uint64_t(1) << 39;
    else
        props |= (lsize / 512 - 1) | (psize / 512 - 1) << 16 | uint64_t(7) << 40;  // a checksum type, not read
    // Sizes are stored minus one, in sectors for normal blocks and in bytes for embedded ones:
    // 4096 logical and 1024 physical bytes become 7 and 1. The whole word is replaced, so the
    // object type has to be set afterwards.
    put_le64(&bp[48], props);
    put_le64(&bp[80], 42);  // birth txg
}

// Declared early because gangs and plain blocks build each other: make_gang calls this for its
// members.
static blkptr_bytes make_block_in(test_pool &pool, const byte_vector &data, int level, const block_opts &opts,
                                  bool hidden);

static blkptr_bytes make_embedded(const byte_vector &data, int level, const block_opts &opts) {
    byte_vector payload = opts.compression == test_off ? data : compress_payload(opts.compression, data);
    // An empty payload here means the data did not shrink. The limit is the 14 words of a pointer
    // left over for data, 14 * 8 = 112 bytes.
    require(!payload.empty() && payload.size() <= 112, "embedded payload too large");
    blkptr_bytes bp{};
    payload.resize(112, 0);
    size_t at = 0;
    for (int word = 0; word < 16; word++) {
        // Word 6 holds the properties and word 10 the birth txg, so the payload is laid around
        // them.
        if (word == 6 || word == 10) continue;
        memcpy(&bp[8 * word], &payload[at], 8);
        at += 8;
    }
    // Computed again from the data because payload has been padded to 112 bytes by now and no
    // longer shows its real size.
    uint64_t psize = opts.compression == test_off ? data.size() : compress_payload(opts.compression, data).size();
    uint64_t props = (data.size() - 1) | (psize - 1) << 25 | uint64_t(opts.compression) << 32 | uint64_t(1) << 39 |
                     uint64_t(opts.type) << 48 | uint64_t(level) << 56 | uint64_t(1) << 63;
    put_le64(&bp[48], props);
    return bp;
}

// Gang layout by logical size: two halves, the second a nested gang when it
// is large enough, with a hole between them.
static blkptr_bytes make_gang(test_pool &pool, const byte_vector &data, int level, const block_opts &opts,
                              bool hidden) {
    size_t lsize = data.size();
    // Starts as three zero pointers, and a zero pointer is a hole, so members not filled in below
    // need no further care.
    blkptr_bytes members[3] = {};
    block_opts plain;
    plain.compression = test_gzip6;
    if (lsize >= 1024) {
        // Rounded down to a sector, so the second part is the larger when they differ: 1536 bytes
        // split into 512 and 1024, and the second becomes a nested gang.
        size_t half = lsize / 2 / 512 * 512;
        byte_vector first(data.begin(), data.begin() + long(half)), second(data.begin() + long(half), data.end());
        // Members are recorded as hidden even when the gang itself is visible, so that just the
        // header shows up as a block of its own.
        members[0] = make_block_in(pool, first, level, plain, true);
        block_opts nested = plain;
        nested.gang = second.size() >= 1024;
        members[2] = make_block_in(pool, second, level, nested, true);
    } else {
        members[0] = make_block_in(pool, data, level, plain, true);
    }
    byte_vector header(512, 0);
    for (int i = 0; i < 3; i++) memcpy(&header[128 * i], members[i].data(), 128);
    // The header fills one sector but takes a whole allocation unit, 4096 bytes with ashift 12.
    uint64_t asize = std::max<uint64_t>(512, uint64_t(1) << pool.ashift);
    uint64_t offset = pool_alloc(pool, asize);
    pool_write(pool, offset, header.data(), header.size());
    (hidden ? pool.hidden : pool.visible).push_back({offset, asize});
    blkptr_bytes bp{};
    set_dva(bp, 0, offset, asize, true);
    // The gang pointer says uncompressed, with equal sizes, because each member is compressed
    // separately and the joined pieces are already plain data.
    set_props(bp, lsize, lsize, test_off, level);
    bp[54] = opts.type;
    return bp;
}

static blkptr_bytes make_block_in(test_pool &pool, const byte_vector &data, int level, const block_opts &opts,
                                  bool hidden) {
    // Comes before the size check: embedded data takes no space in the pool and need not be a
    // multiple of 512.
    if (opts.embedded) return make_embedded(data, level, opts);
    require(!data.empty() && data.size() % 512 == 0, "block size");
    if (opts.gang) return make_gang(pool, data, level, opts, hidden);
    int compression = opts.compression;
    byte_vector payload = data;
    // An unknown compression skips this step, so the data is stored raw while the pointer still
    // carries the unknown value.
    if (compression != test_off && compression != test_unknown) {
        payload = compress_payload(compression, data);
        if (payload.empty()) {
            // The pointer must describe what was stored, so falling back to raw data changes the
            // compression as well.
            compression = test_off;
            payload = data;
        }
    }
    // The physical size is in whole sectors: 1300 compressed bytes become 1536. With ashift 12 the
    // block then occupies 4096, and the bytes behind the payload keep their old contents.
    payload.resize((payload.size() + 511) / 512 * 512, 0);
    uint64_t unit = uint64_t(1) << pool.ashift;
    uint64_t asize = (payload.size() + unit - 1) / unit * unit;
    blkptr_bytes bp{};
    // Each copy gets its own space and address slot. At most three fit: a fourth would land at
    // byte 48, on the properties.
    for (int copy = 0; copy < opts.copies; copy++) {
        uint64_t offset = pool_alloc(pool, asize);
        pool_write(pool, offset, payload.data(), payload.size());
        set_dva(bp, copy, offset, asize);
        (hidden ? pool.hidden : pool.visible).push_back({offset, asize});
    }
    set_props(bp, data.size(), payload.size(), compression, level);
    // Byte 54 lies inside the word that set_props writes, so this must come after it.
    bp[54] = opts.type;
    return bp;
}

blkptr_bytes make_block(test_pool &pool, const byte_vector &data, int level, const block_opts &opts) {
    return make_block_in(pool, data, level, opts, false);
}

// ---- Objects ----

static bool all_zero(const uint8_t *p, size_t n) {
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

dnode_bytes write_object(test_pool &pool, const byte_vector &data, const object_opts &opts) {
    size_t bs = opts.block_bytes;
    // Empty data still makes an object of one block.
    uint64_t blocks = std::max<uint64_t>(1, (data.size() + bs - 1) / bs);
    auto block_opts_for = [&](int level, uint64_t blkid) {
        return opts.block ? opts.block(level, blkid) : block_opts{};
    };
    std::vector<blkptr_bytes> level_bps;
    for (uint64_t b = 0; b < blocks; b++) {
        byte_vector chunk(bs, 0);
        // The rest of the last chunk stays zero when the data ends inside it.
        if (b * bs < data.size()) memcpy(chunk.data(), &data[b * bs], std::min<size_t>(bs, data.size() - b * bs));
        // An all-zero chunk takes no space, and the options callback is not called for it.
        if (opts.holes && all_zero(chunk.data(), bs))
            level_bps.push_back(blkptr_bytes{});
        else
            level_bps.push_back(make_block(pool, chunk, 0, block_opts_for(0, b)));
    }
    int levels = 1;
    size_t per_block = (size_t(1) << opts.indirect_shift) / 128;
    // Adds a level until the pointers fit the dnode: 10 pointers at 8 per indirect block go to 2
    // and then to 1. nblkptr must be at least 1 and an indirect block must hold at least two
    // pointers, or the list could stop shrinking and the loop would not end.
    while (level_bps.size() > size_t(opts.nblkptr)) {
        std::vector<blkptr_bytes> upper;
        for (size_t first = 0; first < level_bps.size(); first += per_block) {
            byte_vector indirect(size_t(1) << opts.indirect_shift, 0);
            for (size_t i = first; i < std::min(level_bps.size(), first + per_block); i++)
                memcpy(&indirect[(i - first) * 128], level_bps[i].data(), 128);
            // An indirect block that covers nothing but holes becomes a hole itself.
            if (all_zero(indirect.data(), indirect.size()))
                upper.push_back(blkptr_bytes{});
            else
                upper.push_back(make_block(pool, indirect, levels, block_opts_for(levels, first / per_block)));
        }
        level_bps = upper;
        levels++;
    }
    dnode_bytes dn{};
    dn[0] = opts.type;
    dn[1] = uint8_t(opts.indirect_shift);
    dn[2] = uint8_t(levels);
    dn[3] = uint8_t(opts.nblkptr);
    dn[4] = opts.bonus_type;
    put_le16(&dn[8], bs / 512);
    put_le16(&dn[10], opts.bonus.size());
    // The number of the last block, not the count: a single block gives 0.
    put_le64(&dn[16], blocks - 1);
    for (size_t i = 0; i < level_bps.size(); i++) memcpy(&dn[64 + 128 * i], level_bps[i].data(), 128);
    // The bonus follows all nblkptr slots, used or not. Three slots put it at 448 and leave 64
    // bytes; one slot puts it at 192 and leaves 320.
    size_t bonus_at = 64 + 128 * size_t(opts.nblkptr);
    require(bonus_at + opts.bonus.size() <= 512, "bonus does not fit");
    if (!opts.bonus.empty()) memcpy(&dn[bonus_at], opts.bonus.data(), opts.bonus.size());
    return dn;
}

// ---- ZAP ----

byte_vector micro_zap(const std::vector<zap_entry> &entries, size_t block_bytes) {
    byte_vector block(block_bytes, 0);
    put_le64(&block[0], 0x8000000000000003ULL);
    put_le64(&block[8], 0x1234567);  // salt
    // One 64-byte header, then 64 bytes per entry: a 512-byte block has room for 7 entries and a
    // 1024-byte block for 15.
    require(64 + 64 * entries.size() <= block_bytes, "micro zap too small");
    for (size_t i = 0; i < entries.size(); i++) {
        uint8_t *entry = &block[64 + 64 * i];
        // The name starts at byte 14 of a 64-byte entry, so 49 characters still leave a zero at
        // the end.
        require(entries[i].name.size() < 50, "micro zap name");
        // One 64-bit value is all an entry can hold here; int_bytes and value_count have no
        // effect.
        put_le64(entry, entries[i].value);
        put_le32(entry + 8, uint32_t(i));  // collision differentiator
        memcpy(entry + 14, entries[i].name.data(), entries[i].name.size());
    }
    return block;
}

namespace {
// Hands out the 24-byte chunks of one leaf from front to back. It writes into a block it does not
// own, so the buffer must not be resized meanwhile.
struct leaf_writer {
    uint8_t *block;
    size_t chunks_at;
    size_t chunk_count;
    size_t next = 0;

    uint8_t *chunk(size_t i) { return block + chunks_at + 24 * i; }
    // An array-chunk chain holding `bytes`; returns its first index.
    uint16_t array(const byte_vector &bytes) {
        size_t first = next;
        // A chunk carries 21 bytes, so 25 bytes take two. Empty input still takes one, which gives
        // the caller a valid index to store.
        size_t count = std::max<size_t>(1, (bytes.size() + 20) / 21);
        require(next + count <= chunk_count, "fat zap leaf full");
        for (size_t k = 0; k < count; k++) {
            uint8_t *c = chunk(next + k);
            c[0] = 251;
            size_t from = 21 * k;
            if (from < bytes.size()) memcpy(c + 1, &bytes[from], std::min<size_t>(21, bytes.size() - from));
            // Links to the following chunk; 0xFFFF ends the chain.
            put_le16(c + 22, k + 1 < count ? next + k + 1 : 0xFFFF);
        }
        next += count;
        return uint16_t(first);
    }
};
}  // namespace

byte_vector fat_zap(const std::vector<zap_entry> &entries, size_t block_bytes, uint64_t flags, int leaves) {
    byte_vector data(block_bytes * size_t(1 + leaves), 0);
    uint8_t *header = data.data();
    put_le64(header, 0x8000000000000001ULL);
    put_le64(header + 8, 0x2F52AB2ABULL);
    put_le64(header + 56, uint64_t(1 + leaves));  // first free block
    put_le64(header + 64, uint64_t(leaves));
    put_le64(header + 72, entries.size());
    put_le64(header + 80, 0x5a17);
    put_le64(header + 96, flags);
    for (int l = 0; l < leaves; l++) {
        uint8_t *leaf = &data[block_bytes * size_t(1 + l)];
        put_le64(leaf, 0x8000000000000000ULL);
        put_le32(leaf + 24, 0x2AB1EAF);
        size_t hash_entries = block_bytes / 32;
        // Every hash slot is left empty, so entries can be found by walking the chunks but not
        // through the hash table.
        for (size_t h = 0; h < hash_entries; h++) put_le16(leaf + 48 + 2 * h, 0xFFFF);
        // Chunks start behind the 48-byte header and the hash table. A 1024-byte leaf has 32 hash
        // slots, so they start at 112 and (1024 - 112) / 24 = 38 fit.
        leaf_writer w{leaf, 48 + hash_entries * 2, (block_bytes - 48 - hash_entries * 2) / 24};
        // Chunk 0 stays a free chunk so that index 0 is never a chain start.
        w.chunk(0)[0] = 253;
        w.next = 1;
        // Entries are dealt out in turn: with two leaves the first gets 0, 2, 4 and the second 1,
        // 3, 5.
        for (size_t i = size_t(l); i < entries.size(); i += size_t(leaves)) {
            const zap_entry &e = entries[i];
            // The entry's chunk is reserved first and filled last, since it stores where the name
            // and value chains start.
            size_t entry_index = w.next++;
            byte_vector name(e.name.begin(), e.name.end());
            // The terminating zero belongs to the name and is counted in its length.
            name.push_back(0);
            uint64_t numints = name.size();
            if (flags & 1) {
                // With this flag names count as 64-bit integers: 9 characters and the zero make 10
                // bytes, stored as 2 integers in 16 bytes.
                numints = (name.size() + 7) / 8;
                name.resize(numints * 8, 0);
            }
            byte_vector value;
            // Integers are big-endian, unlike the chunk fields around them. Further ones count up
            // from the first: 70 with a count of 2 gives 70 and 71.
            for (int v = 0; v < e.value_count; v++)
                for (int b = e.int_bytes - 1; b >= 0; b--) value.push_back(uint8_t((e.value + uint64_t(v)) >> (8 * b)));
            uint16_t name_chunk = w.array(name);
            uint16_t value_chunk = w.array(value);
            uint8_t *c = w.chunk(entry_index);
            c[0] = 252;
            c[1] = uint8_t(e.int_bytes);
            put_le16(c + 2, 0xFFFF);
            put_le16(c + 4, name_chunk);
            put_le16(c + 6, numints);
            put_le16(c + 8, value_chunk);
            put_le16(c + 10, uint64_t(e.value_count));
        }
        // The block is zero-filled, and zero is not a chunk type, so unused chunks are marked free
        // explicitly.
        for (size_t k = w.next; k < w.chunk_count; k++) w.chunk(k)[0] = 253;
    }
    return data;
}

// ---- Space maps ----

byte_vector encode_space_map(const std::vector<sm_entry> &entries) {
    byte_vector out;
    auto word = [&](uint64_t w) {
        out.resize(out.size() + 8);
        put_le64(&out[out.size() - 8], w);
    };
    for (const sm_entry &e : entries) {
        switch (e.kind) {
        case sm_entry::one_word:
            require(e.run_units >= 1 && e.run_units <= 32768 && e.offset_units < (uint64_t(1) << 47), "one-word");
            // Run minus one in the low 15 bits, the free flag in bit 15, the offset above:
            // allocating 2 units at offset 10 gives 0xA0001, freeing them 0xA8001. The offset
            // limit keeps bit 63 clear, which marks the one-word form.
            word((e.run_units - 1) | uint64_t(!e.allocated) << 15 | e.offset_units << 16);
            break;
        case sm_entry::two_word:
            require(e.run_units >= 1 && e.run_units <= (uint64_t(1) << 36), "two-word");
            // Both top bits set announce a second word. The vdev fills the low 24 bits and the run
            // minus one the 36 above, which is why runs may reach 2 to the 36th.
            word(e.vdev | (e.run_units - 1) << 24 | uint64_t(3) << 62);
            word(e.offset_units | uint64_t(!e.allocated) << 63);
            break;
        // Top bits 10 tell this word from the one-word form, with bit 63 clear, and the two-word
        // form, with 11.
        case sm_entry::debug:
            // Sync pass and action bits are set too; only the txg counts.
            word(e.txg | uint64_t(5) << 50 | uint64_t(1) << 60 | uint64_t(2) << 62);
            break;
        }
    }
    return out;
}

byte_vector space_map_bonus(uint64_t object, uint64_t length, uint64_t allocated) {
    byte_vector bonus(40, 0);
    put_le64(&bonus[0], object);
    put_le64(&bonus[8], length);
    // A negative total arrives here as a large unsigned number and is stored with the same bits.
    put_le64(&bonus[16], allocated);
    return bonus;
}

// ---- MOS and labels ----

blkptr_bytes write_mos(test_pool &pool, const std::vector<std::pair<uint64_t, dnode_bytes>> &objects,
                       const object_opts &meta, const block_opts &objset) {
    uint64_t highest = 0;
    for (const auto &o : objects) highest = std::max(highest, o.first);
    // A dnode's place is its object number times 512, so object 3 sits at byte 1536. Numbers
    // nobody uses stay zero, and a number given twice keeps the later dnode.
    byte_vector array((highest + 1) * 512, 0);
    for (const auto &o : objects) memcpy(&array[o.first * 512], o.second.data(), 512);
    object_opts opts = meta;
    opts.type = 10;  // dnode array
    dnode_bytes meta_dnode = write_object(pool, array, opts);
    byte_vector block(1024, 0);
    // The object set block begins with the dnode that describes the array; the rest stays zero.
    memcpy(block.data(), meta_dnode.data(), 512);
    return make_block(pool, block, 0, objset);
}

uint64_t label_offset(uint64_t device_bytes, int label) {
    // Labels 0 and 1 stand at the front, 2 and 3 at the end: label 2 starts two label sizes before
    // the end of the device and label 3 one.
    return label < 2 ? uint64_t(label) * test_label_bytes : device_bytes - uint64_t(4 - label) * test_label_bytes;
}

void write_label_nvlist(test_pool &pool, int label, const byte_vector &packed) {
    // The list area runs from 16384 to 131072, where the uberblocks begin; a longer list would
    // overwrite them.
    require(packed.size() <= 114688, "label list too large");
    uint8_t *area = &pool.image[label_offset(pool.image.size(), label) + 16384];
    memset(area, 0, 114688);
    memcpy(area, packed.data(), packed.size());
}

void write_uberblock(test_pool &pool, int label, uint32_t slot_shift, uint64_t slot, uint64_t txg,
                     uint64_t timestamp, const blkptr_bytes &root, int mmp_sequence) {
    // The slot shifted by slot_shift must stay below 131072, the size of the uberblock area.
    uint8_t *ub = &pool.image[label_offset(pool.image.size(), label) + 131072 + (slot << slot_shift)];
    // Clears the whole slot, so the multihost fields read as zero when mmp_sequence is negative.
    memset(ub, 0, size_t(1) << slot_shift);
    put_le64(ub, 0x00BAB10C);
    put_le64(ub + 8, 5000);  // on-disk version
    put_le64(ub + 16, txg);
    put_le64(ub + 24, 0x600D);
    put_le64(ub + 32, timestamp);
    memcpy(ub + 40, root.data(), 128);
    if (mmp_sequence >= 0) {
        put_le64(ub + 176, 0xA11CEA11);
        put_le64(ub + 192, uint64_t(mmp_sequence) << 32 | 1);
    }
}

void write_file(const std::string &path, const byte_vector &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
    // Checked after the write, which also catches a file that could not be opened.
    require(bool(out), "cannot write test file");
}

byte_vector read_file(const std::string &path) {
    // A file that cannot be opened gives an empty vector rather than an exception, unlike
    // write_file.
    std::ifstream in(path, std::ios::binary);
    return byte_vector((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
