// The F2FS volume format: superblock, checkpoint, SIT, NAT, summary blocks
// with their journals, node blocks (inodes, direct and indirect nodes) and
// dentry blocks, as every other file of the library reads and writes them.
// Records are byte-exact (alignment 1, little-endian fields of
// f2fs_endian.h); a block is 4096 bytes and a segment 512 blocks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "f2fs_endian.h"

constexpr uint32_t F2FS_SUPER_MAGIC = 0xF2F52010;
// The format's CRC starts from the magic number itself, so the two constants have to stay equal.
constexpr uint32_t F2FS_CRC_SEED = 0xF2F52010;
constexpr uint32_t F2FS_BLKSIZE = 4096;
// Must stay the base-2 logarithm of F2FS_BLKSIZE (1 << 12 is 4096).
constexpr uint32_t F2FS_BLKSIZE_BITS = 12;
constexpr uint32_t F2FS_SUPER_OFFSET = 1024;  // byte of the superblock inside blocks 0 and 1
// The address helpers below shift by this but mask and add with F2FS_BLKS_PER_SEG, so both must
// describe the same 512 blocks.
constexpr uint32_t F2FS_LOG_BLOCKS_PER_SEG = 9;
constexpr uint32_t F2FS_BLKS_PER_SEG = 512;
constexpr uint32_t F2FS_MIN_SEGMENTS = 9;
// 2^23 segments of 2^9 blocks make 2^32 blocks, which is as far as a 32-bit block address reaches.
constexpr uint32_t F2FS_MAX_SEGMENTS = 8388608;  // 16 TiB of 2 MiB segments
// Sector sizes are kept as logarithms: 9 means 512 bytes and 12 means 4096, one whole block.
constexpr uint32_t F2FS_MIN_LOG_SECTOR_SIZE = 9;
constexpr uint32_t F2FS_MAX_LOG_SECTOR_SIZE = 12;
// With the checkpoint block in front, the largest payload makes 511 blocks, which still fits the
// 512-block segment a pack starts in.
constexpr uint32_t F2FS_MAX_CP_PAYLOAD = 510;

constexpr uint32_t F2FS_MAX_EXTENSION = 64;
constexpr uint32_t F2FS_EXTENSION_LEN = 8;
constexpr uint32_t F2FS_VERSION_LEN = 256;
constexpr uint32_t F2FS_MAX_VOLUME_NAME = 512;
constexpr uint32_t F2FS_MAX_DEVICES = 8;
constexpr uint32_t F2FS_MAX_PATH_LEN = 64;
constexpr uint32_t F2FS_MAX_QUOTAS = 3;
constexpr uint32_t F2FS_MAX_STOP_REASON = 32;
constexpr uint32_t F2FS_MAX_ERRORS = 16;
constexpr uint32_t F2FS_NAME_LEN = 255;
// Counted from the start of the superblock, not of its block; the CRC fills the last 4 of the 3072
// bytes.
constexpr uint32_t F2FS_SB_CHKSUM_OFFSET = 3068;

// Superblock feature bits.
constexpr uint32_t F2FS_FEATURE_ENCRYPT = 0x1;
constexpr uint32_t F2FS_FEATURE_BLKZONED = 0x2;
constexpr uint32_t F2FS_FEATURE_EXTRA_ATTR = 0x8;
constexpr uint32_t F2FS_FEATURE_PRJQUOTA = 0x10;
constexpr uint32_t F2FS_FEATURE_INODE_CHKSUM = 0x20;
constexpr uint32_t F2FS_FEATURE_FLEXIBLE_INLINE_XATTR = 0x40;
constexpr uint32_t F2FS_FEATURE_QUOTA_INO = 0x80;
constexpr uint32_t F2FS_FEATURE_INODE_CRTIME = 0x100;
constexpr uint32_t F2FS_FEATURE_LOST_FOUND = 0x200;
constexpr uint32_t F2FS_FEATURE_VERITY = 0x400;
constexpr uint32_t F2FS_FEATURE_SB_CHKSUM = 0x800;
constexpr uint32_t F2FS_FEATURE_CASEFOLD = 0x1000;
constexpr uint32_t F2FS_FEATURE_COMPRESSION = 0x2000;
constexpr uint32_t F2FS_FEATURE_RO = 0x4000;

// Pairs one flag bit with its printed name; the table of checkpoint flags further down uses the
// same type.
struct f2fs_feature_name {
    uint32_t mask;
    const char *name;
};
// In the order the feature line lists them.
constexpr f2fs_feature_name f2fs_feature_names[] = {
    {F2FS_FEATURE_ENCRYPT, "encrypt"},
    {F2FS_FEATURE_VERITY, "verity"},
    {F2FS_FEATURE_BLKZONED, "blkzoned"},
    {F2FS_FEATURE_EXTRA_ATTR, "extra_attr"},
    {F2FS_FEATURE_PRJQUOTA, "project_quota"},
    {F2FS_FEATURE_INODE_CHKSUM, "inode_checksum"},
    {F2FS_FEATURE_FLEXIBLE_INLINE_XATTR, "flexible_inline_xattr"},
    {F2FS_FEATURE_QUOTA_INO, "quota_ino"},
    {F2FS_FEATURE_INODE_CRTIME, "inode_crtime"},
    {F2FS_FEATURE_LOST_FOUND, "lost_found"},
    {F2FS_FEATURE_SB_CHKSUM, "sb_checksum"},
    {F2FS_FEATURE_CASEFOLD, "casefold"},
    {F2FS_FEATURE_COMPRESSION, "compression"},
    {F2FS_FEATURE_RO, "ro"},
};

