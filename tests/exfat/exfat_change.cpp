// Test-only tool that changes an exFAT volume through the volume code: one
// mount (read-write unless -o says otherwise), the steps in order, one
// unmount. Each step prints "<step>=<result>" (0 or a negative errno value);
// the first failing step ends the run, unless -k keeps going (a sequence
// whose refusals are expected). -K N kills the tool (SIGKILL) right after
// step N, as a crash would: nothing more is written back or unmounted.
//   exfat_change [-k] [-K N] [-o OPTIONS] IMAGE STEP...
//   steps: mkfile PATH | mkdir PATH | write PATH OFFSET HOSTFILE |
//          truncate PATH SIZE | move OLD NEW | rm PATH | rmdir PATH |
//          times PATH ATIME MTIME | label TEXT
// write puts HOSTFILE's bytes at OFFSET in odd-sized pieces, so they cross
// cluster boundaries at every offset. Exit status: 0 every step done, 2 the
// mount failed, 1 otherwise.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "exfat.h"

static exfat_volume volume;

static bool read_host_file(const char *path, std::vector<char> &out) {
    FILE *f = fopen(path, "rb");
    if (!f) return false;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) out.insert(out.end(), buffer, buffer + n);
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

// A node is written back before its reference goes, as a file system
// would on close.
static int done_with(exfat_tree_node *node, int rc) {
    int synced = exfat_sync_node(&volume, node);
    exfat_node_unref(&volume, node);
    return rc ? rc : synced;
}

static int write_step(const char *path, const char *offset_text, const char *host) {
    std::vector<char> data;
    if (!read_host_file(host, data)) return -errno;
    exfat_tree_node *node;
    if (int rc = exfat_resolve_path(&volume, &node, path)) return rc;
    uint64_t offset = strtoull(offset_text, nullptr, 0);
    size_t done = 0;
    int rc = 0;
    while (done < data.size()) {
        size_t piece = data.size() - done < 100003 ? data.size() - done : 100003;
        ssize_t n = exfat_node_write(&volume, node, data.data() + done, piece, offset + done);
        if (n < 0) {
            rc = int(n);
            break;
        }
        done += size_t(n);
    }
    return done_with(node, rc);
}

static int truncate_step(const char *path, const char *size_text) {
    exfat_tree_node *node;
    if (int rc = exfat_resolve_path(&volume, &node, path)) return rc;
    return done_with(node, exfat_truncate_node(&volume, node, strtoull(size_text, nullptr, 0)));
}

static int remove_step(const char *path, bool directory) {
    exfat_tree_node *node;
    if (int rc = exfat_resolve_path(&volume, &node, path)) return rc;
    int rc = directory ? exfat_remove_dir(&volume, node) : exfat_remove_file(&volume, node);
    exfat_node_unref(&volume, node);
    if (rc == 0) rc = exfat_release_node(&volume, node);
    return rc;
}

static int times_step(const char *path, const char *atime, const char *mtime) {
    exfat_tree_node *node;
    if (int rc = exfat_resolve_path(&volume, &node, path)) return rc;
    struct timespec times[2] = {{time_t(strtoll(atime, nullptr, 0)), 0}, {time_t(strtoll(mtime, nullptr, 0)), 0}};
    return done_with(node, exfat_set_times(&volume, node, times));
}

struct step {
    const char *name;
    int arguments;
};
static const step STEPS[] = {{"mkfile", 1}, {"mkdir", 1}, {"write", 3}, {"truncate", 2}, {"move", 2},
                             {"rm", 1},     {"rmdir", 1}, {"times", 3}, {"label", 1}};

static int run_step(const char *name, char **a) {
    if (!strcmp(name, "mkfile")) return exfat_make_file(&volume, a[0]);
    if (!strcmp(name, "mkdir")) return exfat_make_dir(&volume, a[0]);
    if (!strcmp(name, "write")) return write_step(a[0], a[1], a[2]);
    if (!strcmp(name, "truncate")) return truncate_step(a[0], a[1]);
    if (!strcmp(name, "move")) return exfat_move_node(&volume, a[0], a[1]);
    if (!strcmp(name, "rm")) return remove_step(a[0], false);
    if (!strcmp(name, "rmdir")) return remove_step(a[0], true);
    if (!strcmp(name, "times")) return times_step(a[0], a[1], a[2]);
    return exfat_write_label(&volume, a[0]);
}

static int arguments_of(const char *name) {
    for (const step &s : STEPS)
        if (!strcmp(s.name, name)) return s.arguments;
    return -1;
}

int main(int argc, char **argv) {
    const char *options = "";
    bool keep_going = false;
    long kill_after = 0;
    int a = 1;
    for (;;) {
        if (argc > a + 1 && !strcmp(argv[a], "-o")) {
            options = argv[a + 1];
            a += 2;
        } else if (argc > a + 1 && !strcmp(argv[a], "-K")) {
            kill_after = strtol(argv[a + 1], nullptr, 10);
            a += 2;
        } else if (argc > a && !strcmp(argv[a], "-k")) {
            keep_going = true;
            a++;
        } else {
            break;
        }
    }
    if (argc - a < 1) {
        fprintf(stderr, "usage: %s [-k] [-K N] [-o OPTIONS] IMAGE STEP...\n", argv[0]);
        return 1;
    }
    const char *image = argv[a++];
    // Check the whole list before the volume is touched.
    for (int i = a; i < argc;) {
        int n = arguments_of(argv[i]);
        if (n < 0 || i + n >= argc) {
            fprintf(stderr, "bad step at '%s'\n", argv[i]);
            return 1;
        }
        i += 1 + n;
    }
    int rc = exfat_mount(&volume, image, options);
    if (rc) {
        printf("mount=%d\n", rc);
        return 2;
    }
    int status = 0;
    long done = 0;
    for (int i = a; i < argc;) {
        int n = arguments_of(argv[i]);
        rc = run_step(argv[i], argv + i + 1);
        printf("%s=%d\n", argv[i], rc);
        if (++done == kill_after) {
            fflush(stdout);
            kill(getpid(), SIGKILL);
        }
        if (rc) {
            status = 1;
            if (!keep_going) break;
        }
        i += 1 + n;
    }
    fflush(stdout);
    exfat_umount(&volume);
    return status;
}
