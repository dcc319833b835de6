// Test-only driver of the F2FS library's file layer, run on a device or
// image by tests/f2fs/test_f2fs_library.py:
//   DEVICE tree                 every entry as one line: path, kind, mode,
//                               size, links and CRC-32 (files; past 64 MiB
//                               over three windows) or target (links), read
//                               through the library
//   DEVICE cat PATH             a file's bytes on standard output
//   DEVICE inode PATH [LEVEL]   the inode printer's output at a debug level
//   DEVICE apply SCRIPT [ro]    applies the script's changes (mkdir, file,
//                               write, symlink, link, setxattr, checkpoint;
//                               nest DIR NAME COUNT: a chain of directories;
//                               owner UID GID: of what is made next),
//                               stopping at the first failure with its error
//                               number as the exit status; "ro" opens the
//                               volume read-only
//   DEVICE load SOURCE [OPTION]...
//                               loads a host tree into the root directory
//                               as the file loader does, then a checkpoint;
//                               options: compress=LOG:MIN[:ro] (LZ4
//                               clusters of 2^LOG blocks saving MIN),
//                               casefold=NAME (directories of that name are
//                               casefolded while still empty)
//   DEVICE clusters PATH        "compressed N": a file's compressed clusters
// The dump layer, on standard output and in the current directory:
//   DEVICE dump-nat|dump-sit|dump-ssa FIRST END
//                               dump_nat, dump_sit or dump_ssa (END -1: all)
//   DEVICE dump-block ADDR [LEVEL]
//                               who owns a block address; the result on
//                               standard error
//   DEVICE dump-node NID [force] [map] [level=N]
//                               a node id; an inode's file into
//                               ./lost_found/ (answer on standard input) or
//                               its block map; the result on standard error
//   DEVICE scan-node NID [LEVEL]
//   DEVICE dirent ADDR inline|block [LEVEL]
// Files with compressed clusters are read by decompressing them here.
// Library messages go to standard error.
#include <dirent.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <lz4.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "f2fs_check_state.h"
#include "f2fs_dir.h"
#include "f2fs_dump.h"
#include "f2fs_file.h"
#include "f2fs_file_load.h"
#include "f2fs_inode_create.h"
#include "f2fs_inode_geometry.h"
#include "f2fs_io.h"
#include "f2fs_meta_write.h"
#include "f2fs_mount.h"
#include "f2fs_node_alloc.h"
#include "f2fs_xattr.h"