// Checkpoint-stop reasons and error bits recorded in the superblock.
constexpr const char *f2fs_stop_reason_names[] = {"shutdown",          "fault_inject", "meta_page",
                                                  "write_fail",        "corrupted_summary",
                                                  "update_inode",      "flush_fail"};
// There are 15 names here, while s_errors has room for 128 bits, so an index taken from the volume
// needs a bounds check before it is used.
constexpr const char *f2fs_error_names[] = {
    "corrupted_cluster",   "fail_decompression",     "invalid_blkaddr",       "corrupted_dirent",
    "corrupted_inode",     "inconsistent_summary",   "inconsistent_footer",   "inconsistent_sum_type",
    "corrupted_journal",   "inconsistent_node_count", "inconsistent_block_count", "invalid_curseg",
    "inconsistent_sit",    "corrupted_verity_xattr", "corrupted_xattr"};

// One member device of a volume. The 68-byte size holds only because le32 has alignment 1, which
// lets the entries lie at odd offsets in the superblock.
struct f2fs_device_entry {
    char path[F2FS_MAX_PATH_LEN];  // NUL-terminated; an empty path ends the list
    le32 total_segments;
};
static_assert(sizeof(f2fs_device_entry) == 68);

// At byte 1024 of its block, these 3072 bytes end exactly at 4096. Fields sit wherever the format
// puts them, such as the 64-bit block_count at 36, so the struct relies on alignment-1 field types
// and their get() accessors. A field added or resized must be paid for out of the reserved bytes,
// or the CRC moves.
struct f2fs_super_block {
    le32 magic;
    le16 major_ver;
    le16 minor_ver;
    le32 log_sectorsize;
    le32 log_sectors_per_block;
    le32 log_blocksize;
    le32 log_blocks_per_seg;
    le32 segs_per_sec;
    le32 secs_per_zone;
    le32 checksum_offset;
    le64 block_count;
    le32 section_count;
    le32 segment_count;
    le32 segment_count_ckpt;
    // Counts the segments of both SIT copies, and the NAT count below does the same for its own;
    // f2fs_sit_blocks and f2fs_nat_blocks halve them.
    le32 segment_count_sit;
    le32 segment_count_nat;
    le32 segment_count_ssa;
    le32 segment_count_main;
    le32 segment0_blkaddr;
    le32 cp_blkaddr;
    le32 sit_blkaddr;
    le32 nat_blkaddr;
    le32 ssa_blkaddr;
    le32 main_blkaddr;
    le32 root_ino;
    le32 node_ino;
    le32 meta_ino;
    uint8_t uuid[16];
    // 512 units of 16 bits, so the name takes 1024 bytes and the next field starts at 124 + 1024 =
    // 1148.
    le16 volume_name[F2FS_MAX_VOLUME_NAME];
    le32 extension_count;
    uint8_t extension_list[F2FS_MAX_EXTENSION][F2FS_EXTENSION_LEN];
    le32 cp_payload;
    uint8_t version[F2FS_VERSION_LEN];
    uint8_t init_version[F2FS_VERSION_LEN];  // mkfs_version
    le32 feature;
    uint8_t encrypt_level;
    uint8_t encrypt_pw_salt[16];
    f2fs_device_entry devs[F2FS_MAX_DEVICES];
    le32 qf_ino[F2FS_MAX_QUOTAS];
    uint8_t hot_ext_count;
    le16 s_encoding;
    le16 s_encoding_flags;
    uint8_t s_stop_reason[F2FS_MAX_STOP_REASON];
    uint8_t s_errors[F2FS_MAX_ERRORS];
    // Padding that brings the CRC to its fixed place: s_errors ends at 2794 + 16 = 2810, and 2810
    // + 258 = 3068.
    uint8_t reserved[258];
    le32 crc;
};
// These checks turn a shifted field into a build error; without them the library would read and
// write neighbouring fields of existing volumes.
static_assert(sizeof(f2fs_super_block) == 3072);
static_assert(offsetof(f2fs_super_block, block_count) == 36);
static_assert(offsetof(f2fs_super_block, main_blkaddr) == 92);
static_assert(offsetof(f2fs_super_block, uuid) == 108);
static_assert(offsetof(f2fs_super_block, volume_name) == 124);
static_assert(offsetof(f2fs_super_block, extension_count) == 1148);
static_assert(offsetof(f2fs_super_block, cp_payload) == 1664);
static_assert(offsetof(f2fs_super_block, version) == 1668);
static_assert(offsetof(f2fs_super_block, init_version) == 1924);
static_assert(offsetof(f2fs_super_block, feature) == 2180);
static_assert(offsetof(f2fs_super_block, devs) == 2201);
static_assert(offsetof(f2fs_super_block, qf_ino) == 2745);
static_assert(offsetof(f2fs_super_block, s_encoding) == 2758);
static_assert(offsetof(f2fs_super_block, s_stop_reason) == 2762);
static_assert(offsetof(f2fs_super_block, s_errors) == 2794);
static_assert(offsetof(f2fs_super_block, crc) == F2FS_SB_CHKSUM_OFFSET);

