// Test-only driver of the F2FS library's file layer, run on a device or
// image by tests/f2fs/test_f2fs_library.py:
//   DEVICE tree                 every entry as one line: path, kind, mode,
//                               size, links and CRC-32 (files; past 64 MiB
//                               over three windows) or target (links), read
//                               through the library
//   DEVICE cat PATH             a file's bytes on standard output
//   DEVICE inode PATH [LEVEL]   the inode printer's output at a debug level
//   DEVICE apply SCRIPT [ro]    applies the script's changes (mkdir, file,
//                               write, symlink, link, setxattr, checkpoint),
//                               stopping at the first failure with its error
//                               number as the exit status; "ro" opens the
//                               volume read-only
// Library messages go to standard error.
#include <libdeflate.h>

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
#include "f2fs_file.h"
#include "f2fs_inode_create.h"
#include "f2fs_inode_geometry.h"
#include "f2fs_io.h"
#include "f2fs_meta_write.h"
#include "f2fs_mount.h"
#include "f2fs_node_alloc.h"
#include "f2fs_xattr.h"

namespace {

f2fs_mount_info *sbi;

bool mount(const char *device, bool read_only) {
    f2fs_init_settings();
    f2fs_message_stream = stderr;
    c.devices[0].path = strdup(device);
    c.read_only = read_only;
    if (f2fs_get_device_info() < 0) return false;
    memset(&gfsck, 0, sizeof(gfsck));
    sbi = &gfsck.sbi;
    sbi->fsck = &gfsck;
    return f2fs_do_mount(sbi) == 0;
}

struct node_buffer {
    f2fs_node *node = static_cast<f2fs_node *>(malloc(F2FS_BLKSIZE));
    ~node_buffer() { free(node); }
};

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
    for (uint32_t bit = 0; bit < d.max;) {
        if (!test_bit_le(bit, d.bitmap)) {
            bit++;
            continue;
        }
        uint32_t len = d.dentry[bit].name_len.get();
        uint32_t slots = (len + F2FS_SLOT_LEN - 1) / F2FS_SLOT_LEN;
        if (len == 0 || len > F2FS_NAME_LEN || bit + slots > d.max) return false;
        std::string name(reinterpret_cast<const char *>(d.filename[bit]), len);
        if (name != "." && name != "..") visit(name, d.dentry[bit].ino.get());
        bit += slots;
    }
    return true;
}

bool for_each_entry(f2fs_node *dir, const std::function<void(const std::string &, uint32_t)> &visit) {
    f2fs_dentry_ptr d;
    if (dir->i.i_inline & F2FS_INLINE_DENTRY) {
        set_inline_dentry_view(&d, dir, reinterpret_cast<uint8_t *>(dir) + inline_data_offset(&dir->i));
        return visit_table(d, visit);
    }
    std::vector<uint8_t> blk(F2FS_BLKSIZE);
    uint64_t blocks = (dir->i.i_size.get() + F2FS_BLKSIZE - 1) / F2FS_BLKSIZE;
    if (blocks > max_file_blocks(&dir->i)) return false;
    for (uint64_t b = 0; b < blocks; b++) {
        dnode_of_data dn{};
        dn.inode_blk = dir;
        int err = get_dnode_of_data(sbi, &dn, uint32_t(b), LOOKUP_NODE);
        put_dnode(&dn);
        if (err == -2) continue;
        if (err) return false;
        if (dn.data_blkaddr == NULL_ADDR || dn.data_blkaddr == NEW_ADDR) continue;
        if (!is_main_blkaddr(sbi, dn.data_blkaddr) || dev_read_block(blk.data(), dn.data_blkaddr) < 0) return false;
        set_dentry_view(&d, dir, blk.data(), DENTRY_BLOCK_VIEW);
        if (!visit_table(d, visit)) return false;
    }
    return true;
}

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
    if (err || !is_main_blkaddr(sbi, dn.data_blkaddr) || dev_read_block(blk.data(), dn.data_blkaddr) < 0) return false;
    out->assign(blk.data(), size);
    return true;
}