namespace {

// Mounts one volume, runs the single command named on the command line against it, and unmounts it
// again. The mount leaves its state behind this pointer and in the library's globals c and gfsck,
// which the commands share, so mount() must succeed before any other function here runs. Reading
// commands load an inode block, map file blocks to addresses and hash or print the bytes. Changing
// commands fill an f2fs_dentry and hand it to f2fs_create, then write the file data. Failures
// travel up as false or an error number and end as the process exit status.
f2fs_mount_info *sbi;
// Owner of the inodes an apply script makes.
uint16_t script_uid, script_gid;

// Leaves sbi pointing into the global gfsck. The settings are initialised first and then
// overridden, so the function, device path and read-only flag must be set after f2fs_init_settings
// and before the device is opened.
bool mount(const char *device, bool read_only, int func) {
    f2fs_init_settings();
    c.func = func;
    f2fs_message_stream = stderr;
    c.devices[0].path = strdup(device);
    c.read_only = read_only;
    if (f2fs_get_device_info() < 0) return false;
    // The clearing has to come before the back pointer is stored two lines down, since sbi lives
    // inside gfsck and would be wiped with it.
    memset(&gfsck, 0, sizeof(gfsck));
    sbi = &gfsck.sbi;
    sbi->fsck = &gfsck;
    return f2fs_do_mount(sbi) == 0;
}

// Owns one heap block big enough for an inode or node, with its contents unset until a read fills
// it. Pass the node pointer on rather than copying the struct, because each copy would free the
// same block. While walk recurses it holds two of these per directory level.
struct node_buffer {
    f2fs_node *node = static_cast<f2fs_node *>(malloc(F2FS_BLKSIZE));
    ~node_buffer() { free(node); }
};

// Looks only at the file type bits of the mode. Devices, sockets and pipes give '?', which walk
// treats as a failure.
int file_kind(const f2fs_inode &i) {
    switch (i.i_mode.get() & 0xF000) {
    case 0x4000: return 'd';
    case 0xA000: return 'l';
    case 0x8000: return 'f';
    default: return '?';
    }
}

// Calls `visit` for every entry of one entry table except "." and "..";
// false when a slot is damaged.
bool visit_table(const f2fs_dentry_ptr &d, const std::function<void(const std::string &, uint32_t)> &visit) {
    // The step varies: a free slot advances by one, an entry by all the slots its name fills. The
    // extra slots are marked used in the bitmap too but start no entry, so stepping by one would
    // read them as entries.
    for (uint32_t bit = 0; bit < d.max;) {
        if (!test_bit_le(bit, d.bitmap)) {
            bit++;
            continue;
        }
        uint32_t len = d.dentry[bit].name_len.get();
        // Rounds up to whole slots: with 8-byte slots a 9-byte name takes (9 + 7) / 8 = 2.
        uint32_t slots = (len + F2FS_SLOT_LEN - 1) / F2FS_SLOT_LEN;
        // Checked before the name is copied, so that a damaged length cannot reach past the table.
        // A zero length must also be refused, because it would give zero slots and the loop would
        // never move on.
        if (len == 0 || len > F2FS_NAME_LEN || bit + slots > d.max) return false;
        std::string name(reinterpret_cast<const char *>(d.filename[bit]), len);
        if (name != "." && name != "..") visit(name, d.dentry[bit].ino.get());
        bit += slots;
    }
    return true;
}

// Walks the directory's blocks in file order instead of going through the name hash, so entries
// arrive in disk order. False means a damaged table, an unreadable block or an impossible size;
// entries visited before that point have already been reported.
bool for_each_entry(f2fs_node *dir, const std::function<void(const std::string &, uint32_t)> &visit) {
    f2fs_dentry_ptr d;
    // An inline directory keeps its table inside the inode block, so the view points into dir
    // itself and no data block is read.
    if (dir->i.i_inline & F2FS_INLINE_DENTRY) {
        set_inline_dentry_view(&d, dir, reinterpret_cast<uint8_t *>(dir) + inline_data_offset(&dir->i));
        return visit_table(d, visit);
    }
    std::vector<uint8_t> blk(F2FS_BLKSIZE);
    uint64_t blocks = (dir->i.i_size.get() + F2FS_BLKSIZE - 1) / F2FS_BLKSIZE;
    // Bounds the loop by what an inode can map, so a damaged size is rejected instead of being
    // walked.
    if (blocks > max_file_blocks(&dir->i)) return false;
    for (uint64_t b = 0; b < blocks; b++) {
        dnode_of_data dn{};
        dn.inode_blk = dir;
        int err = get_dnode_of_data(sbi, &dn, uint32_t(b), LOOKUP_NODE);
        put_dnode(&dn);
        // The value -2 is -ENOENT: no node maps this block, so it is a gap in the directory and
        // the walk continues. Other errors end it.
        if (err == -2) continue;
        if (err) return false;
        // Neither address has a block on disk behind it, so there is nothing to read.
        if (dn.data_blkaddr == NULL_ADDR || dn.data_blkaddr == NEW_ADDR) continue;
        if (!is_main_blkaddr(sbi, dn.data_blkaddr) || dev_read_block(blk.data(), dn.data_blkaddr) < 0) return false;
        set_dentry_view(&d, dir, blk.data(), DENTRY_BLOCK_VIEW);
        if (!visit_table(d, visit)) return false;
    }
    return true;
}

// Takes the target from the inode block when it is stored inline, otherwise from file block 0. The
// length comes from i_size and not from a terminator, so it is checked against the space holding
// the text before anything is copied.
bool link_target(f2fs_node *inode, std::string *out) {
    uint64_t size = inode->i.i_size.get();
    if (size >= F2FS_BLKSIZE) return false;
    if (inode->i.i_inline & F2FS_INLINE_DATA) {
        if (size > max_inline_data(&inode->i)) return false;
        out->assign(reinterpret_cast<const char *>(inode) + inline_data_offset(&inode->i), size);
        return true;
    }
    dnode_of_data dn{};
    dn.inode_blk = inode;
    int err = get_dnode_of_data(sbi, &dn, 0, LOOKUP_NODE);
    put_dnode(&dn);
    std::vector<char> blk(F2FS_BLKSIZE);
    // Here a hole is an error, unlike in a directory: a link without its block has no target to
    // report.
    if (err || !is_main_blkaddr(sbi, dn.data_blkaddr) || dev_read_block(blk.data(), dn.data_blkaddr) < 0) return false;
    out->assign(blk.data(), size);
    return true;
}

// ---- compressed files ----

// The addresses of file blocks first..first+count-1 (0 for holes); false
// when a node cannot be read.
bool block_addresses(f2fs_node *inode, uint64_t first, uint32_t count, std::vector<uint32_t> *out) {
    out->assign(count, NULL_ADDR);
    for (uint32_t i = 0; i < count; i++) {
        dnode_of_data dn{};
        dn.inode_blk = inode;
        int err = get_dnode_of_data(sbi, &dn, uint32_t(first + i), LOOKUP_NODE);
        put_dnode(&dn);
        // The slot keeps the NULL_ADDR it was assigned above, so a missing node reads as a run of
        // holes.
        if (err == -2) continue;
        if (err) return false;
        (*out)[i] = dn.data_blkaddr;
    }
    return true;
}

// One cluster of a compressed file, decompressed (LZ4) or read plain.
bool read_cluster(f2fs_node *inode, uint64_t index, std::vector<uint8_t> *out, bool *was_compressed) {
    // The shift relies on is_compressed_inode having accepted the inode, which limits the log to
    // the supported range. Cluster 3 with a log of 2 covers file blocks 12 to 15.
    uint32_t blocks = 1u << inode->i.extra.i_log_cluster_size;
    std::vector<uint32_t> addrs;
    if (!block_addresses(inode, index * blocks, blocks, &addrs)) return false;
    // Zeroing matters because the caller reuses one buffer for all clusters: holes in a plain
    // cluster are skipped below and must read as zeros, not as the previous cluster's bytes.
    out->assign(size_t(blocks) * F2FS_BLKSIZE, 0);
    *was_compressed = addrs[0] == COMPRESS_ADDR;
    if (!*was_compressed) {
        for (uint32_t i = 0; i < blocks; i++) {
            uint32_t a = addrs[i];
            if (a == NULL_ADDR || a == NEW_ADDR) continue;
            if (!is_main_blkaddr(sbi, a) || dev_read_block(out->data() + size_t(i) * F2FS_BLKSIZE, a) < 0) return false;
        }
        return true;
    }
    std::vector<uint8_t> packed;
    // Slot 0 holds only the marker, so the packed data starts at slot 1 and ends at the first slot
    // without a main area address. With four slots holding marker, A, B and 0, packed becomes the
    // two blocks A and B.
    for (uint32_t i = 1; i < blocks && is_main_blkaddr(sbi, addrs[i]); i++) {
        packed.resize(size_t(i) * F2FS_BLKSIZE);
        if (dev_read_block(packed.data() + size_t(i - 1) * F2FS_BLKSIZE, addrs[i]) < 0) return false;
    }
    // Also catches a cluster whose marker is followed by no data block, where packed is still
    // empty.
    if (packed.size() < COMPRESS_HEADER_SIZE) return false;
    // The header begins with the compressed length in little-endian order: bytes 10 02 00 00 in
    // hexadecimal mean 0x210, or 528 bytes. It excludes the header itself, hence the subtraction
    // in the next check, which keeps LZ4 from reading past the packed blocks.
    uint32_t clen = packed[0] | packed[1] << 8 | packed[2] << 16 | uint32_t(packed[3]) << 24;
    if (clen > packed.size() - COMPRESS_HEADER_SIZE) return false;
    int n = LZ4_decompress_safe(reinterpret_cast<const char *>(packed.data()) + COMPRESS_HEADER_SIZE,
                                reinterpret_cast<char *>(out->data()), int(clen), int(out->size()));
    // The stream must fill the whole cluster exactly. LZ4 returns a negative number for malformed
    // input, which fails the comparison as well.
    return n == int(out->size());
}

// Chains one CRC over the clusters in file order and, when asked, counts those stored compressed.
// Both results are set to zero at the start, so they are defined even if a cluster fails; an empty
// file gives 0 for both.
bool compressed_crc(f2fs_node *inode, uint64_t size, uint32_t *crc, uint64_t *compressed = nullptr) {
    uint64_t cluster_bytes = uint64_t(F2FS_BLKSIZE) << inode->i.extra.i_log_cluster_size;
    std::vector<uint8_t> buf;
    *crc = 0;
    if (compressed) *compressed = 0;
    for (uint64_t k = 0; k * cluster_bytes < size; k++) {
        bool packed;
        if (!read_cluster(inode, k, &buf, &packed)) return false;
        // The last cluster is unpacked in full but hashed only up to the file size. With
        // 16384-byte clusters and a size of 20000, cluster 0 gives 16384 bytes and cluster 1 gives
        // 3616.
        uint64_t n = std::min(cluster_bytes, size - k * cluster_bytes);
        *crc = uint32_t(libdeflate_crc32(*crc, buf.data(), n));
        if (compressed && packed) ++*compressed;
    }
    return true;
}

// The extra attribute flag must be tested before the cluster size, since without it those inode
// bytes are not that field. The range check keeps the later shifts by this value within bounds.
bool is_compressed_inode(const f2fs_node *inode) {
    return (inode->i.i_flags.get() & F2FS_COMPR_FL) && (inode->i.i_inline & F2FS_EXTRA_ATTR) &&
           inode->i.extra.i_log_cluster_size >= MIN_COMPRESS_LOG_SIZE &&
           inode->i.extra.i_log_cluster_size <= MAX_COMPRESS_LOG_SIZE;
}

// The CRC-32 of a file's bytes; past 64 MiB of the windows the tests
// compare: the first MiB, the MiB at 4 MiB and the last MiB from a block
// boundary.
bool file_crc(uint32_t ino, uint64_t size, uint32_t *crc) {
    constexpr uint64_t mib = 1 << 20;
    std::vector<std::pair<uint64_t, uint64_t>> ranges = {{0, size}};
    if (size > 64 * mib) {
        // Rounding down to a block boundary can make the last window longer than 1 MiB. For 64 MiB
        // plus 1 byte the tail starts at 63 MiB and covers 1 MiB plus 1 byte.
        uint64_t tail = (size > mib ? size - mib : 0) / F2FS_BLKSIZE * F2FS_BLKSIZE;
        ranges = {{0, mib}, {4 * mib, mib}, {tail, size - tail}};
    }
    std::vector<uint8_t> buf(8 << 20);
    *crc = 0;
    // The CRC is carried from one range to the next, so the result is that of the windows joined
    // together, not a combination of separate sums. Changing their order or bounds changes the
    // value the tests compare.
    for (auto [start, length] : ranges) {
        uint64_t end = start + length < size ? start + length : size;
        for (uint64_t off = start; off < end;) {
            uint64_t want = end - off < buf.size() ? end - off : buf.size();
            uint64_t got = f2fs_read(sbi, ino, buf.data(), want, off);
            // A short read fails the file. It also means off moves forward by a nonzero amount
            // each time, so the loop ends.
            if (got != want) return false;
            *crc = uint32_t(libdeflate_crc32(*crc, buf.data(), got));
            off += got;
        }
    }
    return true;
}

// Adds the entries below one directory to out, keyed by full path, and recurses into
// subdirectories. A failure does not stop the siblings from being recorded, but it makes the final
// result false.
bool walk(uint32_t ino, const std::string &path, std::map<std::string, std::string> *out) {
    node_buffer dir;
    if (read_inode_block(sbi, ino, dir.node) < 0) return false;
    bool ok = true;
    bool whole = for_each_entry(dir.node, [&](const std::string &name, uint32_t child_ino) {
        std::string child_path = path + "/" + name;
        node_buffer child;
        if (read_inode_block(sbi, child_ino, child.node) < 0) {
            ok = false;
            return;
        }
        const f2fs_inode &i = child.node->i;
        char line[512];
        int kind = file_kind(i);
        unsigned mode = i.i_mode.get() & 07777;
        if (kind == 'd') {
            snprintf(line, sizeof(line), "d\t%o", mode);
            (*out)[child_path] = line;
            // Once something has failed, the short circuit keeps further directories from being
            // entered.
            ok = ok && walk(child_ino, child_path, out);
        } else if (kind == 'l') {
            std::string target;
            if (!link_target(child.node, &target)) ok = false;
            (*out)[child_path] = "l\t" + target;
        } else if (kind == 'f') {
            uint32_t crc;
            bool read = is_compressed_inode(child.node) ? compressed_crc(child.node, i.i_size.get(), &crc)
                                                        : file_crc(child_ino, i.i_size.get(), &crc);
            if (!read) ok = false;
            // The CRC is printable even after a failed read, because both hashing functions set it
            // before reading.
            snprintf(line, sizeof(line), "f\t%o\t%llu\t%u\t%08x", mode, (unsigned long long)i.i_size.get(),
                     i.i_links.get(), crc);
            (*out)[child_path] = line;
        } else {
            ok = false;
        }
    });
    return ok && whole;
}

int command_tree() {
    std::map<std::string, std::string> entries;
    // Nothing is printed unless the whole walk succeeded, so partial output cannot be taken for a
    // complete tree. The map orders the lines by path, which hides the order of entries on disk.
    if (!walk(sbi->root_ino, "", &entries)) {
        fprintf(stderr, "tree: a directory, inode or file could not be read\n");
        return 1;
    }
    for (const auto &[path, line] : entries) printf("%s\t%s\n", path.c_str(), line.c_str());
    return 0;
}

// Exits with 2 when the path or its inode cannot be read and with 1 on a short read, in which case
// the earlier pieces are already on standard output.
int command_cat(const char *path) {
    uint32_t ino;
    node_buffer inode;
    if (f2fs_find_path(sbi, path, &ino) < 0 || read_inode_block(sbi, ino, inode.node) < 0) return 2;
    uint64_t size = inode.node->i.i_size.get();
    std::vector<uint8_t> buf(1 << 20);
    for (uint64_t off = 0; off < size;) {
        uint64_t want = size - off < buf.size() ? size - off : buf.size();
        uint64_t got = f2fs_read(sbi, ino, buf.data(), want, off);
        if (got != want) return 1;
        fwrite(buf.data(), 1, got, stdout);
        off += got;
    }
    return 0;
}

int command_inode(const char *path, int level) {
    uint32_t ino;
    node_buffer inode;
    if (f2fs_find_path(sbi, path, &ino) < 0 || read_inode_block(sbi, ino, inode.node) < 0) return 2;
    // Redirected only after the lookup, so messages from the mount and the path search stay on
    // standard error and standard output carries just the printer's text.
    f2fs_message_stream = stdout;
    c.debug_level = level;
    print_inode_info(sbi, inode.node, 0);
    return 0;
}

// ---- apply ----

std::vector<std::string> split_tabs(const std::string &line) {
    std::vector<std::string> out;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, '\t')) out.push_back(field);
    return out;
}