// Checkpoint flags.
constexpr uint32_t CP_UMOUNT_FLAG = 0x1;
constexpr uint32_t CP_ORPHAN_PRESENT_FLAG = 0x2;
constexpr uint32_t CP_COMPACT_SUM_FLAG = 0x4;
constexpr uint32_t CP_ERROR_FLAG = 0x8;
constexpr uint32_t CP_FSCK_FLAG = 0x10;
constexpr uint32_t CP_FASTBOOT_FLAG = 0x20;
constexpr uint32_t CP_CRC_RECOVERY_FLAG = 0x40;
constexpr uint32_t CP_NAT_BITS_FLAG = 0x80;
constexpr uint32_t CP_TRIMMED_FLAG = 0x100;
constexpr uint32_t CP_NOCRC_RECOVERY_FLAG = 0x200;
constexpr uint32_t CP_LARGE_NAT_BITMAP_FLAG = 0x400;
constexpr uint32_t CP_QUOTA_NEED_FSCK_FLAG = 0x800;
constexpr uint32_t CP_DISABLED_FLAG = 0x1000;
constexpr uint32_t CP_RESIZEFS_FLAG = 0x4000;

// In the order the checkpoint-state line lists them; the unmount flag is
// printed last, as "unmount" or "sudden-power-off".
constexpr f2fs_feature_name f2fs_ckpt_flag_names[] = {
    {CP_QUOTA_NEED_FSCK_FLAG, "quota_need_fsck"},
    {CP_LARGE_NAT_BITMAP_FLAG, "large_nat_bitmap"},
    {CP_NOCRC_RECOVERY_FLAG, "allow_nocrc"},
    {CP_TRIMMED_FLAG, "trimmed"},
    {CP_NAT_BITS_FLAG, "nat_bits"},
    {CP_CRC_RECOVERY_FLAG, "crc"},
    {CP_FASTBOOT_FLAG, "fastboot"},
    {CP_FSCK_FLAG, "fsck"},
    {CP_ERROR_FLAG, "error"},
    {CP_COMPACT_SUM_FLAG, "compacted_summary"},
    {CP_ORPHAN_PRESENT_FLAG, "orphan_inodes"},
    {CP_DISABLED_FLAG, "disabled"},
    {CP_RESIZEFS_FLAG, "resizefs"},
};

// The sum of the node and data slots below. The checkpoint reserves eight slots of each kind,
// although there are three current-segment types of each.
constexpr uint32_t MAX_ACTIVE_LOGS = 16;
constexpr uint32_t MAX_ACTIVE_NODE_LOGS = 8;
constexpr uint32_t MAX_ACTIVE_DATA_LOGS = 8;
constexpr uint32_t CP_CHKSUM_OFFSET = 4092;      // the usual place of the checkpoint CRC
// Also the value of checksum_offset that marks a CRC stored in front of the bitmaps;
// f2fs_version_bitmap_offset then starts them at 196.
constexpr uint32_t CP_MIN_CHKSUM_OFFSET = 192;   // the start of the version bitmaps

// The head block of a checkpoint pack. The segment number and the block offset at the same index
// describe one current segment: where it is and which block in it comes next.
struct f2fs_checkpoint {
    le64 checkpoint_ver;
    le64 user_block_count;
    le64 valid_block_count;
    le32 rsvd_segment_count;
    le32 overprov_segment_count;
    le32 free_segment_count;
    le32 cur_node_segno[MAX_ACTIVE_NODE_LOGS];
    le16 cur_node_blkoff[MAX_ACTIVE_NODE_LOGS];
    le32 cur_data_segno[MAX_ACTIVE_DATA_LOGS];
    le16 cur_data_blkoff[MAX_ACTIVE_DATA_LOGS];
    le32 ckpt_flags;
    le32 cp_pack_total_block_count;
    le32 cp_pack_start_sum;
    le32 valid_node_count;
    le32 valid_inode_count;
    le32 next_free_nid;
    // The two bitmap sizes are in bytes and come from the volume; f2fs_version_bitmap_offset uses
    // them both to place the bitmaps and to check that they fit the blocks held.
    le32 sit_ver_bitmap_bytesize;
    le32 nat_ver_bitmap_bytesize;
    le32 checksum_offset;
    le64 elapsed_time;
    uint8_t alloc_type[MAX_ACTIVE_LOGS];
    // Covers the block from 192 to its end, so it also spans the usual CRC place: byte 4092 of the
    // block is index 3900 here.
    uint8_t sit_nat_version_bitmap[F2FS_BLKSIZE - CP_MIN_CHKSUM_OFFSET];
};
static_assert(sizeof(f2fs_checkpoint) == F2FS_BLKSIZE);
static_assert(offsetof(f2fs_checkpoint, cur_node_segno) == 36);
static_assert(offsetof(f2fs_checkpoint, cur_node_blkoff) == 68);
static_assert(offsetof(f2fs_checkpoint, cur_data_segno) == 84);
static_assert(offsetof(f2fs_checkpoint, cur_data_blkoff) == 116);
static_assert(offsetof(f2fs_checkpoint, ckpt_flags) == 132);
static_assert(offsetof(f2fs_checkpoint, checksum_offset) == 164);
static_assert(offsetof(f2fs_checkpoint, elapsed_time) == 168);
static_assert(offsetof(f2fs_checkpoint, alloc_type) == 176);
static_assert(offsetof(f2fs_checkpoint, sit_nat_version_bitmap) == CP_MIN_CHKSUM_OFFSET);

