// Test-only tool over the exFAT volume code: mounts an image and extracts,
// lists or reads what the library sees, so the case tables can compare it
// with the tree a volume was populated from and check refusals.
//   exfat_probe [-o OPTIONS] IMAGE extract DIR | list PATH | read PATH |
//               stat PATH | split PATH | hash NAME | info | runs
// Exit status: 0 done, 2 the mount failed (its result printed), 1 otherwise.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "exfat.h"

// One mounted volume serves the whole run: main mounts it, run() carries out a single command on
// it, and main unmounts it whatever status came back. Nodes are counted references, so code that
// gets one from a lookup or a directory iterator drops it before the unmount.
static exfat_volume volume;

static std::string name_of(const exfat_tree_node *node) {
    char name[EXFAT_UTF8_NAME_BUFFER_MAX];
    exfat_node_name_utf8(node, name, sizeof name);
    return name;
}

// Succeeds only if all node->size bytes arrive. A read that returns 0 or an error before that
// counts as failure; an empty node skips the loop and succeeds.
static bool read_node(exfat_tree_node *node, std::vector<char> &out) {
    out.resize(node->size);
    uint64_t done = 0;
    // With full reads, 250000 bytes are fetched as 100003, 100003 and 49994. A shorter read only
    // moves the next offset by what it delivered.
    while (done < node->size) {
        // odd-sized pieces cross cluster boundaries at every offset
        size_t piece = node->size - done < 100003 ? size_t(node->size - done) : 100003;
        ssize_t got = exfat_node_read(&volume, node, out.data() + done, piece, done);
        if (got <= 0) return false;
        done += uint64_t(got);
    }
    return true;
}

// Copies the children of dir into the host directory path, which must already exist, and recurses
// into subdirectories. The first failure ends the walk at every level, but the iterator is still
// closed.
static bool extract(exfat_tree_node *dir, const std::string &path) {
    exfat_dir_iterator it;
    if (exfat_dir_open(&volume, dir, &it) != 0) return false;
    bool ok = true;
    while (exfat_tree_node *node = exfat_dir_next(&it)) {
        std::string target = path + "/" + name_of(node);
        if (node->flags & EXFAT_ATTRIB_DIR) {
            ok = mkdir(target.c_str(), 0755) == 0 && extract(node, target) && ok;
        } else {
            std::vector<char> data;
            FILE *f = fopen(target.c_str(), "wb");
            // an empty file's buffer may be null, which fwrite must not see
            ok = f && read_node(node, data) &&
                 (data.empty() || fwrite(data.data(), 1, data.size(), f) == data.size()) && ok;
            if (f) fclose(f);
        }
        // The reference goes before the failure check, so leaving the loop early does not keep a
        // child referenced.
        exfat_node_unref(&volume, node);
        if (!ok) break;
    }
    exfat_dir_close(&volume, &it);
    return ok;
}

static int run(const char *command, const char *arg) {
    if (!strcmp(command, "extract")) return extract(volume.root, arg) ? 0 : 1;
    if (!strcmp(command, "info")) {
        printf("label=%s\nclusters=%u\nfree=%u\nro=%d\n", exfat_volume_label(&volume),
               volume.sb->cluster_count.get(), exfat_free_cluster_total(&volume), volume.ro);
        exfat_show_volume(volume.sb, exfat_free_cluster_total(&volume));
        return 0;
    }
    if (!strcmp(command, "runs")) {
        // Both values live outside the loop and go back into each call, so a call sees the run
        // reported by the one before it.
        uint64_t start = 0, end = 0;
        while (exfat_next_used_run(&volume, &start, &end) == 0)
            printf("%llu %llu\n", (unsigned long long)start, (unsigned long long)end);
        return 0;
    }
    if (!strcmp(command, "hash")) {
        uint16_t name[EXFAT_NAME_MAX + 1];
        if (exfat_convert_utf8_utf16(name, arg, EXFAT_NAME_MAX, strlen(arg)) != 0) return 1;
        printf("%#x\n", exfat_name_hash(&volume, name));
        return 0;
    }
    if (!strcmp(command, "split")) {
        exfat_tree_node *dir, *node;
        uint16_t name[EXFAT_NAME_MAX + 1];
        // A result of 0 does not mean that the name exists: node may still be null, which is
        // printed as found=0, while dir is set and has to be released.
        int rc = exfat_split_path(&volume, &dir, &node, name, arg);
        printf("split=%d\n", rc);
        if (rc) return 1;
        char text[EXFAT_UTF8_NAME_BUFFER_MAX];
        exfat_convert_utf16_utf8(text, name, sizeof text, EXFAT_NAME_MAX);
        printf("dir=%s\nname=%s\nfound=%d\n", name_of(dir).c_str(), text, node != nullptr);
        if (node) exfat_node_unref(&volume, node);
        exfat_node_unref(&volume, dir);
        return 0;
    }
    // The remaining commands take a path inside the volume. It is resolved before the command word
    // is checked, so an unknown command with a bad path reports the lookup.
    exfat_tree_node *node;
    int rc = exfat_resolve_path(&volume, &node, arg);
    if (rc) {
        printf("lookup=%d\n", rc);
        return 1;
    }
    // Failures below set status instead of returning, so that they all reach the release of node
    // at the end.
    int status = 0;
    if (!strcmp(command, "list")) {
        exfat_dir_iterator it;
        rc = exfat_dir_open(&volume, node, &it);
        if (rc) {
            printf("open=%d\n", rc);
            status = 1;
        } else {
            while (exfat_tree_node *child = exfat_dir_next(&it)) {
                printf("%s\n", name_of(child).c_str());
                exfat_node_unref(&volume, child);
            }
            exfat_dir_close(&volume, &it);
        }
    } else if (!strcmp(command, "read")) {
        std::vector<char> data;
        if (read_node(node, data)) {
            if (!data.empty()) fwrite(data.data(), 1, data.size(), stdout);
        } else {
            status = 1;
        }
    } else if (!strcmp(command, "stat")) {
        struct stat st;
        exfat_node_stat(&volume, node, &st);
        printf("mode=%o\nsize=%lld\nblocks=%lld\nmtime=%lld\natime=%lld\nuid=%d\ngid=%d\n", unsigned(st.st_mode),
               (long long)st.st_size, (long long)st.st_blocks, (long long)st.st_mtime, (long long)st.st_atime,
               int(st.st_uid), int(st.st_gid));
    } else {
        fprintf(stderr, "unknown command %s\n", command);
        status = 1;
    }
    exfat_node_unref(&volume, node);
    return status;
}

int main(int argc, char **argv) {
    // An -o string replaces this default instead of adding to it, so it has to contain ro itself
    // to keep the mount read-only.
    const char *options = "ro";
    int a = 1;
    if (argc > 2 && !strcmp(argv[1], "-o")) {
        options = argv[2];
        a = 3;
    }
    if (argc - a < 2) {
        fprintf(stderr, "usage: %s [-o OPTIONS] IMAGE COMMAND [ARG]\n", argv[0]);
        return 1;
    }
    int rc = exfat_mount(&volume, argv[a], options);
    if (rc) {
        printf("mount=%d\n", rc);
        return 2;
    }
    // Without an argument, the root is listed or described; info and runs ignore the argument.
    int status = run(argv[a + 1], argc - a > 2 ? argv[a + 2] : "/");
    fflush(stdout);
    exfat_umount(&volume);
    return status;
}