bool read_host_file(const std::string &path, std::string *data) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream s;
    s << in.rdbuf();
    *data = s.str();
    return true;
}

// Parent directory inode and last component of a volume path.
int split_path(const std::string &path, uint32_t *pino, std::string *name) {
    // For "/a/b" the parent is "/a" and the name "b"; for "/a" the slash is at 0 and the parent
    // becomes "/". A path without a slash is refused.
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return -EINVAL;
    *name = path.substr(slash + 1);
    std::string dir = slash ? path.substr(0, slash) : "/";
    return f2fs_find_path(sbi, dir.c_str(), pino);
}

// Builds the request for f2fs_create from a volume path. The entry borrows its path and name from
// the caller's string, while the link text is a private copy released right after the call. A
// nonzero devino asks for another name for an inode registered under that key.
int create_entry(const std::string &path, uint8_t type, uint16_t mode, const char *link, uint64_t devino,
                 uint32_t *ino) {
    f2fs_dentry de{};
    std::string name;
    int err = split_path(path, &de.pino, &name);
    if (err) return err;
    de.path = const_cast<char *>(path.c_str());
    de.name = reinterpret_cast<const uint8_t *>(name.data());
    de.len = int32_t(name.size());
    de.file_type = type;
    de.mode = mode;
    de.uid = script_uid;
    de.gid = script_gid;
    de.mtime = uint32_t(time(nullptr));
    de.link = link ? strdup(link) : nullptr;
    de.from_devino = devino;
    err = f2fs_create(sbi, &de);
    free(de.link);
    // Success without an inode number is taken to mean that the name was already there, and is
    // turned into an error so that a script stops on it.
    if (err == 0 && de.ino == 0) err = -EEXIST;
    if (ino) *ino = de.ino;
    return err;
}