// Orphan inode block of a checkpoint pack.
constexpr uint32_t F2FS_ORPHANS_PER_BLOCK = 1020;
// 1020 inode numbers take 4080 bytes and the trailer takes 16, which fills the block.
struct f2fs_orphan_block {
    le32 ino[F2FS_ORPHANS_PER_BLOCK];
    le32 reserved;
    le16 blk_addr;
    le16 blk_count;
    // How many slots of ino are in use; a value read from disk must not exceed
    // F2FS_ORPHANS_PER_BLOCK before it bounds a loop.
    le32 entry_count;
    le32 check_sum;
};
static_assert(sizeof(f2fs_orphan_block) == F2FS_BLKSIZE);

// Segment and current-segment types.
enum f2fs_curseg_type : uint8_t {
    // Data types come before node types, so a type below NR_CURSEG_DATA_TYPE is data, and
    // subtracting 3 from a node type gives its index among the node slots. The numbers are stored
    // on disk in SIT entries and must not change.
    CURSEG_HOT_DATA = 0,
    CURSEG_WARM_DATA = 1,
    CURSEG_COLD_DATA = 2,
    CURSEG_HOT_NODE = 3,
    CURSEG_WARM_NODE = 4,
    CURSEG_COLD_NODE = 5,
};
constexpr uint32_t NR_CURSEG_DATA_TYPE = 3;
constexpr uint32_t NR_CURSEG_NODE_TYPE = 3;
constexpr uint32_t NR_CURSEG_TYPE = 6;
// Indexed by f2fs_curseg_type, so the names must keep the order of the enum.
constexpr const char *f2fs_curseg_names[NR_CURSEG_TYPE] = {"CURSEG_HOT_DATA",  "CURSEG_WARM_DATA",
                                                           "CURSEG_COLD_DATA", "CURSEG_HOT_NODE",
                                                           "CURSEG_WARM_NODE", "CURSEG_COLD_NODE"};
constexpr uint8_t LFS = 0;  // alloc_type: appending
constexpr uint8_t SSR = 1;  // alloc_type: reusing holes

// SIT.
constexpr uint32_t SIT_VBLOCK_MAP_SIZE = 64;
// 55 entries of 74 bytes take 4070 bytes; the 26 left over are too few for another.
constexpr uint32_t SIT_ENTRY_PER_BLOCK = 55;
// Nine bits would stop at 511, one short of a full segment's 512 valid blocks, so the count needs
// ten.
constexpr uint32_t SIT_VBLOCKS_SHIFT = 10;
constexpr uint16_t SIT_VBLOCKS_MASK = (1 << SIT_VBLOCKS_SHIFT) - 1;

struct f2fs_sit_entry {
    // A segment of type 4 with 300 valid blocks is stored as (4 << 10) + 300 = 4396.
    le16 vblocks;  // low 10 bits: valid blocks; high 6 bits: segment type
    // One bit for each of the segment's 512 blocks; the number of set bits is expected to agree
    // with the count in vblocks.
    uint8_t valid_map[SIT_VBLOCK_MAP_SIZE];
    le64 mtime;
};
static_assert(sizeof(f2fs_sit_entry) == 74);

// Masks off the type: 4396 & 1023 gives 300. The mask lets through values up to 1023, so a damaged
// entry can claim more blocks than a segment has.
inline uint32_t sit_entry_valid_blocks(const f2fs_sit_entry &e) { return e.vblocks.get() & SIT_VBLOCKS_MASK; }
// The six bits left after the shift reach 63, so check the result against NR_CURSEG_TYPE before
// indexing with it.
inline uint32_t sit_entry_type(const f2fs_sit_entry &e) { return e.vblocks.get() >> SIT_VBLOCKS_SHIFT; }

struct f2fs_sit_block {
    f2fs_sit_entry entries[SIT_ENTRY_PER_BLOCK];
    uint8_t unused[26];
};
static_assert(sizeof(f2fs_sit_block) == F2FS_BLKSIZE);

