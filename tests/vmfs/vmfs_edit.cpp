// Test-only driver of the VMFS volume library's writing half: opens a volume
// (read-write unless FLAGS say otherwise), runs the commands read from
// standard input one per line, prints "= RESULT" after each (other output of
// a command comes before that line), and closes the volume at the end.
//   vmfs_edit DEV [FLAGS]
// Commands (paths from the root, modes octal, numbers in C notation):
//   create PATH MODE | mkdir PATH MODE | rmdir PATH | delete PATH
//   write PATH OFFSET HOSTFILE [CHUNK] | fill PATH CHUNK | truncate PATH SIZE
//   chmod PATH MODE | link TARGET NEWPATH | unlink PATH
//   alloc TYPE | release ID | mark ID | status ID
//   hold | drop | refresh | show | slot | lease MICROSECONDS
//   lock PATH | unlock PATH      (the inode's metadata lock, held between the two)
//   lockentry ID | unlockentry ID (the lock of the bitmap entry that holds the block)
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "vmfs.h"

static vmfs_filesystem *fs;
static vmfs_dir *root;

static uint64_t number(const char *text) { return strtoull(text, nullptr, 0); }

// Splits PATH into its directory (opened) and last component.
struct parent_dir {
    vmfs_dir *dir = nullptr;
    std::string name;
    explicit parent_dir(const std::string &path) {
        size_t slash = path.find_last_of('/');
        std::string dname = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        name = slash == std::string::npos ? path : path.substr(slash + 1);
        dir = vmfs_open_dir_by_path(root, dname.c_str());
    }
    ~parent_dir() { vmfs_close_dir(dir); }
};

static bool read_host_file(const char *path, std::vector<uint8_t> &out) {
    FILE *f = fopen(path, "rb");
    if (!f) return false;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    fclose(f);
    return true;
}

static int64_t cmd_create(const char *path, uint32_t mode) {
    parent_dir p(path);
    if (!p.dir) return -2;
    vmfs_inode_record *inode = nullptr;
    int r = vmfs_create_file_in_dir(p.dir, p.name.c_str(), mode, &inode);
    if (r == 0) vmfs_inode_release(inode);
    return r;
}

// Writes the host file's bytes at OFFSET, CHUNK bytes per call (0: at once).
static int64_t cmd_write(const char *path, uint64_t offset, const char *host, uint64_t chunk) {
    std::vector<uint8_t> data;
    if (!read_host_file(host, data)) return -1000;
    vmfs_file *f = vmfs_open_file_by_path(root, path);
    if (!f) return -2;
    if (chunk == 0) chunk = data.size();
    int64_t done = 0;
    while (uint64_t(done) < data.size()) {
        uint64_t n = data.size() - uint64_t(done) < chunk ? data.size() - uint64_t(done) : chunk;
        ssize_t put = vmfs_write_file(f, data.data() + done, size_t(n), offset + uint64_t(done));
        if (put <= 0) {
            done = put < 0 ? put : -1001;  // a write that places nothing would be asked again forever
            break;
        }
        done += put;
    }
    vmfs_close_file(f);
    return done;
}

// Appends CHUNK-byte pieces until a write fails; prints the size reached
// and returns the failure. Each 4096-byte unit at file offset u holds u as
// a little-endian u64, then the byte (u >> 12) & 0xFF repeated.
static int64_t cmd_fill(const char *path, uint64_t chunk) {
    if (chunk == 0 || chunk % 4096) return -1000;
    vmfs_file *f = vmfs_open_file_by_path(root, path);
    if (!f) return -2;
    std::vector<uint8_t> data(chunk);
    uint64_t pos = vmfs_file_size(f);
    ssize_t put = 0;
    while (true) {
        for (uint64_t i = 0; i < chunk; i += 4096) {
            uint64_t u = pos + i;
            for (int b = 0; b < 8; b++) data[i + b] = uint8_t(u >> (8 * b));
            memset(&data[i + 8], int((u >> 12) & 0xFF), 4088);
        }
        put = vmfs_write_file(f, data.data(), size_t(chunk), pos);
        if (put < 0) break;
        pos += uint64_t(put);
    }
    printf("size=%" PRIu64 "\n", vmfs_file_size(f));
    vmfs_close_file(f);
    return put;
}