int write_file(uint32_t ino, const std::string &data, uint64_t offset) {
    // An empty file is complete once created, so no write is issued.
    if (data.empty()) return 0;
    uint64_t done = f2fs_write(sbi, ino, reinterpret_cast<const uint8_t *>(data.data()), data.size(), offset);
    if (done == data.size()) return 0;
    // A short count carries no reason, so the error recorded by the volume is preferred and -EIO
    // stands in when there is none.
    return sbi->write_error ? sbi->write_error : -EIO;
}

// Each operation is matched together with its exact number of fields, so an unknown word and a
// wrong count both fall through to -EINVAL. Modes are read as octal, ids, offsets and counts as
// decimal.
int apply_line(const std::vector<std::string> &f) {
    const std::string &op = f[0];
    uint32_t ino;
    if (op == "checkpoint") return write_checkpoint(sbi);
    if (f.size() < 2) return -EINVAL;
    if (op == "owner" && f.size() == 3) {
        script_uid = uint16_t(strtoul(f[1].c_str(), nullptr, 10));
        script_gid = uint16_t(strtoul(f[2].c_str(), nullptr, 10));
        return 0;
    }
    if (op == "mkdir" && f.size() == 3) return create_entry(f[1], F2FS_FT_DIR, uint16_t(strtoul(f[2].c_str(), nullptr, 8)), nullptr, 0, nullptr);
    if (op == "file" && f.size() == 4) {
        std::string data;
        // The host file is read before the entry is created, so a missing source leaves no empty
        // file on the volume.
        if (!read_host_file(f[3], &data)) return -ENOENT;
        int err = create_entry(f[1], F2FS_FT_REG_FILE, uint16_t(strtoul(f[2].c_str(), nullptr, 8)), nullptr, 0, &ino);
        return err ? err : write_file(ino, data, 0);
    }
    if (op == "write" && f.size() == 4) {
        std::string data;
        if (!read_host_file(f[3], &data)) return -ENOENT;
        int err = f2fs_find_path(sbi, f[1].c_str(), &ino);
        return err ? err : write_file(ino, data, strtoull(f[2].c_str(), nullptr, 10));
    }
    if (op == "symlink" && f.size() == 3) return create_entry(f[1], F2FS_FT_SYMLINK, 0777, f[2].c_str(), 0, nullptr);
    if (op == "link" && f.size() == 3) {
        int err = f2fs_find_path(sbi, f[1].c_str(), &ino);
        if (err) return err;
        // The library links host files by a device/inode key: this key stands
        // for the volume inode being linked to.
        f2fs_dentry key{};
        key.from_devino = (uint64_t(1) << 63) | ino;
        // The target must be recorded under the key before create_entry passes the same key on,
        // because that record is what ties the new name to the existing inode.
        f2fs_search_hardlink(sbi, &key)->to_ino = ino;
        return create_entry(f[2], F2FS_FT_REG_FILE, 0644, nullptr, key.from_devino, nullptr);
    }
    if (op == "nest" && f.size() == 4) {
        // COUNT directories NAME, each inside the one before, under DIR.
        uint32_t pino;
        int err = f2fs_find_path(sbi, f[1].c_str(), &pino);
        // Each new directory becomes the parent for the next round, and the first error ends the
        // loop. With DIR /a, NAME d and COUNT 3 the result is /a/d/d/d; a COUNT of 0 only checks
        // that DIR exists.
        for (unsigned long n = strtoul(f[3].c_str(), nullptr, 10); err == 0 && n > 0; n--) {
            f2fs_dentry de{};
            de.name = reinterpret_cast<const uint8_t *>(f[2].data());
            de.len = int32_t(f[2].size());
            de.file_type = F2FS_FT_DIR;
            de.mode = 0755;
            de.pino = pino;
            err = f2fs_create(sbi, &de);
            if (err == 0 && de.ino == 0) err = -EEXIST;
            pino = de.ino;
        }
        return err;
    }
    if (op == "setxattr" && f.size() == 4) {
        int err = f2fs_find_path(sbi, f[1].c_str(), &ino);
        return err ? err : f2fs_setxattr(sbi, ino, F2FS_XATTR_INDEX_SECURITY, f[2].c_str(), f[3].data(),
                                         f[3].size(), 0);
    }
    return -EINVAL;
}