// NAT.
constexpr uint32_t NAT_ENTRY_PER_BLOCK = 455;
// This value, 0 and COMPRESS_ADDR are markers in address slots, not places on the volume; test for
// them before computing a segment or reading a block.
constexpr uint32_t NEW_ADDR = 0xFFFFFFFF;   // a reserved, not yet written block
constexpr uint32_t NULL_ADDR = 0;
// Stands in the first address slot of a compressed cluster, ahead of the addresses of its
// compressed blocks.
constexpr uint32_t COMPRESS_ADDR = 0xFFFFFFFE;

// Maps a node id to the block that holds the node. The id is not stored: it follows from the
// position, so node 1000 is entry 90 of NAT block 2 (2 * 455 + 90).
struct f2fs_nat_entry {
    uint8_t version;
    // The inode that owns the node; for an inode's own entry it equals the node id.
    le32 ino;
    le32 block_addr;
};
static_assert(sizeof(f2fs_nat_entry) == 9);

// 455 entries of 9 bytes take 4095 bytes, which leaves one byte unused.
struct f2fs_nat_block {
    f2fs_nat_entry entries[NAT_ENTRY_PER_BLOCK];
    uint8_t unused;
};
static_assert(sizeof(f2fs_nat_block) == F2FS_BLKSIZE);

// Summary blocks and journals.
constexpr uint32_t ENTRIES_IN_SUM = 512;
constexpr uint32_t SUMMARY_SIZE = 7;
constexpr uint32_t SUM_FOOTER_SIZE = 5;
constexpr uint32_t SUM_ENTRY_SIZE = SUMMARY_SIZE * ENTRIES_IN_SUM;
constexpr uint32_t SUM_JOURNAL_SIZE = F2FS_BLKSIZE - SUM_FOOTER_SIZE - SUM_ENTRY_SIZE;  // 507
// 38 entries of 13 bytes take 494 of the 505 bytes after the count; a 39th would need 507.
constexpr uint32_t NAT_JOURNAL_ENTRIES = 38;
// Six entries of 78 bytes take 468 of the 505 bytes; a seventh would need 546.
constexpr uint32_t SIT_JOURNAL_ENTRIES = 6;
constexpr uint8_t SUM_TYPE_NODE = 1;
constexpr uint8_t SUM_TYPE_DATA = 0;
// Compacted summaries: NAT journal, SIT journal, then the data entries.
constexpr uint32_t COMPACT_SIT_JOURNAL_OFFSET = SUM_JOURNAL_SIZE;      // 507
constexpr uint32_t COMPACT_ENTRIES_OFFSET = 2 * SUM_JOURNAL_SIZE;      // 1014
// From 1014 to here are 3077 bytes, room for 439 whole 7-byte summaries; the footer's space stays
// free.
constexpr uint32_t COMPACT_ENTRIES_END = F2FS_BLKSIZE - SUM_FOOTER_SIZE;  // 4091

// The way back from a block to its owner: the node that points to it and the address slot in that
// node. Moving a block relies on this to find the pointer to change.
struct f2fs_summary {
    le32 nid;
    uint8_t version;
    le16 ofs_in_node;
};
static_assert(sizeof(f2fs_summary) == SUMMARY_SIZE);

struct f2fs_summary_footer {
    uint8_t entry_type;  // SUM_TYPE_NODE or SUM_TYPE_DATA
    le32 check_sum;
};
static_assert(sizeof(f2fs_summary_footer) == SUM_FOOTER_SIZE);

struct f2fs_nat_journal_entry {
    le32 nid;
    f2fs_nat_entry ne;
};
static_assert(sizeof(f2fs_nat_journal_entry) == 13);

struct f2fs_sit_journal_entry {
    le32 segno;
    f2fs_sit_entry se;
};
static_assert(sizeof(f2fs_sit_journal_entry) == 78);

// Recent NAT or SIT changes kept inside a summary block. An entry here is newer than the one in
// the NAT or SIT block, so lookups have to consult the journal first.
struct f2fs_journal {
    // Comes from disk, so keep it within NAT_JOURNAL_ENTRIES or SIT_JOURNAL_ENTRIES before looping
    // over the entries.
    le16 n_entries;  // n_nats or n_sits
    // Nothing in the record says which kind of entry it holds; the reader has to know that from
    // where the journal lies.
    union {
        f2fs_nat_journal_entry nat_entries[NAT_JOURNAL_ENTRIES];
        f2fs_sit_journal_entry sit_entries[SIT_JOURNAL_ENTRIES];
        // Fixes the size of the union at 505 bytes, since neither entry array fills it (494 and
        // 468 bytes).
        uint8_t info[SUM_JOURNAL_SIZE - 2];
    };
};
static_assert(sizeof(f2fs_journal) == SUM_JOURNAL_SIZE);

// Describes one segment: entries[n] belongs to its block n. The sizes add up as 3584 + 507 + 5 =
// 4096.
struct f2fs_summary_block {
    f2fs_summary entries[ENTRIES_IN_SUM];
    f2fs_journal journal;
    f2fs_summary_footer footer;
};
static_assert(sizeof(f2fs_summary_block) == F2FS_BLKSIZE);
static_assert(offsetof(f2fs_summary_block, journal) == 3584);
static_assert(offsetof(f2fs_summary_block, footer) == 4091);