static int64_t cmd_link(const char *target, const char *newpath) {
    uint32_t id = vmfs_resolve_path(root, target, 0);
    if (id == 0) return -2;
    vmfs_inode_record *inode = vmfs_acquire_inode(fs, id);
    if (!inode) return -5;
    parent_dir p(newpath);
    int r = p.dir ? vmfs_link_in_dir(p.dir, p.name.c_str(), inode) : -2;
    vmfs_inode_release(inode);
    return r;
}

static int64_t cmd_unlink(const char *path) {
    parent_dir p(path);
    if (!p.dir) return -2;
    const vmfs_dirent *e = vmfs_find_dir_entry(p.dir, p.name.c_str());
    if (!e) return -2;
    return vmfs_unlink_dir_entry(p.dir, uint64_t(p.dir->pos - 1) * vmfs_dirent_bytes, e);
}

// Locks this host holds for a while, as another host of a test sees them.
static std::map<std::string, vmfs_inode_record *> held_inodes;
static std::map<uint32_t, vmfs_metadata_header> held_entries;

static int64_t cmd_lock(const std::string &path) {
    if (held_inodes.count(path)) return -1000;
    uint32_t id = vmfs_resolve_path(root, path.c_str(), 0);
    if (id == 0) return -2;
    vmfs_inode_record *inode = vmfs_acquire_inode(fs, id);
    if (!inode) return -5;
    int r = vmfs_lock_inode(inode);
    if (r == 0)
        held_inodes[path] = inode;
    else
        vmfs_inode_release(inode);
    return r;
}

static int64_t cmd_unlock(const std::string &path) {
    auto it = held_inodes.find(path);
    if (it == held_inodes.end()) return -1000;
    int r = vmfs_unlock_inode(it->second);
    vmfs_inode_release(it->second);
    held_inodes.erase(it);
    return r;
}

static int64_t cmd_lock_entry(uint32_t id) {
    if (held_entries.count(id)) return -1000;
    vmfs_block_info info;
    vmfs_bitmap *b = vmfs_decode_block_id(id, &info) == 0 ? vmfs_bitmap_of_type(fs, info.type) : nullptr;
    uint64_t lv;
    if (!b || vmfs_bitmap_lv_pos(b, vmfs_bitmap_entry_offset(b, info.entry, info.item), vmfs_bme_bytes, &lv) != 0)
        return -22;
    uint8_t buf[vmfs_bme_bytes];
    vmfs_metadata_header mdh;
    if (vmfs_lock_metadata(fs, lv, buf, sizeof buf, &mdh) != 0) return -16;
    held_entries[id] = mdh;
    return 0;
}

static int64_t cmd_unlock_entry(uint32_t id) {
    auto it = held_entries.find(id);
    if (it == held_entries.end()) return -1000;
    int r = vmfs_unlock_metadata(fs, &it->second);
    held_entries.erase(it);
    return r;
}

static int64_t cmd_alloc(uint32_t type) {
    uint32_t id = 0;
    int r = vmfs_allocate_block(fs, type, &id);
    printf("id=0x%08x\n", id);
    return r;
}

