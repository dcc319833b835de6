// Test-only driver of the library's printers, shaped like the inspection
// commands it is compared with:
//   btrfs_print_driver [options] tree ID IMAGE...    one tree, from its root
//   btrfs_print_driver [options] block BYTENR IMAGE...
//   btrfs_print_driver super [-f] [-s MIRROR] IMAGE
// options: --follow --dfs --bfs --csum-headers --csum-items --hide-names.
// Exit status 0, or 1 with a message when the image or the tree cannot be read.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/err-ptr.h"
#include "base/parse-utils.h"
#include "kernel-shared/accessors.h"
#include "kernel-shared/fs-handle.h"
#include "kernel-shared/open-close.h"
#include "kernel-shared/print-tree.h"
#include "kernel-shared/root-tree.h"
#include "kernel-shared/super.h"
#include "kernel-shared/tree-block-io.h"
#include "utils/device-scan.h"

static int usage() {
    fprintf(stderr, "usage: btrfs_print_driver [options] tree ID|block BYTENR IMAGE... | super [-f] [-s N] IMAGE\n");
    return 1;
}

static int print_super(int argc, char **argv) {
    bool full = false;
    int mirror = 0;
    int i = 0;
    for (; i < argc && argv[i][0] == '-'; i++) {
        if (!strcmp(argv[i], "-f"))
            full = true;
        else if (!strcmp(argv[i], "-s") && i + 1 < argc)
            mirror = atoi(argv[++i]);
        else
            return usage();
    }
    if (i != argc - 1 || mirror < 0 || mirror >= btrfs_super_mirror_max) return usage();
    int fd = open(argv[i], O_RDONLY);
    uint8_t sb[btrfs_super_info_size];
    uint64_t offset = btrfs_sb_offset(mirror);
    if (fd < 0 || pread(fd, sb, sizeof sb, off_t(offset)) != ssize_t(sizeof sb)) {
        fprintf(stderr, "cannot read the super block of %s\n", argv[i]);
        return 1;
    }
    close(fd);
    printf("superblock: bytenr=%llu, device=%s\n", (unsigned long long)offset, argv[i]);
    printf("---------------------------------------------------------\n");
    print_super_block(stdout, sb, full);
    printf("\n");
    return 0;
}

static btrfs_fs_handle *open_images(int count, char **paths, unsigned flags) {
    if (count > 1 && scan_argument_devices(0, count, paths)) return nullptr;
    ctree_open_args args = {paths[0], 0, 0, 0, flags | (count > 1 ? open_ctree_no_devices : 0u)};
    return open_ctree_with_args(&args);
}

// The top block of a tree: the root and chunk trees from the super block,
// every other tree from its newest root item.
static extent_buffer *tree_top(btrfs_fs_handle *fs, uint64_t id) {
    if (id == btrfs_root_tree_objectid || id == btrfs_chunk_tree_objectid) {
        extent_buffer *eb = id == btrfs_root_tree_objectid ? fs->tree_root->node : fs->chunk_root->node;
        eb->refs++;
        return eb;
    }
    uint8_t item[btrfs_root_item_size];
    tree_key key;
    if (btrfs_find_last_root(fs->tree_root, id, item, &key)) return nullptr;
    tree_block_check check = {};
    check.transid = root_item_generation(item);
    check.level = root_item_level(item);
    extent_buffer *eb = btrfs_read_tree_block(fs, root_item_bytenr(item), &check);
    return is_err(eb) ? nullptr : eb;
}

int main(int argc, char **argv) {
    unsigned flags = 0, open_flags = open_ctree_partial;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        std::string o = argv[i];
        if (o == "--follow")
            flags |= print_follow;
        else if (o == "--dfs")
            flags = (flags & ~print_breadth_first) | print_depth_first;
        else if (o == "--bfs")
            flags = (flags & ~print_depth_first) | print_breadth_first;
        else if (o == "--csum-headers")
            flags |= print_header_csum;
        else if (o == "--csum-items")
            flags |= print_data_csum;
        else if (o == "--hide-names")
            open_flags |= open_ctree_hide_names;
        else
            return usage();
    }
    if (i >= argc) return usage();
    std::string mode = argv[i++];
    if (mode == "super") return print_super(argc - i, argv + i);
    if ((mode != "tree" && mode != "block") || argc - i < 2) return usage();
    const char *what = argv[i++];
    btrfs_fs_handle *fs = open_images(argc - i, argv + i, open_flags);
    if (!fs) {
        fprintf(stderr, "cannot open %s\n", argv[i]);
        return 1;
    }
    extent_buffer *eb = nullptr;
    if (mode == "tree") {
        uint64_t id = 0;
        if (tree_id_from_name(what, &id) == 0) eb = tree_top(fs, id);
        // A whole tree is printed with every block below its root.
        flags |= print_follow;
    } else {
        eb = btrfs_read_tree_block(fs, strtoull(what, nullptr, 0), nullptr);
        if (is_err(eb)) eb = nullptr;
    }
    if (!eb) {
        fprintf(stderr, "cannot read %s %s\n", mode.c_str(), what);
        close_ctree_fs_info(fs);
        return 1;
    }
    print_tree_block(stdout, eb, flags);
    fflush(stdout);
    put_extent_buffer(eb);
    close_ctree_fs_info(fs);
    return 0;
}