// Node blocks.
constexpr uint32_t DEF_ADDRS_PER_INODE = 923;
constexpr uint32_t DEF_NIDS_PER_INODE = 5;
// 1018 four-byte addresses take 4072 bytes, which leaves the 24 bytes of the node footer.
constexpr uint32_t ADDRS_PER_BLOCK = 1018;
constexpr uint32_t NIDS_PER_BLOCK = 1018;
// Counted in 4-byte slots, so the area is 200 bytes long and takes 50 data addresses away from the
// inode.
constexpr uint32_t DEF_INLINE_XATTR_ADDRS = 50;  // address slots a fixed inline xattr area takes
constexpr uint32_t F2FS_INLINE_XATTR_ADDRS_MAX = DEF_ADDRS_PER_INODE;
// i_nid slots: two direct nodes, two indirect nodes, one double-indirect node.
constexpr uint32_t NODE_DIR1_BLOCK = 0;
constexpr uint32_t NODE_DIR2_BLOCK = 1;
constexpr uint32_t NODE_IND1_BLOCK = 2;
constexpr uint32_t NODE_IND2_BLOCK = 3;
constexpr uint32_t NODE_DIND_BLOCK = 4;

// i_inline flags.
constexpr uint8_t F2FS_INLINE_XATTR = 0x01;
constexpr uint8_t F2FS_INLINE_DATA = 0x02;
constexpr uint8_t F2FS_INLINE_DENTRY = 0x04;
constexpr uint8_t F2FS_DATA_EXIST = 0x08;
constexpr uint8_t F2FS_INLINE_DOTS = 0x10;
// Decides how i_addr is read: with this flag its first slots hold f2fs_inode_extra, and addresses
// begin after them.
constexpr uint8_t F2FS_EXTRA_ATTR = 0x20;
constexpr uint8_t F2FS_PIN_FILE = 0x40;
constexpr uint8_t F2FS_COMPRESS_RELEASED = 0x80;

// i_flags bits read by the library.
constexpr uint32_t F2FS_COMPR_FL = 0x4;
constexpr uint32_t F2FS_CASEFOLD_FL = 0x40000000;

// Node footer flag bits.
constexpr uint32_t FSYNC_BIT_SHIFT = 1;
constexpr uint32_t DENT_BIT_SHIFT = 2;
// The bits from 3 upward hold the node's offset in its file: offset 5 with the fsync bit set is (5
// << 3) | 2 = 42. Changing a flag bit must leave the offset bits as they are.
constexpr uint32_t OFFSET_BIT_SHIFT = 3;

// One contiguous run: len blocks of the file, from file block fofs, lie at blk_addr and after.
struct f2fs_extent {
    le32 fofs;
    le32 blk_addr;
    le32 len;
};
static_assert(sizeof(f2fs_extent) == 12);

// Overlays the first nine address slots of the inode (36 / 4). How much of it counts depends on
// the features: extra_inode_size ends it after i_projid (8), i_inode_checksum (12), i_crtime_nsec
// (24) or the last field (36).
struct f2fs_inode_extra {
    // In bytes; inode_addr_start divides it by 4, so 36 puts the first data address in slot 9 and
    // 24 puts it in slot 6.
    le16 i_extra_isize;
    // In address slots, not bytes: plain_addr_count subtracts it unscaled from the address count.
    le16 i_inline_xattr_size;
    le32 i_projid;
    le32 i_inode_checksum;
    le64 i_crtime;
    le32 i_crtime_nsec;
    le64 i_compr_blocks;
    uint8_t i_compress_algorithm;
    // A base-2 logarithm in blocks: 2 means clusters of 4. An inode left with 914 address slots
    // then uses 912 of them, the largest multiple of 4.
    uint8_t i_log_cluster_size;
    le16 i_compress_flag;
};
static_assert(sizeof(f2fs_inode_extra) == 36);