static int64_t run(const std::vector<std::string> &a) {
    const std::string &c = a[0];
    size_t n = a.size();
    if (c == "create" && n == 3) return cmd_create(a[1].c_str(), uint32_t(strtoul(a[2].c_str(), nullptr, 8)));
    if (c == "mkdir" && n == 3)
        return vmfs_make_dir_by_path(root, a[1].c_str(), uint32_t(strtoul(a[2].c_str(), nullptr, 8)));
    if (c == "rmdir" && n == 2) {
        parent_dir p(a[1]);
        return p.dir ? vmfs_remove_dir(p.dir, p.name.c_str()) : -2;
    }
    if (c == "delete" && n == 2) {
        parent_dir p(a[1]);
        return p.dir ? vmfs_delete_file(p.dir, p.name.c_str()) : -2;
    }
    if (c == "write" && (n == 4 || n == 5))
        return cmd_write(a[1].c_str(), number(a[2].c_str()), a[3].c_str(), n == 5 ? number(a[4].c_str()) : 0);
    if (c == "fill" && n == 3) return cmd_fill(a[1].c_str(), number(a[2].c_str()));
    if (c == "truncate" && n == 3) return vmfs_truncate_path(root, a[1].c_str(), number(a[2].c_str()));
    if (c == "chmod" && n == 3) return vmfs_chmod_path(root, a[1].c_str(), uint32_t(strtoul(a[2].c_str(), nullptr, 8)));
    if (c == "link" && n == 3) return cmd_link(a[1].c_str(), a[2].c_str());
    if (c == "unlink" && n == 2) return cmd_unlink(a[1].c_str());
    if (c == "alloc" && n == 2) return cmd_alloc(uint32_t(number(a[1].c_str())));
    if (c == "release" && n == 2) return vmfs_release_block(fs, uint32_t(number(a[1].c_str())));
    if (c == "mark" && n == 2) return vmfs_mark_block_allocated(fs, uint32_t(number(a[1].c_str())));
    if (c == "status" && n == 2) return vmfs_query_block_status(fs, uint32_t(number(a[1].c_str())));
    if (c == "hold" && n == 1) return vmfs_hold_heartbeat(fs);
    if (c == "drop" && n == 1) return vmfs_drop_heartbeat(fs);
    if (c == "refresh" && n == 1) return vmfs_renew_heartbeat(fs);
    if (c == "show" && n == 1) {
        fflush(stdout);
        return vmfs_show_active_heartbeats(fs);
    }
    if (c == "slot" && n == 1) {
        printf("slot=%u\npos=0x%" PRIx64 "\nholds=%u\n", fs->hb_id, fs->hb.pos, fs->hb_refcount);
        return fs->hb.magic == vmfs_heartbeat_magic_active ? 0 : -1;
    }
    if (c == "lock" && n == 2) return cmd_lock(a[1]);
    if (c == "unlock" && n == 2) return cmd_unlock(a[1]);
    if (c == "lockentry" && n == 2) return cmd_lock_entry(uint32_t(number(a[1].c_str())));
    if (c == "unlockentry" && n == 2) return cmd_unlock_entry(uint32_t(number(a[1].c_str())));
    if (c == "lease" && n == 2) {
        fs->hb_lease_us = number(a[1].c_str());
        return 0;
    }
    return -1000;  // not a command
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s DEV [FLAGS] < commands\n", argv[0]);
        return 2;
    }
    uint32_t flags = argc > 2 ? uint32_t(strtoul(argv[2], nullptr, 0))
                              : vmfs_flag_read_write | vmfs_flag_allow_missing_extents;
    const char *paths[] = {argv[1], nullptr};
    fs = vmfs_open_filesystem(paths, flags);
    root = fs ? vmfs_open_dir_by_blkid(fs, vmfs_root_dir_id) : nullptr;
    if (!root) {
        printf("open=failed\n");
        vmfs_close_filesystem(fs);
        return 1;
    }
    char line[4096];
    while (fgets(line, sizeof line, stdin)) {
        std::vector<std::string> args;
        for (char *save = nullptr, *w = strtok_r(line, " \t\n", &save); w; w = strtok_r(nullptr, " \t\n", &save))
            args.emplace_back(w);
        if (args.empty()) continue;
        int64_t r = run(args);
        printf("= %" PRId64 "\n", r);
        fflush(stdout);
    }
    while (!held_inodes.empty()) cmd_unlock(held_inodes.begin()->first);
    while (!held_entries.empty()) cmd_unlock_entry(held_entries.begin()->first);
    vmfs_close_dir(root);
    vmfs_close_filesystem(fs);
    return 0;
}