// The CRC-32 of a file's bytes; past 64 MiB of the windows the tests
// compare: the first MiB, the MiB at 4 MiB and the last MiB from a block
// boundary.
bool file_crc(uint32_t ino, uint64_t size, uint32_t *crc) {
    constexpr uint64_t mib = 1 << 20;
    std::vector<std::pair<uint64_t, uint64_t>> ranges = {{0, size}};
    if (size > 64 * mib) {
        uint64_t tail = (size > mib ? size - mib : 0) / F2FS_BLKSIZE * F2FS_BLKSIZE;
        ranges = {{0, mib}, {4 * mib, mib}, {tail, size - tail}};
    }
    std::vector<uint8_t> buf(8 << 20);
    *crc = 0;
    for (auto [start, length] : ranges) {
        uint64_t end = start + length < size ? start + length : size;
        for (uint64_t off = start; off < end;) {
            uint64_t want = end - off < buf.size() ? end - off : buf.size();
            uint64_t got = f2fs_read(sbi, ino, buf.data(), want, off);
            if (got != want) return false;
            *crc = uint32_t(libdeflate_crc32(*crc, buf.data(), got));
            off += got;
        }
    }
    return true;
}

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
            ok = ok && walk(child_ino, child_path, out);
        } else if (kind == 'l') {
            std::string target;
            if (!link_target(child.node, &target)) ok = false;
            (*out)[child_path] = "l\t" + target;
        } else if (kind == 'f') {
            uint32_t crc;
            if (!file_crc(child_ino, i.i_size.get(), &crc)) ok = false;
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
    if (!walk(sbi->root_ino, "", &entries)) {
        fprintf(stderr, "tree: a directory, inode or file could not be read\n");
        return 1;
    }
    for (const auto &[path, line] : entries) printf("%s\t%s\n", path.c_str(), line.c_str());
    return 0;
}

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
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return -EINVAL;
    *name = path.substr(slash + 1);
    std::string dir = slash ? path.substr(0, slash) : "/";
    return f2fs_find_path(sbi, dir.c_str(), pino);
}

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
    de.mtime = uint32_t(time(nullptr));
    de.link = link ? strdup(link) : nullptr;
    de.from_devino = devino;
    err = f2fs_create(sbi, &de);
    free(de.link);
    if (err == 0 && de.ino == 0) err = -EEXIST;
    if (ino) *ino = de.ino;
    return err;
}

int write_file(uint32_t ino, const std::string &data, uint64_t offset) {
    if (data.empty()) return 0;
    uint64_t done = f2fs_write(sbi, ino, reinterpret_cast<const uint8_t *>(data.data()), data.size(), offset);
    if (done == data.size()) return 0;
    return sbi->write_error ? sbi->write_error : -EIO;
}

int apply_line(const std::vector<std::string> &f) {
    const std::string &op = f[0];
    uint32_t ino;
    if (op == "checkpoint") return write_checkpoint(sbi);
    if (f.size() < 2) return -EINVAL;
    if (op == "mkdir" && f.size() == 3) return create_entry(f[1], F2FS_FT_DIR, uint16_t(strtoul(f[2].c_str(), nullptr, 8)), nullptr, 0, nullptr);
    if (op == "file" && f.size() == 4) {
        std::string data;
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
        f2fs_search_hardlink(sbi, &key)->to_ino = ino;
        return create_entry(f[2], F2FS_FT_REG_FILE, 0644, nullptr, key.from_devino, nullptr);
    }
    if (op == "setxattr" && f.size() == 4) {
        int err = f2fs_find_path(sbi, f[1].c_str(), &ino);
        return err ? err : f2fs_setxattr(sbi, ino, F2FS_XATTR_INDEX_SECURITY, f[2].c_str(), f[3].data(),
                                         f[3].size(), 0);
    }
    return -EINVAL;
}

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
            return -err;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s DEVICE tree|cat PATH|inode PATH [LEVEL]|apply SCRIPT [ro]\n", argv[0]);
        return 2;
    }
    std::string command = argv[2];
    bool writes = command == "apply";
    bool read_only = !writes || (argc > 4 && std::string(argv[4]) == "ro");
    if (!mount(argv[1], read_only)) {
        fprintf(stderr, "mount of %s failed\n", argv[1]);
        return 3;
    }
    int ret = 2;
    if (command == "tree") ret = command_tree();
    else if (command == "cat" && argc > 3) ret = command_cat(argv[3]);
    else if (command == "inode" && argc > 3) ret = command_inode(argv[3], argc > 4 ? atoi(argv[4]) : 1);
    else if (writes && argc > 3) ret = command_apply(argv[3]);
    f2fs_unmount_volume(sbi);
    f2fs_finalize_device();
    fflush(stdout);
    return ret;
}