// Lines before a failing one stay applied. No checkpoint is added after the last line, so a script
// that wants one must ask for it.
int command_apply(const char *script) {
    std::ifstream in(script);
    if (!in) return 2;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields = split_tabs(line);
        int err = apply_line(fields);
        if (err) {
            fprintf(stderr, "%s %s: error %d\n", fields[0].c_str(), fields.size() > 1 ? fields[1].c_str() : "", err);
            // Errors are negative errno values, so the status is the plain number: an existing
            // name ends the run with 17 on Linux.
            return -err;
        }
    }
    return 0;
}

// ---- load ----

int lz4_compress(f2fs_compress_settings *cc) {
    int n = LZ4_compress_default(reinterpret_cast<const char *>(cc->read_buffer),
                                 reinterpret_cast<char *>(cc->compressed_buffer) + COMPRESS_HEADER_SIZE,
                                 int(cc->cluster_bytes), int(cc->cluster_bytes - COMPRESS_HEADER_SIZE));
    cc->compressed_length = n;
    return n > 0 ? 0 : -1;
}
const f2fs_compress_ops lz4_ops = {lz4_compress, nullptr};
constexpr int COMPRESS_LZ4 = 1;

// Owns the two cluster buffers that c.compress points into, so it must outlive the loading of
// files and the vectors must not be resized in between.
struct load_options {
    std::string casefold_name;
    std::vector<uint8_t> read_buffer, compressed_buffer;
};