// Fills a node block up to its footer: 360 bytes of fixed fields, 923 slots of 4 bytes up to 4052,
// and five node ids up to 4072.
struct f2fs_inode {
    le16 i_mode;
    uint8_t i_advise;
    uint8_t i_inline;
    le32 i_uid;
    le32 i_gid;
    le32 i_links;
    le64 i_size;
    le64 i_blocks;
    le64 i_atime;
    le64 i_ctime;
    le64 i_mtime;
    le32 i_atime_nsec;
    le32 i_ctime_nsec;
    le32 i_mtime_nsec;
    le32 i_generation;
    le32 i_current_depth;
    le32 i_xattr_nid;
    le32 i_flags;
    le32 i_pino;
    // Gives the length of i_name, which has no room for a terminating NUL when the name is 255
    // bytes long. Bound a value from disk by F2FS_NAME_LEN.
    le32 i_namelen;
    uint8_t i_name[F2FS_NAME_LEN];
    uint8_t i_dir_level;
    f2fs_extent i_ext;
    // Both members start at byte 360, so writing an address into a slot below inode_addr_start
    // overwrites the extra attributes.
    union {
        f2fs_inode_extra extra;  // valid when i_inline has F2FS_EXTRA_ATTR
        le32 i_addr[DEF_ADDRS_PER_INODE];
    };
    // Ids, not block addresses: each has to be looked up in the NAT to find the node's block.
    le32 i_nid[DEF_NIDS_PER_INODE];
};
static_assert(sizeof(f2fs_inode) == 4072);
static_assert(offsetof(f2fs_inode, i_size) == 16);
static_assert(offsetof(f2fs_inode, i_generation) == 68);
static_assert(offsetof(f2fs_inode, i_flags) == 80);
static_assert(offsetof(f2fs_inode, i_name) == 92);
static_assert(offsetof(f2fs_inode, i_dir_level) == 347);
static_assert(offsetof(f2fs_inode, i_ext) == 348);
static_assert(offsetof(f2fs_inode, i_addr) == 360);
static_assert(offsetof(f2fs_inode, extra) + offsetof(f2fs_inode_extra, i_inode_checksum) == 368);
static_assert(offsetof(f2fs_inode, extra) + offsetof(f2fs_inode_extra, i_log_cluster_size) == 393);
static_assert(offsetof(f2fs_inode, i_nid) == 4052);

struct f2fs_direct_node {
    le32 addr[ADDRS_PER_BLOCK];
};
struct f2fs_indirect_node {
    le32 nid[NIDS_PER_BLOCK];
};
static_assert(sizeof(f2fs_direct_node) == 4072 && sizeof(f2fs_indirect_node) == 4072);

// Sits at byte 4072 of a node block whatever its kind, so it can be read before the kind is known.
struct f2fs_node_footer {
    le32 nid;
    le32 ino;  // equal to nid for an inode
    le32 flag;
    // Version of the checkpoint the node was written under; recovery after a power loss compares
    // it to tell nodes written since the last checkpoint from stale ones.
    le64 cp_ver;
    le32 next_blkaddr;  // chain_next
};
static_assert(sizeof(f2fs_node_footer) == 24);

// The union does not record which member applies. The footer tells an inode by nid equal to ino;
// for other nodes the offset in the flag decides between direct and indirect.
struct f2fs_node {
    union {
        f2fs_inode i;
        f2fs_direct_node dn;
        f2fs_indirect_node in;
    };
    f2fs_node_footer footer;
};
static_assert(sizeof(f2fs_node) == F2FS_BLKSIZE);
static_assert(offsetof(f2fs_node, footer) == 4072);

// Position in the file's node tree: 0 is the inode, 1 and 2 the direct nodes, 3 the first indirect
// node and 4 its first child. node_ofs_to_block_index turns the offset of a direct node into a
// file block.
inline uint32_t ofs_of_node(const f2fs_node *n) { return n->footer.flag.get() >> OFFSET_BIT_SHIFT; }
// Compares the two footer ids and nothing else, so a zero-filled block passes as well.
inline bool is_inode_block(const f2fs_node *n) { return n->footer.nid.get() == n->footer.ino.get(); }
inline bool is_fsync_dnode(const f2fs_node *n) { return (n->footer.flag.get() >> FSYNC_BIT_SHIFT) & 1; }
inline bool is_dent_dnode(const f2fs_node *n) { return (n->footer.flag.get() >> DENT_BIT_SHIFT) & 1; }

// Dentry blocks.
constexpr uint32_t NR_DENTRY_IN_BLOCK = 214;
constexpr uint32_t SIZE_OF_DIR_ENTRY = 11;
constexpr uint32_t F2FS_SLOT_LEN = 8;
constexpr uint32_t F2FS_SLOT_LEN_BITS = 3;
// 214 bits round up to 27 bytes; the last two bits of the final byte belong to no entry.
constexpr uint32_t SIZE_OF_DENTRY_BITMAP = (NR_DENTRY_IN_BLOCK + 7) / 8;  // 27
// Completes the block: 27 + 3 + 214 * 11 + 214 * 8 = 4096.
constexpr uint32_t SIZE_OF_RESERVED = 3;

struct f2fs_dir_entry {
    le32 hash_code;
    le32 ino;
    // In bytes. A name takes (name_len + 7) / 8 consecutive slots, so one of 20 bytes takes 3 and
    // one of 255 takes 32.
    le16 name_len;
    uint8_t file_type;
};
static_assert(sizeof(f2fs_dir_entry) == SIZE_OF_DIR_ENTRY);

struct f2fs_dentry_block {
    // The reverse of the bit order in the version bitmaps, so f2fs_version_bit cannot be used on
    // it. Slot 10 is bit 2 of byte 1.
    uint8_t dentry_bitmap[SIZE_OF_DENTRY_BITMAP];  // least significant bit first
    uint8_t reserved[SIZE_OF_RESERVED];
    f2fs_dir_entry dentry[NR_DENTRY_IN_BLOCK];
    // A name longer than 8 bytes runs on into the following rows; its length comes from the entry
    // of its first slot.
    uint8_t filename[NR_DENTRY_IN_BLOCK][F2FS_SLOT_LEN];
};
static_assert(sizeof(f2fs_dentry_block) == F2FS_BLKSIZE);
static_assert(offsetof(f2fs_dentry_block, dentry) == 30);
static_assert(offsetof(f2fs_dentry_block, filename) == 2384);

