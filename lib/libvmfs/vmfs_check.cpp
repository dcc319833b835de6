// The volume check beyond each bitmap's own counts: every item a bitmap
// calls allocated must belong to an inode reachable from the root (its
// descriptor, or a block its content or pointer blocks name), and every
// item an inode names must be allocated and named by no other inode. A
// block that a failed change left behind, or an inode whose last entry was
// lost, shows here and nowhere else. The names count too: a file's link
// count is the number of entries that name it, a directory has one name
// (the root none), and an entry has its inode's type; a descriptor freed
// while a name still led to it, and taken again by a new inode, shows as
// two names of that inode, or as an entry of the wrong type.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vmfs.h"
#include "vmfs_endian.h"

struct item_set {
    uint64_t *bits;
    uint32_t count;
};

struct check_state {
    vmfs_filesystem *fs;
    item_set used[5];  // by block type; 0 unused
    item_set dirs_seen;
    uint32_t *todo;  // directories still to read, by FDC item
    uint32_t todo_count;
    // By FDC item of the inodes noted: the entries naming each ("." and
    // ".." left out), its link count and its type.
    uint32_t *names;
    uint32_t *nlink;
    uint8_t *type;
    int problems;
};

static const char *bitmap_name(uint32_t type) {
    static const char *const names[] = {"", ".fbb.sf", ".sbc.sf", ".pbc.sf", ".fdc.sf"};
    return names[type];
}

static bool set_alloc(item_set *s, uint32_t count) {
    s->count = count;
    s->bits = static_cast<uint64_t *>(calloc(size_t(count) / 64 + 1, 8));
    return s->bits != nullptr;
}

static bool test_and_set(item_set *s, uint64_t n) {
    bool was = (s->bits[n / 64] >> (n % 64)) & 1;
    s->bits[n / 64] |= uint64_t(1) << (n % 64);
    return was;
}

static bool is_set(const item_set *s, uint64_t n) { return (s->bits[n / 64] >> (n % 64)) & 1; }

static void problem(check_state *c) { c->problems++; }

// The global item number of an id in its bitmap; false when it lies outside.
static bool item_of(const vmfs_filesystem *fs, uint32_t id, uint32_t *type, uint64_t *n) {
    vmfs_block_info info;
    if (vmfs_decode_block_id(id, &info) != 0 || info.type == vmfs_blk_type_none) return false;
    const vmfs_bitmap *b = vmfs_bitmap_of_type(fs, info.type);
    if (!b) return false;
    *type = info.type;
    *n = info.type == vmfs_blk_type_fb ? info.item : uint64_t(info.entry) * b->bmh.items_per_entry + info.item;
    return *n < b->bmh.total_items;
}

// Notes one block an inode names; false when it is no block of a bitmap.
static bool note_use(check_state *c, uint32_t owner, uint32_t id) {
    uint32_t type;
    uint64_t n;
    if (!item_of(c->fs, id, &type, &n)) {
        printf("Inode 0x%8.8x names block 0x%8.8x, which no bitmap holds\n", owner, id);
        problem(c);
        return false;
    }
    if (test_and_set(&c->used[type], n)) {
        printf("Item 0x%llx of %s is used more than once (again by inode 0x%8.8x)\n", (unsigned long long)n,
               bitmap_name(type), owner);
        problem(c);
    }
    return true;
}

// The pointers of a pointer block the inode named; false when unreadable.
static bool read_pointers(const vmfs_filesystem *fs, uint32_t pb, uint32_t *ptrs, uint32_t n) {
    vmfs_block_info info;
    vmfs_decode_block_id(pb, &info);
    uint8_t *raw = static_cast<uint8_t *>(malloc(size_t(n) * 4));
    bool ok = raw && vmfs_read_bitmap_item(fs->pbc, info.entry, info.item, raw);
    for (uint32_t i = 0; ok && i < n; i++) ptrs[i] = vmfs_le32(raw + 4 * i);
    free(raw);
    return ok;
}

