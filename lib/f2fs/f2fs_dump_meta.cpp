// Metadata dumps: "dump_nat", "dump_sit" and "dump_ssa" in the current
// directory, one text line per record (each at most 80 bytes), and the
// description of who owns a block address. Node ids, segments and block
// addresses are checked against the volume before they index anything.
#include <fcntl.h>
#include <unistd.h>

#include <clocale>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "f2fs_dump.h"
#include "f2fs_inode_geometry.h"
#include "f2fs_io.h"
#include "f2fs_meta_write.h"
#include "f2fs_mount.h"
#include "f2fs_node_alloc.h"

namespace {

// A dump file; lines are gathered and written in large pieces.
struct dump_file_out {
    // Name of the dump that owns the file, handed to f2fs_assert_fail so that a failed open or
    // write is reported under that dump.
    const char *function;
    int fd;
    std::string pending;

    dump_file_out(const char *name, const char *caller) : function(caller) {
        // O_TRUNC drops the contents of an earlier dump, so a shorter run leaves no old tail
        // behind.
        fd = open(name, O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) f2fs_assert_fail(function, 0, "fd >= 0");
    }
    // write may accept only part of the buffer, so the loop resumes at `done` until all of
    // `pending` is out. With `pending` cleared at the end, a further call has nothing to write.
    void flush() {
        size_t done = 0;
        while (done < pending.size()) {
            ssize_t n = write(fd, pending.data() + done, pending.size() - done);
            if (n < 0) f2fs_assert_fail(function, 0, "ret >= 0");
            done += size_t(n);
        }
        pending.clear();
    }
    // The 80 bytes include the ending NUL, so a record keeps at most 79 characters and vsnprintf
    // cuts off the rest, newline included. A new format has to fit with its widest values. The
    // attribute counts arguments from 2 because `this` is the first.
    void line(const char *format, ...) __attribute__((format(printf, 2, 3))) {
        char buf[80];
        va_list args;
        va_start(args, format);
        vsnprintf(buf, sizeof(buf), format, args);
        va_end(args);
        pending += buf;
        // Past 64 KB the gathered text goes out in one piece, which spares a system call per
        // record.
        if (pending.size() >= (1 << 16)) flush();
    }
    // The last records reach the file only here, so the object must go out of scope before the
    // dump counts as complete.
    ~dump_file_out() {
        flush();
        close(fd);
    }
};

// The caller owns the block and releases it with free(). `expression` is only the text reported
// when memory runs out.
void *zeroed_block(const char *function, const char *expression) {
    void *blk = calloc(1, F2FS_BLKSIZE);
    if (!blk) f2fs_assert_fail(function, 0, expression);
    return blk;
}

void read_or_die(void *blk, uint32_t addr, const char *function) {
    if (dev_read_block(blk, addr) < 0) f2fs_assert_fail(function, 0, "ret >= 0");
}

// First block address after the last main segment, so it is an exclusive bound.
uint32_t main_end(const f2fs_mount_info *sbi) {
    return uint32_t(START_BLOCK(sbi, MAIN_SEGS(sbi)));
}

}  // namespace

bool is_sit_bitmap_set(f2fs_mount_info *sbi, uint32_t blk_addr) {
    uint32_t segno = GET_SEGNO(sbi, blk_addr);
    // The segment number indexes the in-memory segment table, so an address past the main area has
    // to be turned away before get_seg_entry.
    if (segno >= MAIN_SEGS(sbi)) return false;
    return f2fs_test_bit(OFFSET_IN_SEG(sbi, blk_addr), get_seg_entry(sbi, segno)->valid_bits);
}