// Directory entry file types.
enum f2fs_file_type : uint8_t {
    F2FS_FT_UNKNOWN = 0,
    F2FS_FT_REG_FILE = 1,
    F2FS_FT_DIR = 2,
    F2FS_FT_CHRDEV = 3,
    F2FS_FT_BLKDEV = 4,
    F2FS_FT_FIFO = 5,
    F2FS_FT_SOCK = 6,
    F2FS_FT_SYMLINK = 7,
};

// ---- Addressing rules shared by the mount layer, checker and writers ----

// Checkpoint pack `pack` (1 or 2) starts here.
inline uint32_t f2fs_cp_pack_start(const f2fs_super_block *sb, int pack) {
    // The packs lie one segment apart: with cp_blkaddr 512, pack 2 starts at 1024. A pack value
    // other than 2 gives the first.
    return sb->cp_blkaddr.get() + (pack == 2 ? F2FS_BLKS_PER_SEG : 0);
}

// Blocks in one copy of the SIT or the NAT.
inline uint32_t f2fs_sit_blocks(const f2fs_super_block *sb) {
    // Halves before shifting because the segment count covers both copies: 4 segments give 2 << 9
    // = 1024 blocks. This is also the distance between the two SIT copies.
    return (sb->segment_count_sit.get() / 2) << F2FS_LOG_BLOCKS_PER_SEG;
}
inline uint32_t f2fs_nat_blocks(const f2fs_super_block *sb) {
    return (sb->segment_count_nat.get() / 2) << F2FS_LOG_BLOCKS_PER_SEG;
}

// Version bitmaps are most significant bit first (bit 7 - n % 8 of byte n / 8).
inline bool f2fs_version_bit(const uint8_t *bitmap, uint32_t n) {
    // Bit 10 is bit 5 of byte 1. There is no bounds check, so n must be below eight times the
    // bitmap's size in bytes.
    return (bitmap[n >> 3] >> (7 - (n & 7))) & 1;
}

// SIT block `index`: its first copy, or the second when its version bit is set.
inline uint32_t f2fs_sit_block_addr(uint32_t sit_start, uint32_t sit_copy_offset, const uint8_t *version_bitmap,
                                    uint32_t index) {
    // The whole second SIT copy follows the first. With sit_start 1536 and a copy offset of 1024,
    // block 5 is at 1541 or, with its bit set, at 2565.
    return sit_start + index + (f2fs_version_bit(version_bitmap, index) ? sit_copy_offset : 0);
}

// NAT block `index`: the two copies of each NAT segment sit side by side.
inline uint32_t f2fs_nat_block_addr(uint32_t nat_blkaddr, const uint8_t *version_bitmap, uint32_t index,
                                    int *copy = nullptr) {
    uint32_t seg_off = index >> F2FS_LOG_BLOCKS_PER_SEG;
    // The extra shift by one skips both copies of the preceding segments. For index 600, seg_off
    // is 1 and the rest is 88, so the first copy lies at nat_blkaddr + 1024 + 88.
    uint32_t addr = nat_blkaddr + (seg_off << F2FS_LOG_BLOCKS_PER_SEG << 1) + (index & (F2FS_BLKS_PER_SEG - 1));
    bool second = f2fs_version_bit(version_bitmap, index);
    if (copy) *copy = second ? 2 : 1;
    // The second copy is one segment further on: for index 600 that is nat_blkaddr + 1624. A
    // writer that picks the other copy has to flip the version bit too, or readers keep finding
    // the old block.
    return addr + (second ? F2FS_BLKS_PER_SEG : 0);
}

// Where the SIT and NAT version bitmaps start inside a checkpoint held as
// the checkpoint block followed by its payload blocks. Returns false when
// the bitmap would not lie inside the (1 + cp_payload) blocks held.
enum f2fs_bitmap_kind { SIT_BITMAP = 0, NAT_BITMAP = 1 };
// Normally SIT comes first: with a 64-byte SIT bitmap it starts at 192 and NAT at 256. With a
// payload, NAT is at 192 and SIT at 4096, the first payload block. With the large-bitmap flag, NAT
// comes first and SIT follows it directly. On false, *offset is left unchanged.
bool f2fs_version_bitmap_offset(const f2fs_checkpoint *cp, uint32_t cp_payload, f2fs_bitmap_kind kind,
                                uint32_t *offset);

// NAT bits blocks at the end of a pack's segment.
inline uint32_t f2fs_nat_bits_blocks(const f2fs_super_block *sb) {
    // 64 bytes per NAT segment plus 8, rounded up to whole blocks: 6 segments need 392 bytes and
    // so 1 block, while 64 need 4104 and so 2. The 64-bit product keeps a large segment count from
    // overflowing.
    return uint32_t((uint64_t(sb->segment_count_nat.get()) * 64 + 8 + F2FS_BLKSIZE - 1) / F2FS_BLKSIZE);
}
