// The exFAT on-disk records the volume code reads: the main boot sector and
// the 32-byte directory entries. Every multi-byte integer on an exFAT volume
// is little-endian; record members of type le16/le32/le64 are byte arrays
// read only through get()/set(), so the records have alignment 1 and their
// layout is exactly the disk's (pinned by the static_asserts below).
#pragma once

#include <endian.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

inline uint16_t exfat_get_le16(const uint8_t *p) {
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return le16toh(v);
}
inline uint32_t exfat_get_le32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return le32toh(v);
}
inline uint64_t exfat_get_le64(const uint8_t *p) {
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return le64toh(v);
}
inline void exfat_put_le16(uint8_t *p, uint16_t v) {
    v = htole16(v);
    memcpy(p, &v, sizeof v);
}
inline void exfat_put_le32(uint8_t *p, uint32_t v) {
    v = htole32(v);
    memcpy(p, &v, sizeof v);
}
inline void exfat_put_le64(uint8_t *p, uint64_t v) {
    v = htole64(v);
    memcpy(p, &v, sizeof v);
}

struct exfat_le16 {
    uint8_t b[2];
    uint16_t get() const { return exfat_get_le16(b); }
    void set(uint16_t v) { exfat_put_le16(b, v); }
};
struct exfat_le32 {
    uint8_t b[4];
    uint32_t get() const { return exfat_get_le32(b); }
    void set(uint32_t v) { exfat_put_le32(b, v); }
};
struct exfat_le64 {
    uint8_t b[8];
    uint64_t get() const { return exfat_get_le64(b); }
    void set(uint64_t v) { exfat_put_le64(b, v); }
};

// Cluster values as the FAT stores them. Valid clusters run from 2 to
// cluster count + 1; anything outside 2 .. 0xFFFFFFF6 is invalid.
constexpr uint32_t EXFAT_FIRST_DATA_CLUSTER = 2;
constexpr uint32_t EXFAT_LAST_DATA_CLUSTER = 0xFFFFFFF6;
constexpr uint32_t EXFAT_CLUSTER_BAD = 0xFFFFFFF7;
constexpr uint32_t EXFAT_CLUSTER_END = 0xFFFFFFFF;

inline bool exfat_cluster_invalid(uint32_t c) {
    return c < EXFAT_FIRST_DATA_CLUSTER || c > EXFAT_LAST_DATA_CLUSTER;
}

// Sector 0 of the volume.
struct exfat_boot_sector {
    uint8_t jump[3];
    char oem_name[8];            // "EXFAT   "
    uint8_t must_be_zero[53];
    exfat_le64 partition_offset;
    exfat_le64 sector_count;     // volume length in sectors
    exfat_le32 fat_sector_start;
    exfat_le32 fat_sector_count;
    exfat_le32 cluster_sector_start;  // first sector of cluster 2
    exfat_le32 cluster_count;
    exfat_le32 rootdir_cluster;
    exfat_le32 volume_serial;
    uint8_t version_minor;
    uint8_t version_major;
    exfat_le16 volume_state;     // bit 1: dirty
    uint8_t sector_bits;
    uint8_t spc_bits;            // sectors-per-cluster shift
    uint8_t fat_count;
    uint8_t drive_no;
    uint8_t allocated_percent;   // 0xFF: not maintained
    uint8_t reserved[397];
    exfat_le16 boot_signature;
};
static_assert(sizeof(exfat_boot_sector) == 512);
static_assert(offsetof(exfat_boot_sector, oem_name) == 3);
static_assert(offsetof(exfat_boot_sector, sector_count) == 72);
static_assert(offsetof(exfat_boot_sector, fat_sector_start) == 80);
static_assert(offsetof(exfat_boot_sector, cluster_sector_start) == 88);
static_assert(offsetof(exfat_boot_sector, cluster_count) == 92);
static_assert(offsetof(exfat_boot_sector, rootdir_cluster) == 96);
static_assert(offsetof(exfat_boot_sector, version_minor) == 104);
static_assert(offsetof(exfat_boot_sector, volume_state) == 106);
static_assert(offsetof(exfat_boot_sector, sector_bits) == 108);
static_assert(offsetof(exfat_boot_sector, fat_count) == 110);
static_assert(offsetof(exfat_boot_sector, allocated_percent) == 112);

constexpr uint16_t EXFAT_STATE_DIRTY = 0x0002;
constexpr int EXFAT_MIN_SECTOR_BITS = 9;
constexpr int EXFAT_MAX_CLUSTER_BITS = 25;  // 32 MiB clusters at most