// Lists the used entries of the half-open range start_nid..end_nid. Each id is looked up in the
// journal first and in its NAT block second, then its node block is read for the offset column.
void nat_dump(f2fs_mount_info *sbi, uint32_t start_nid, uint32_t end_nid) {
    auto *nat = static_cast<f2fs_nat_block *>(zeroed_block("nat_dump", "nat_block"));
    auto *node = static_cast<f2fs_node *>(zeroed_block("nat_dump", "node_block"));
    // Neighbouring ids share a NAT block, so it is read again only when the address changes. Zero
    // can stand for "none yet" because block 0 of the volume belongs to the superblock.
    uint32_t held = 0;  // address of the NAT block in `nat`
    {
        // The inner scope ends the output object, and so flushes the file, before the buffers are
        // freed.
        dump_file_out out("dump_nat", "nat_dump");
        // Node ids past the NAT have no entry.
        if (end_nid > NM_I(sbi)->max_nid) end_nid = NM_I(sbi)->max_nid;
        for (uint32_t nid = start_nid; nid < end_nid; nid++) {
            // Id 0 means "no node", and the node and meta inodes are internal to the file system,
            // with no node block of their own to list.
            if (nid == 0 || nid == sbi->node_ino || nid == sbi->meta_ino) continue;
            int pack;
            uint32_t nat_addr = nat_block_addr(sbi, nid, &pack);
            f2fs_nat_entry raw;
            // The journal holds entries newer than those in the NAT blocks, so it has to win. A
            // negative result means the id is not in it.
            if (lookup_nat_in_journal(sbi, nid, &raw) < 0) {
                if (held != nat_addr) {
                    read_or_die(nat, nat_addr, "nat_dump");
                    held = nat_addr;
                }
                raw = nat->entries[nid % NAT_ENTRY_PER_BLOCK];
            }
            uint32_t addr = raw.block_addr.get();
            if (addr == NULL_ADDR) continue;
            // Only a main-area block can be a node; others give offset 0.
            memset(node, 0, F2FS_BLKSIZE);
            if (is_main_blkaddr(sbi, addr)) read_or_die(node, addr, "nat_dump");
            // The footer's flag word keeps its flag bits below OFFSET_BIT_SHIFT and the node's
            // offset above them, so the shift leaves just the offset.
            out.line("nid:%5u\tino:%5u\toffset:%5u\tblkaddr:%10u\tpack:%d\n", nid, raw.ino.get(),
                     node->footer.flag.get() >> OFFSET_BIT_SHIFT, addr, pack);
        }
    }
    free(nat);
    free(node);
}

// Prints each segment of the half-open range from the in-memory segment table, then the totals.
// The bitmap rows appear only for segments that hold valid blocks.
void sit_dump(f2fs_mount_info *sbi, uint32_t start_segno, uint32_t end_segno) {
    dump_file_out out("dump_sit", "sit_dump");
    out.line("segment_type(0:HD, 1:WD, 2:CD, 3:HN, 4:WN, 5:CN)\n");
    if (end_segno > MAIN_SEGS(sbi)) end_segno = MAIN_SEGS(sbi);
    uint64_t valid_blocks = 0;
    uint32_t free_segs = 0;
    const uint8_t *versions = SIT_I(sbi)->version_bitmap;
    for (uint32_t segno = start_segno; segno < end_segno; segno++) {
        const f2fs_seg_entry *se = get_seg_entry(sbi, segno);
        // The version bitmap has one bit per SIT block, not per segment, and a set bit selects the
        // second copy. With 55 entries in a 4 KB SIT block, segment 60 is covered by bit 1.
        int pack = f2fs_test_bit(segno / SIT_ENTRY_PER_BLOCK, versions) ? 2 : 1;
        out.line("\nsegno:%8u\tvblocks:%3u\tseg_type:%d\tsit_pack:%d\n\n", segno, se->valid_blocks, se->type, pack);
        if (se->valid_blocks == 0) {
            free_segs++;
            continue;
        }
        // A segment has 512 blocks, so a larger count means a broken entry, and the run stops
        // before it is added to the total.
        if (se->valid_blocks > F2FS_BLKS_PER_SEG) f2fs_assert_fail("sit_dump", 0, "se->valid_blocks <= 512");
        for (uint32_t i = 0; i < SIT_VBLOCK_MAP_SIZE; i++) {
            out.line("  %02x", se->valid_bits[i]);
            // A row ends after bytes 15, 31 and so on, which puts the state of 128 blocks on each
            // row.
            if (i % 16 == 15) out.line("\n");
        }
        valid_blocks += se->valid_blocks;
    }
    out.line("valid_blocks:[0x%lx]\tvalid_segs:%d\t free_segs:%d\n", (unsigned long)valid_blocks,
             int(MAIN_SEGS(sbi) - free_segs), int(free_segs));
}

// Prints, for every block of the segments in the range, the id of the node that owns it according
// to the segment's summary.
void ssa_dump(f2fs_mount_info *sbi, uint32_t start_segno, uint32_t end_segno) {
    dump_file_out out("dump_ssa", "ssa_dump");
    // This is the formula for finding a block from its place in the dump: offset 5 of segment 3 is
    // main_blkaddr + 0x605.
    out.line("Note: block address = 0x%x + segno *  0x200 + offset\n", SM_I(sbi)->main_blkaddr);
    if (end_segno > MAIN_SEGS(sbi)) end_segno = MAIN_SEGS(sbi);
    // Indexed by the type get_sum_block reports, so the order must match types 0 to 3. Other types
    // get no header, but their entries are still printed.
    static const char *const headers[] = {"\n\nsegno: %x, Data\n", "\n\nsegno: %x, Current Data\n",
                                          "\n\nsegno: %x, Node\n", "\n\nsegno: %x, Current Node\n"};
    for (uint32_t segno = start_segno; segno < end_segno; segno++) {
        int type;
        f2fs_summary_block *sum = get_sum_block(sbi, segno, &type);
        if (type >= 0 && type <= 3) out.line(headers[type], segno);
        for (uint32_t i = 0; i < ENTRIES_IN_SUM; i++) {
            // Ten entries make a row, and the break comes before entries 0, 10, 20 and so on.
            if (i % 10 == 0) out.line("\n");
            out.line("[%3d: %6x]", int(i), sum->entries[i].nid.get());
        }
        // The current segments' summaries belong to the segment manager.
        if (type == 0 || type == 2 || type == 4) free(sum);
    }
}