// Must run between the creation of the directory and that of its first child, because the flag
// changes how names are hashed. The other inode flags are kept.
int mark_casefolded(uint32_t ino) {
    node_buffer dir;
    int err = f2fs_writes_begin(sbi);
    if (err == 0) err = read_inode_block(sbi, ino, dir.node);
    if (err) return err;
    dir.node->i.i_flags.set(dir.node->i.i_flags.get() | F2FS_CASEFOLD_FL);
    return write_node_block(sbi, dir.node);
}

int load_dir(int dirfd, const std::string &host, const std::string &vpath, uint32_t pino, const load_options &o);

// One entry of a host directory; symbolic links are stored, never followed.
int load_entry(int dirfd, const std::string &host, const std::string &vpath, uint32_t pino, const std::string &name,
               const load_options &o) {
    struct stat st;
    // Looking the name up relative to the open directory, without following links, gives the type
    // of the entry itself.
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) return -errno;
    std::string full = host + "/" + name, path = vpath + "/" + name;
    f2fs_dentry de{};
    de.full_path = full.data();
    de.path = path.data();
    de.name = reinterpret_cast<const uint8_t *>(name.data());
    de.len = int32_t(name.size());
    de.mode = uint16_t(st.st_mode & 07777);
    de.uid = uint16_t(st.st_uid);
    de.gid = uint16_t(st.st_gid);
    de.mtime = uint32_t(st.st_mtime);
    de.pino = pino;
    de.file_type = f2fs_file_type_of_mode(st.st_mode);
    std::vector<char> target(PATH_MAX + 1);
    if (S_ISLNK(st.st_mode)) {
        ssize_t n = readlinkat(dirfd, name.c_str(), target.data(), PATH_MAX);
        if (n < 0) return -errno;
        // readlinkat adds no terminator, so the copy is cut at the returned length and terminated
        // by strndup.
        de.link = strndup(target.data(), size_t(n));
        de.size = uint64_t(n);
    } else if (S_ISREG(st.st_mode)) {
        de.size = uint64_t(st.st_size);
        // Only files with several names get a key, built from device and inode number so that all
        // names of one host file share it. For others it stays zero.
        if (st.st_nlink > 1) de.from_devino = (uint64_t(st.st_dev) << 40) ^ uint64_t(st.st_ino) ^ (uint64_t(1) << 63);
    } else if (!S_ISDIR(st.st_mode)) {
        fprintf(stderr, "load: %s skipped: not a file, directory or link\n", full.c_str());
        // Returning 0 lets the load continue; the entry is simply absent from the volume.
        return 0;
    }
    int err = f2fs_create(sbi, &de);
    free(de.link);
    if (err == 0 && de.ino == 0) err = -EEXIST;
    if (err) return err;
    // Data can be written only now, since f2fs_create has just put the inode number into de. The
    // entry still points into full and path, which live until the return.
    if (S_ISREG(st.st_mode)) return f2fs_build_file(sbi, &de);
    if (!S_ISDIR(st.st_mode)) return 0;
    if (!o.casefold_name.empty() && name == o.casefold_name && (err = mark_casefolded(de.ino))) return err;
    // O_NOFOLLOW makes the open fail if the directory has been replaced by a link since fstatat
    // looked at it.
    int sub = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) return -errno;
    err = load_dir(sub, full, path, de.ino, o);
    close(sub);
    return err;
}

