// Real pools made by zfs-fuse on image files: the reader's uberblock choice
// and label lists must agree with zdb. These pools keep their meta object
// set LZJB-compressed, which the reader does not decompress, so opening
// them must fail with its message and the imaging program must refuse them.
// The daemon is started by the test and stopped by its process id.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include "zfs_test_reader.h"
#include "zfs_test_util.h"

namespace {
// The zfs-fuse daemon, run in the foreground as our child.
struct fuse_daemon {
    // -1 means there is no child to stop. A failed fork leaves the same value, so the destructor
    // needs one test for both cases.
    pid_t pid = -1;

    // Forks the daemon and polls until it answers. On false the caller still relies on the
    // destructor: pid stays set if the child is running but never answered, and is cleared if it
    // has already exited.
    bool start(const std::string &dir) {
        pid = fork();
        if (pid == 0) {
            std::string log = dir + "/daemon.log";
            freopen(log.c_str(), "w", stdout);
            // Opened for append because the line before has just truncated the same file; a second
            // "w" would wipe what stdout had written.
            freopen(log.c_str(), "a", stderr);
            execlp("zfs-fuse", "zfs-fuse", "--no-daemon", "--no-kstat-mount", static_cast<char *>(nullptr));
            // Reached only when execlp fails, for instance when zfs-fuse is not installed. _exit
            // leaves without running the parent's exit handlers or flushing its copied stdio
            // buffers, and the parent's waitpid poll then sees the child gone.
            _exit(127);
        }
        // Ready once it answers a pool listing.
        for (int attempt = 0; attempt < 200; attempt++) {
            if (system("zpool list >/dev/null 2>&1") == 0) return true;
            int status;
            // A daemon that died early is reaped here, so waiting out the remaining attempts is
            // pointless. Clearing pid keeps the destructor from signalling a number the system may
            // have given to another process.
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return false;
            }
            // 200 attempts with 50 ms between them give about 10 seconds, plus the time the
            // listings take.
            usleep(50000);
        }
        return false;
    }

    ~fuse_daemon() {
        // The guard matters beyond tidiness: kill with -1 would signal every process we may
        // signal, and with 0 our own process group.
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        int status;
        // Waiting reaps the child and makes sure it has exited before the test goes on to open the
        // images.
        waitpid(pid, &status, 0);
    }
};

struct made_pool {
    std::string name, path;
    uint32_t ashift;
    std::string labels, uberblock;  // zdb's views, taken while the daemon runs
};
}  // namespace

// "key: value" of the first label in zdb -l output ("'" quotes removed).
static std::string label_value(const std::string &zdb, const std::string &key) {
    // The space in front keeps a key from matching the tail of a longer one: "guid" does not match
    // "pool_guid: ". The 3 added below covers that space, the colon and the space after it.
    size_t at = zdb.find(" " + key + ": ");
    if (at == std::string::npos) return "";
    at += key.size() + 3;
    std::string value = zdb.substr(at, zdb.find('\n', at) - at);
    if (value.size() >= 2 && value.front() == '\'') value = value.substr(1, value.size() - 2);
    return value;
}

static std::string uberblock_value(const std::string &zdb, const std::string &key) {
    // Here a tab comes before the key and " = " after it, hence the 4. The value ends at the first
    // space or newline, so a readable date following the timestamp is left out.
    size_t at = zdb.find("\t" + key + " = ");
    if (at == std::string::npos) return "";
    at += key.size() + 4;
    return zdb.substr(at, zdb.find_first_of(" \n", at) - at);
}