// ---- Who owns a block ----

static const char *sum_type_name(int type) {
    // These are the numbers get_sum_block and get_sum_entry report. Types 0 and 1 are data, which
    // dump_info_from_blkaddr relies on to tell data from nodes.
    switch (type) {
    case 0: return "SEG_TYPE_DATA";
    case 1: return "SEG_TYPE_CUR_DATA";
    case 2: return "SEG_TYPE_NODE";
    case 3: return "SEG_TYPE_CUR_NODE";
    case 4: return "SEG_TYPE_NONE";
    default: return "Broken";
    }
}

static void dump_node_offset(uint32_t blk_addr) {
    auto *node = static_cast<f2fs_node *>(zeroed_block("dump_node_offset", "blk"));
    read_or_die(node, blk_addr, "dump_node_offset");
    // The offset is the node's position within its file's node tree, taken from the block itself.
    f2fs_msg(1, " - Node offset       : 0x%x\n", ofs_of_node(node));
    free(node);
}

// The file offset of a data block: its direct node's first block index,
// counted with the inode's own address slots, plus its slot.
static void dump_data_offset(uint32_t node_addr, uint32_t inode_addr, uint32_t ofs_in_node) {
    auto *node = static_cast<f2fs_node *>(zeroed_block("dump_data_offset", "blk"));
    auto *inode = static_cast<f2fs_node *>(zeroed_block("dump_data_offset", "blk"));
    read_or_die(node, node_addr, "dump_data_offset");
    read_or_die(inode, inode_addr, "dump_data_offset");
    uint32_t node_ofs = ofs_of_node(node);
    // Node offset 0 is the inode, whose slots start at file block 0, so the slot alone is the
    // index. Slot 5 there gives index 5, printed as 0x5 and 20480 bytes.
    uint64_t index = (node_ofs ? node_ofs_to_block_index(node_ofs, inode) : 0) + uint64_t(ofs_in_node);
    // The ' flag in the format groups digits only as the current locale says, and a program starts
    // in the "C" locale, which has no grouping. The change applies to the whole process.
    setlocale(LC_ALL, "");
    f2fs_msg(1, " - Data offset       : 0x%llx (4KB), %'llu (bytes)\n", (unsigned long long)index,
             (unsigned long long)(index * F2FS_BLKSIZE));
    free(node);
    free(inode);
}