int load_dir(int dirfd, const std::string &host, const std::string &vpath, uint32_t pino, const load_options &o) {
    // closedir closes the descriptor it was given, so the listing works on a duplicate and dirfd
    // stays open for load_entry.
    int copy = dup(dirfd);
    DIR *d = copy < 0 ? nullptr : fdopendir(copy);
    if (!d) return -errno;
    std::vector<std::string> names;
    while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
    closedir(d);
    // Sorting makes the order of creation independent of how the host lists the directory.
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        int err = load_entry(dirfd, host, vpath, pino, name, o);
        if (err) {
            // Printed again at each level on the way out, innermost directory first.
            fprintf(stderr, "load: %s/%s: error %d\n", host.c_str(), name.c_str(), err);
            return err;
        }
    }
    return 0;
}

int command_load(const char *source, char **options, int count) {
    load_options o;
    c.func = F2FS_FUNC_SLOAD;
    for (int i = 0; i < count; i++) {
        std::string opt = options[i];
        if (opt.rfind("casefold=", 0) == 0) {
            o.casefold_name = opt.substr(9);
        } else if (opt.rfind("compress=", 0) == 0) {
            f2fs_compress_settings &cc = c.compress;
            int log = 0, min = 0;
            char ro[4] = "";
            // The ":ro" part is optional, so two converted values are enough. For "2:1:ro" a
            // cluster has 4 blocks, at least 1 must be saved and the files are marked read-only.
            if (sscanf(opt.c_str() + 9, "%d:%d:%3s", &log, &min, ro) < 2) return 2;
            cc.compress_enabled = 1;
            cc.compress_readonly = strcmp(ro, "ro") == 0;
            cc.compress_log_cluster_size = log;
            cc.cluster_bytes = uint64_t(F2FS_BLKSIZE) << log;
            cc.compress_algorithm = COMPRESS_LZ4;
            cc.compress_min_blocks = min;
            cc.ops = &lz4_ops;
            o.read_buffer.resize(cc.cluster_bytes);
            o.compressed_buffer.resize(cc.cluster_bytes);
            cc.read_buffer = o.read_buffer.data();
            cc.compressed_buffer = o.compressed_buffer.data();
        } else {
            return 2;
        }
    }
    int fd = open(source, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 2;
    int err = load_dir(fd, source, "", sbi->root_ino, o);
    close(fd);
    // Only a complete load is followed by a checkpoint; after an error the status is that error
    // without its sign.
    if (err == 0) err = write_checkpoint(sbi);
    return err < 0 ? -err : err;
}

int command_clusters(const char *path) {
    uint32_t ino;
    node_buffer inode;
    if (f2fs_find_path(sbi, path, &ino) < 0 || read_inode_block(sbi, ino, inode.node) < 0) return 2;
    uint32_t crc;
    uint64_t packed = 0;
    // A file that is not compressed skips the reading and reports 0. For a compressed one,
    // counting includes unpacking each cluster, so a damaged cluster gives status 1 instead of a
    // number.
    if (is_compressed_inode(inode.node) && !compressed_crc(inode.node, inode.node->i.i_size.get(), &crc, &packed))
        return 1;
    printf("compressed %llu\n", (unsigned long long)packed);
    return 0;
}

// ---- dump layer ----

uint32_t number(const char *text) {
    long long v = strtoll(text, nullptr, 0);
    // Base 0 accepts decimal, octal and 0x forms. A negative value becomes the largest 32-bit
    // number, which is how an END of -1 covers everything.
    return v < 0 ? UINT32_MAX : uint32_t(v);
}

bool has_word(char **words, int count, const char *word) {
    for (int i = 0; i < count; i++)
        if (strcmp(words[i], word) == 0) return true;
    return false;
}

// The dump text goes to standard output and the "result" line to standard error, so a test can
// read them apart. The status is 0 whenever a dump function was called, whatever it returned; 2
// means the arguments did not fit.
int command_dump(const std::string &command, char **args, int count) {
    f2fs_message_stream = stdout;
    if (count < 1) return 2;
    uint32_t first = number(args[0]);
    if ((command == "dump-nat" || command == "dump-sit" || command == "dump-ssa") && count == 2) {
        uint32_t end = number(args[1]);
        if (command == "dump-nat") nat_dump(sbi, first, end);
        else if (command == "dump-sit") sit_dump(sbi, first, end);
        else ssa_dump(sbi, first, end);
        return 0;
    }
    if (command == "dump-block") {
        c.debug_level = count > 1 ? atoi(args[1]) : 1;
        fprintf(stderr, "result %d\n", dump_info_from_blkaddr(sbi, first));
        return 0;
    }
    if (command == "dump-node") {
        // The search starts after the node id; with no further arguments the count is 0 and
        // nothing matches.
        int force = has_word(args + 1, count - 1, "force") ? 1 : 0;
        c.file_map_mode = has_word(args + 1, count - 1, "map");
        for (int i = 1; i < count; i++)
            if (strncmp(args[i], "level=", 6) == 0) c.debug_level = atoi(args[i] + 6);
        int ret = dump_node(sbi, first, force);
        // Pushes out the buffered dump before the unbuffered result line, which keeps their order
        // when both streams go to the same place.
        fflush(stdout);
        fprintf(stderr, "result %d\n", ret);
        return 0;
    }
    if (command == "scan-node") {
        c.debug_level = count > 1 ? atoi(args[1]) : 1;
        dump_node_scan_disk(sbi, first);
        return 0;
    }
    if (command == "dirent" && count >= 2) {
        c.debug_level = count > 2 ? atoi(args[2]) : 1;
        dump_dirent(first, strcmp(args[1], "inline") == 0, 0);
        return 0;
    }
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s DEVICE tree|cat PATH|inode PATH [LEVEL]|apply SCRIPT [ro]|load SOURCE [OPTION]...|clusters PATH|dump-...\n", argv[0]);
        return 2;
    }
    std::string command = argv[2];
    bool writes = command == "apply" || command == "load";
    // Only load, and apply without "ro", open the volume for writing.
    bool read_only = !writes || (command == "apply" && argc > 4 && std::string(argv[4]) == "ro");
    bool dump = command.rfind("dump-", 0) == 0 || command == "scan-node" || command == "dirent";
    if (!mount(argv[1], read_only, dump ? F2FS_FUNC_DUMP : F2FS_FUNC_NONE)) {
        fprintf(stderr, "mount of %s failed\n", argv[1]);
        return 3;
    }
    // Stays 2 for an unknown command or a missing argument. These are noticed only after mounting,
    // so they still pass through the unmount below.
    int ret = 2;
    if (command == "tree") ret = command_tree();
    else if (command == "cat" && argc > 3) ret = command_cat(argv[3]);
    else if (command == "inode" && argc > 3) ret = command_inode(argv[3], argc > 4 ? atoi(argv[4]) : 1);
    else if (command == "apply" && argc > 3) ret = command_apply(argv[3]);
    else if (command == "load" && argc > 3) ret = command_load(argv[3], argv + 4, argc - 4);
    else if (command == "clusters" && argc > 3) ret = command_clusters(argv[3]);
    else if (dump) ret = command_dump(command, argv + 3, argc - 3);
    // Runs after failed commands too. The volume is released before the device beneath it is
    // closed.
    f2fs_unmount_volume(sbi);
    f2fs_finalize_device();
    fflush(stdout);
    return ret;
}