// Notes what the pointer block `pb` names, `levels` deep.
static void note_pointed(check_state *c, uint32_t owner, uint32_t pb, int levels) {
    uint32_t n = c->fs->pbc->bmh.item_size / 4;
    uint32_t *ptrs = static_cast<uint32_t *>(calloc(n, 4));
    if (vmfs_block_type(pb) != vmfs_blk_type_pb || !ptrs || !read_pointers(c->fs, pb, ptrs, n)) {
        printf("Inode 0x%8.8x: pointer block 0x%8.8x cannot be read\n", owner, pb);
        problem(c);
        free(ptrs);
        return;
    }
    for (uint32_t i = 0; i < n; i++) {
        if (ptrs[i] == 0 || !note_use(c, owner, ptrs[i])) continue;
        if (levels > 1) note_pointed(c, owner, ptrs[i], levels - 1);
    }
    free(ptrs);
}

// Every block an inode names, whatever its size says: a block past the end
// still belongs to it.
static void note_inode(check_state *c, const vmfs_inode_record *inode) {
    note_use(c, inode->id, inode->id);
    if (inode->type == vmfs_type_rdm || inode->zla == vmfs_zla_inline) return;
    bool pointers = inode->zla == vmfs_zla_pb || inode->zla == vmfs_zla_pb_thin;
    bool two_levels =
        pointers && inode->blk_size == vmfs_double_pb_block_size && inode->size > vmfs_double_pb_min_size;
    for (uint32_t t = 0; t < vmfs_inode_blocks; t++) {
        uint32_t id = inode->blocks[t];
        if (id == 0 || !note_use(c, inode->id, id)) continue;
        if (pointers) note_pointed(c, inode->id, id, two_levels ? 2 : 1);
    }
}

static void bad_entry_type(check_state *c, const vmfs_dirent *e, uint32_t dir_id, uint32_t type) {
    printf("Entry \"%s\" of directory 0x%8.8x has type %u, its inode 0x%8.8x type %u\n", e->name, dir_id, e->type,
           e->block_id, type);
    problem(c);
}

// Reads one directory: every inode it names is noted once, and every
// directory among them is queued.
static void read_directory(check_state *c, uint32_t dir_id) {
    vmfs_dir *d = vmfs_open_dir_by_blkid(c->fs, dir_id);
    if (!d) {
        printf("Directory 0x%8.8x cannot be read\n", dir_id);
        problem(c);
        return;
    }
    vmfs_inode_record inode;
    while (const vmfs_dirent *e = vmfs_next_dir_entry(d)) {
        if (strcmp(e->name, ".") == 0 || strcmp(e->name, "..") == 0) continue;
        uint32_t type;
        uint64_t n;
        if (!item_of(c->fs, e->block_id, &type, &n) || type != vmfs_blk_type_fd) {
            printf("Entry \"%s\" of directory 0x%8.8x names 0x%8.8x, no inode\n", e->name, dir_id, e->block_id);
            problem(c);
            continue;
        }
        if (c->names[n] < UINT32_MAX) c->names[n]++;
        if (is_set(&c->used[vmfs_blk_type_fd], n)) {  // another name of a noted inode
            if (c->type[n] != e->type) bad_entry_type(c, e, dir_id, c->type[n]);
            continue;
        }
        if (vmfs_read_inode(c->fs, e->block_id, &inode) != 0) {
            printf("Inode 0x%8.8x of \"%s\" cannot be read\n", e->block_id, e->name);
            problem(c);
            continue;
        }
        inode.id = e->block_id;
        note_inode(c, &inode);
        c->nlink[n] = inode.nlink;
        c->type[n] = uint8_t(inode.type < 256 ? inode.type : 255);
        if (inode.type != e->type) bad_entry_type(c, e, dir_id, inode.type);
        if (inode.type == vmfs_type_dir && !test_and_set(&c->dirs_seen, n)) c->todo[c->todo_count++] = e->block_id;
    }
    vmfs_close_dir(d);
}

struct compare_state {
    check_state *c;
    uint32_t type;
    item_set allocated;
};