// Directory entries: bit 7 of the type marks an entry in use.
constexpr uint8_t EXFAT_ENTRY_VALID = 0x80;
constexpr uint8_t EXFAT_ENTRY_BITMAP = 0x81;
constexpr uint8_t EXFAT_ENTRY_UPCASE = 0x82;
constexpr uint8_t EXFAT_ENTRY_LABEL = 0x83;
constexpr uint8_t EXFAT_ENTRY_FILE = 0x85;
constexpr uint8_t EXFAT_ENTRY_FILE_INFO = 0xC0;  // stream extension
constexpr uint8_t EXFAT_ENTRY_FILE_NAME = 0xC1;
constexpr uint8_t EXFAT_ENTRY_BENIGN = 0x20;     // type bit: may be skipped safely
constexpr size_t EXFAT_ENTRY_BYTES = 32;
constexpr int EXFAT_ENAME_MAX = 15;               // UTF-16 units per name entry
constexpr int EXFAT_NAME_MAX = 256;               // UTF-16 units of a name
// A stream extension counts a name's units in one byte: a name written to
// the disk has at most 255 units (17 name entries).
constexpr int EXFAT_NAME_STORED_MAX = 255;
constexpr int EXFAT_SET_ENTRIES_MAX = 20;         // file entry and 19 secondary entries
constexpr int EXFAT_UTF8_NAME_BUFFER_MAX = EXFAT_NAME_MAX * 6;  // 1536 bytes

constexpr uint16_t EXFAT_ATTRIB_DIR = 0x10;
constexpr uint16_t EXFAT_ATTRIB_ARCH = 0x20;

struct exfat_entry {
    uint8_t type;
    uint8_t data[31];
};

struct exfat_entry_meta1 {  // file entry, 0x85
    uint8_t type;
    uint8_t continuations;  // secondary count
    exfat_le16 checksum;
    exfat_le16 attrib;
    exfat_le16 reserved1;
    exfat_le16 crtime, crdate;
    exfat_le16 mtime, mdate;
    exfat_le16 atime, adate;
    uint8_t crtime_cs;
    uint8_t mtime_cs;
    uint8_t crtime_tzo, mtime_tzo, atime_tzo;
    uint8_t reserved2[7];
};

struct exfat_entry_meta2 {  // stream extension, 0xC0
    uint8_t type;
    uint8_t flags;  // bit 0 allocation possible, bit 1 no FAT chain
    uint8_t reserved1;
    uint8_t name_length;
    exfat_le16 name_hash;
    exfat_le16 reserved2;
    exfat_le64 valid_size;
    uint8_t reserved3[4];
    exfat_le32 start_cluster;
    exfat_le64 size;
};

struct exfat_entry_name {  // 0xC1
    uint8_t type;
    uint8_t flags;
    exfat_le16 name[EXFAT_ENAME_MAX];
};

struct exfat_entry_bitmap {  // 0x81
    uint8_t type;
    uint8_t flags;
    uint8_t reserved[18];
    exfat_le32 start_cluster;
    exfat_le64 size;
};

struct exfat_entry_upcase {  // 0x82
    uint8_t type;
    uint8_t reserved1[3];
    exfat_le32 checksum;
    uint8_t reserved2[12];
    exfat_le32 start_cluster;
    exfat_le64 size;
};

// A label the format allows has at most 11 units; longer stored ones (up
// to the 15 the entry has room for) are still read.
constexpr int EXFAT_LABEL_UNITS_MAX = 11;

struct exfat_entry_label {  // 0x83
    uint8_t type;
    uint8_t length;  // UTF-16 units
    exfat_le16 name[EXFAT_ENAME_MAX];  // read up to the count, which may not exceed 15
};

static_assert(sizeof(exfat_entry) == 32);
static_assert(sizeof(exfat_entry_meta1) == 32 && offsetof(exfat_entry_meta1, mdate) == 14 &&
              offsetof(exfat_entry_meta1, crtime_cs) == 20);
static_assert(sizeof(exfat_entry_meta2) == 32 && offsetof(exfat_entry_meta2, valid_size) == 8 &&
              offsetof(exfat_entry_meta2, start_cluster) == 20 && offsetof(exfat_entry_meta2, size) == 24);
static_assert(sizeof(exfat_entry_name) == 32);
static_assert(sizeof(exfat_entry_bitmap) == 32 && offsetof(exfat_entry_bitmap, start_cluster) == 20);
static_assert(sizeof(exfat_entry_upcase) == 32 && offsetof(exfat_entry_upcase, size) == 24);
static_assert(sizeof(exfat_entry_label) == 32);

constexpr uint64_t EXFAT_UPCASE_MAX_BYTES = 65536 * 2;
constexpr int EXFAT_LABEL_BUFFER = 91;  // 90 bytes of UTF-8 text and a NUL