// Works backwards from an address: area, SIT bit, summary entry, then the NAT entries of the
// owning node and its inode. Returns F2FS_EINVAL for an address outside the main area or an owner
// that can no longer be read, and 0 once the block is described.
int dump_info_from_blkaddr(f2fs_mount_info *sbi, uint32_t blk_addr) {
    const f2fs_super_block *sb = sbi->superblock;
    const f2fs_segment_manager *sm = SM_I(sbi);
    f2fs_msg(1, "\n== Dump data from block address ==\n\n");
    // The tests below run in the order of the areas on disk, so each one needs only the next
    // area's start. A null `area` afterwards means the address is in the main area.
    const char *area = nullptr;
    // An address at the main area's end lies in a segment past the last one.
    if (blk_addr < sb->segment0_blkaddr.get()) area = "\nFS Reserved Area for SEG #0: ";
    else if (blk_addr < SIT_I(sbi)->sit_start) area = "\nFS Metadata Area: ";
    else if (blk_addr < NM_I(sbi)->nat_blkaddr) area = "\nFS SIT Area: ";
    else if (blk_addr < sm->ssa_blkaddr) area = "\nFS NAT Area: ";
    else if (blk_addr < sm->main_blkaddr) area = "\nFS SSA Area: ";
    else if (blk_addr >= main_end(sbi)) area = "\nOut of address space: ";
    if (area) {
        f2fs_msg(1, "%s", area);
        f2fs_msg(1, "User data is from 0x%x to 0x%x\n\n", sm->main_blkaddr, main_end(sbi));
        return F2FS_EINVAL;
    }
    // A block not marked valid is only reported. Its summary may still name the last owner, so the
    // lookup goes on.
    if (!is_sit_bitmap_set(sbi, blk_addr)) f2fs_msg(1, "\nblkaddr is not valid");
    f2fs_summary sum;
    // The summary entry gives the owning node's id and, for a data block, the slot in that node
    // which points to it.
    int type = get_sum_entry(sbi, blk_addr, &sum);
    uint32_t nid = sum.nid.get();
    f2fs_node_info ni, ino_ni;
    get_nat_entry(sbi, nid, &ni);
    const char *fn = "dump_info_from_blkaddr";
    f2fs_msg(1, "[%s:%4d] Note: blkaddr = main_blkaddr + segno * 512 + offset\n", fn, 804);
    f2fs_msg(1, "[%s:%4d] Block_addr            [0x%x]\n", fn, 805, blk_addr);
    f2fs_msg(1, "[%s:%4d]  - Segno              [0x%x]\n", fn, 806, GET_SEGNO(sbi, blk_addr));
    f2fs_msg(1, "[%s:%4d]  - Offset             [0x%x]\n", fn, 807, OFFSET_IN_SEG(sbi, blk_addr));
    f2fs_msg(1, "[%s:%4d] SUM.nid               [0x%x]\n", fn, 808, nid);
    f2fs_msg(1, "[%s:%4d] SUM.type              [%s]\n", fn, 809, sum_type_name(type));
    f2fs_msg(1, "[%s:%4d] SUM.version           [%d]\n", fn, 812, sum.version);
    f2fs_msg(1, "[%s:%4d] SUM.ofs_in_node       [0x%x]\n", fn, 813, sum.ofs_in_node.get());
    f2fs_msg(1, "[%s:%4d] NAT.blkaddr           [0x%x]\n", fn, 814, ni.blk_addr);
    f2fs_msg(1, "[%s:%4d] NAT.ino               [0x%x]\n", fn, 815, ni.ino);
    // The second lookup goes from the owner to its inode. For an inode both lookups use the same
    // id and give the same block.
    get_nat_entry(sbi, ni.ino, &ino_ni);
    // Only main-area blocks are read as the node and its inode.
    if (!is_main_blkaddr(sbi, ni.blk_addr) || !is_main_blkaddr(sbi, ino_ni.blk_addr)) {
        f2fs_msg(1, "FS Userdata Area: Obsolete block from 0x%x\n", blk_addr);
        return F2FS_EINVAL;
    }
    if (c.debug_level >= 1) dump_node_from_blkaddr(sbi, ino_ni.blk_addr);
    // Every type other than 0 and 1 takes the node path, including SEG_TYPE_NONE and unknown
    // numbers.
    if (type != 0 && type != 1) {
        f2fs_msg(1, "FS Userdata Area: Node block from 0x%x\n", blk_addr);
        // An inode's node id equals its inode number, so a difference means a direct or indirect
        // node.
        if (nid != ni.ino) {
            f2fs_msg(1, " - Node block        : id = 0x%x from 0x%x\n", nid, ni.blk_addr);
            f2fs_msg(1, " - Inode block       : id = 0x%x from 0x%x\n", ni.ino, ino_ni.blk_addr);
            dump_node_from_blkaddr(sbi, ino_ni.blk_addr);
            dump_node_offset(blk_addr);
        } else {
            f2fs_msg(1, " - Inode block       : id = 0x%x from 0x%x\n", ni.ino, ino_ni.blk_addr);
            dump_node_from_blkaddr(sbi, ino_ni.blk_addr);
            int enc;
            // Inline entries sit in the inode block itself, so the same address serves for the
            // test and for the listing.
            if (has_dirent(blk_addr, true, &enc)) dump_dirent(blk_addr, true, enc);
        }
        return 0;
    }
    f2fs_msg(1, "FS Userdata Area: Data block from 0x%x\n", blk_addr);
    f2fs_msg(1, " - Direct node block : id = 0x%x from 0x%x\n", nid, ni.blk_addr);
    f2fs_msg(1, " - Inode block       : id = 0x%x from 0x%x\n", ni.ino, ino_ni.blk_addr);
    dump_node_from_blkaddr(sbi, ino_ni.blk_addr);
    dump_data_offset(ni.blk_addr, ino_ni.blk_addr, sum.ofs_in_node.get());
    int enc;
    // Whether the block holds entries is decided by the inode's mode, while the entries themselves
    // are read from the data block.
    if (has_dirent(ino_ni.blk_addr, false, &enc)) dump_dirent(blk_addr, false, enc);
    return 0;
}