static int note_allocated(vmfs_bitmap *, uint32_t n, void *data) {
    compare_state *s = static_cast<compare_state *>(data);
    test_and_set(&s->allocated, n);
    if (!is_set(&s->c->used[s->type], n)) {
        printf("Item 0x%x of %s is allocated, but no inode uses it\n", n, bitmap_name(s->type));
        problem(s->c);
    }
    return 0;
}

// Link counts against names, for every inode the tree reached.
static void compare_names(check_state *c) {
    const vmfs_bitmap *fdc = c->fs->fdc;
    for (uint64_t n = 0; n < fdc->bmh.total_items; n++) {
        if (!is_set(&c->used[vmfs_blk_type_fd], n)) continue;
        uint32_t id = vmfs_compose_fd(uint32_t(n / fdc->bmh.items_per_entry), uint32_t(n % fdc->bmh.items_per_entry));
        if (c->type[n] == vmfs_type_dir) {
            uint32_t wanted = id == vmfs_root_dir_id ? 0 : 1;
            if (c->names[n] != wanted) {
                printf("Directory 0x%8.8x has %u names\n", id, c->names[n]);
                problem(c);
            }
        } else if (c->names[n] != c->nlink[n]) {
            printf("Inode 0x%8.8x has link count %u, but %u names\n", id, c->nlink[n], c->names[n]);
            problem(c);
        }
    }
}

static void compare_bitmap(check_state *c, uint32_t type) {
    vmfs_bitmap *b = vmfs_bitmap_of_type(c->fs, type);
    compare_state s{c, type, {}};
    if (!set_alloc(&s.allocated, b->bmh.total_items)) return;
    vmfs_walk_allocated_items(b, note_allocated, &s);
    for (uint64_t n = 0; n < b->bmh.total_items; n++) {
        if (is_set(&c->used[type], n) && !is_set(&s.allocated, n)) {
            printf("Item 0x%llx of %s is used, but free in its bitmap\n", (unsigned long long)n, bitmap_name(type));
            problem(c);
        }
    }
    free(s.allocated.bits);
}

int vmfs_check_allocations(vmfs_filesystem *fs) {
    check_state c{};
    c.fs = fs;
    bool ok = true;
    for (uint32_t type = vmfs_blk_type_fb; type <= vmfs_blk_type_fd; type++)
        ok = ok && set_alloc(&c.used[type], vmfs_bitmap_of_type(fs, type)->bmh.total_items);
    uint32_t inodes = fs->fdc->bmh.total_items;
    ok = ok && set_alloc(&c.dirs_seen, inodes);
    c.todo = static_cast<uint32_t *>(malloc(size_t(inodes + 1) * 4));
    c.names = static_cast<uint32_t *>(calloc(size_t(inodes) + 1, 4));
    c.nlink = static_cast<uint32_t *>(calloc(size_t(inodes) + 1, 4));
    c.type = static_cast<uint8_t *>(calloc(size_t(inodes) + 1, 1));
    ok = ok && c.names && c.nlink && c.type;
    vmfs_inode_record root;
    if (!ok || !c.todo || vmfs_read_inode(fs, vmfs_root_dir_id, &root) != 0) {
        printf("The root directory cannot be read\n");
        c.problems = 1;
    } else {
        root.id = vmfs_root_dir_id;
        note_inode(&c, &root);
        c.type[0] = uint8_t(root.type < 256 ? root.type : 255);
        test_and_set(&c.dirs_seen, 0);
        c.todo[c.todo_count++] = vmfs_root_dir_id;
        while (c.todo_count > 0) read_directory(&c, c.todo[--c.todo_count]);
        compare_names(&c);
        for (uint32_t type = vmfs_blk_type_fb; type <= vmfs_blk_type_fd; type++) compare_bitmap(&c, type);
    }
    for (item_set &s : c.used) free(s.bits);
    free(c.dirs_seen.bits);
    free(c.todo);
    free(c.names);
    free(c.nlink);
    free(c.type);
    return c.problems;
}