TEST(zfs_fuse_pools, labels_uberblocks_and_lists_agree_with_zdb) {
    std::string dir = test_work_dir();
    std::vector<made_pool> pools;
    // Sectors of 512 and 4096 bytes. The process id in the pool name keeps runs at the same time
    // from colliding.
    for (uint32_t ashift : {9u, 12u})
        pools.push_back({"qvz" + std::to_string(ashift) + "_" + std::to_string(getpid()),
                         dir + "/pool" + std::to_string(ashift) + ".img", ashift, "", ""});
    {
        // The inner block sets the daemon's lifetime: its destructor stops it at the closing
        // brace, after zdb's output is stored and before our reader touches the images.
        fuse_daemon daemon;
        ASSERT_TRUE(daemon.start(dir)) << "zfs-fuse did not start";
        for (made_pool &p : pools) {
            // The export comes last so that the pool is closed and its final state is on the image
            // before zdb looks. The && chain makes any failing step show up in the status.
            std::string make = "truncate -s 64M " + p.path + " && zpool create -o cachefile=none -o ashift=" +
                               std::to_string(p.ashift) + " -m none " + p.name + " " + p.path + " && zfs create " +
                               p.name + "/a && zfs create " + p.name + "/b && zpool export " + p.name;
            run_result r = run_command(make, dir);
            ASSERT_EQ(r.status, 0) << r.err;
            p.labels = run_command("zdb -l " + p.path, dir).out;
            p.uberblock = run_command("zdb -e -p " + dir + " -u " + p.name, dir).out;
        }
    }
    for (const made_pool &p : pools) {
        SCOPED_TRACE(p.name);
        const std::string &labels = p.labels, &uber = p.uberblock;
        ASSERT_EQ(label_value(labels, "name"), p.name) << labels;
        ASSERT_NE(uberblock_value(uber, "txg"), "") << uber;

        pool_ptr handle = raw_handle(p.path);
        // Uberblock slots are at least 1024 bytes and grow with the sector size, to 4096 for
        // ashift 12, so the value must be set before the pick.
        handle->ashift = p.ashift;
        uint8_t uberblock[216];
        int label_index = -1;
        ASSERT_EQ(zfs_reader_pick_uberblock(handle.get(), uberblock, &label_index, nullptr), 0);
        // The uberblock is a run of 64-bit words: txg is at byte 16, the timestamp at 32 and the
        // root block pointer starts at 40.
        EXPECT_EQ(std::to_string(get_le64(uberblock + 16)), uberblock_value(uber, "txg"));
        EXPECT_EQ(std::to_string(get_le64(uberblock + 32)), uberblock_value(uber, "timestamp"));
        EXPECT_EQ(zfs_bp_compression(uberblock + 40), 3);  // LZJB

        zfs_nvlist *label = nullptr;
        // Reads the list from the same label the chosen uberblock came from.
        ASSERT_EQ(zfs_reader_read_label(handle.get(), uint64_t(zfs_reader_label_offset(handle.get(), label_index)),
                                        &label),
                  0);
        const char *text = nullptr;
        EXPECT_EQ(zfs_nvlist_get_string(label, "name", &text), 0);
        EXPECT_EQ(std::string(text ? text : ""), p.name);
        zfs_nvlist *tree = nullptr;
        ASSERT_EQ(zfs_nvlist_get_nvlist(label, "vdev_tree", &tree), 0);
        EXPECT_EQ(zfs_nvlist_get_string(tree, "type", &text), 0);
        EXPECT_STREQ(text, "file");
        EXPECT_EQ(zfs_nvlist_get_string(tree, "path", &text), 0);
        EXPECT_EQ(std::string(text), p.path);
        struct number_case {
            const zfs_nvlist *list;
            const char *key;
        };
        // Numbers are compared as decimal text, the form zdb prints. Each key names the list it
        // must be found in, the label itself or its vdev_tree.
        for (const number_case &c : {number_case{label, "version"}, {label, "txg"}, {label, "pool_guid"},
                                     {label, "top_guid"}, {tree, "metaslab_array"}, {tree, "metaslab_shift"},
                                     {tree, "ashift"}, {tree, "asize"}, {tree, "is_log"}}) {
            uint64_t value = 0;
            EXPECT_EQ(zfs_nvlist_get_u64(c.list, c.key, &value), 0) << c.key;
            EXPECT_EQ(std::to_string(value), label_value(labels, c.key)) << c.key;
        }
        zfs_nvlist_release(label);

        // The whole open reads the label, then stops at the LZJB object set.
        pool_ptr opened = open_pool(p.path);
        EXPECT_EQ(opened, nullptr);
        std::string ub_line = "zfs v2: uberblock txg=" + uberblock_value(uber, "txg") + " from label L";
        // The line must open the log, so position 0 is required. The label's digit is left out of
        // the expected text, so any of the labels may supply the uberblock.
        EXPECT_EQ(captured_log().find(ub_line), 0u) << captured_log();
        EXPECT_NE(captured_log().find("zfs v2: cannot read MOS objset (unsupported compression?)\n"),
                  std::string::npos)
            << captured_log();

        run_result clone = run_command(std::string(QV_BIN_DIR) + "/quorvalin.zfs -c -s " + p.path + " -O " + dir +
                                           "/refused.qv -L " + dir + "/clone.log -q",
                                       dir);
        EXPECT_EQ(clone.status, 1);
        EXPECT_NE(clone.err.find("zfsclone: " + p.path + ": not a readable ZFS stripe pool (v2)"), std::string::npos)
            << clone.err;
    }
}
