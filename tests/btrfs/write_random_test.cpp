// A seeded random sequence of the write side's changes (files written,
// linked, truncated and removed, directories removed or refused, test trees
// grown, emptied and dropped, copies of every path, chunks, block groups
// deleted, the free space tree and the version 1 cache switched, the
// block-group tree converted, a member added) on a few geometries, taking
// turns with the kernel, which writes, clones, links and removes files of
// its own on a loop mount. Debian's checker judges the filesystem every few
// steps and after every change that was refused or given up, which must
// leave every tree and super block as it was. Every kernel turn reads back
// each file the model holds and lists the top directory; where every chunk
// has mirrors or parity it first reads everything with as many members
// pulled out as the chunks tolerate (two on RAID6), which only right
// mirrors and parity survive. A short run is part of the suite; a long one
// runs with
//   QV_BTRFS_RANDOM_STEPS=N [QV_BTRFS_RANDOM_SEED=S]
// Any failure names the seed and the step, and the commands up to it. The
// choices come from the seed alone, the kernel mounts without discards or
// timed commits, and no verdict depends on where the kernel put its blocks
// (its own writeback order still varies from run to run), so that a seed
// judges alike on a loaded machine and on an idle one.
// Now and then a kernel turn stops a conversion to another profile after
// one chunk (the library must go on writing as the kernel does), or the
// power goes after an fsync (the library must refuse every change, writing
// nothing, until a kernel mount has replayed the log).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "fixture_cache.h"
#include "write_e2e.h"

using fixture_cache::quote;
using fixture_cache::run;
using namespace btrfs_e2e;

namespace {

constexpr int suite_steps = 30;
constexpr int check_every = 4;
constexpr int kernel_every = 6;
constexpr size_t max_files = 16;
constexpr uint64_t first_tree = 100;

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

struct block_group_item {
    uint64_t start, length, used;
    std::string kind;
};

// The run's state: its devices, the files of the top directory that the
// sequence made (name and bytes), the test trees and their item counts.
struct sequence {
    std::mt19937_64 rng;
    uint64_t seed;
    std::string tag, test_name;
    scratch fs;
    // The filesystem's members (a device being added is not one yet).
    std::vector<std::string> members;
    std::map<std::string, std::string> files;
    // Names of the model that are one inode (hard links) share a number.
    std::map<std::string, int> inode;
    int next_inode = 0;
    // Names the fixture put in the top directory, less those removed.
    std::set<std::string> fixture_names;
    std::map<uint64_t, uint64_t> trees;
    std::string dir;
    std::vector<std::string> log;
    int next_name = 0;
    int snapshots = 0;
    bool added_member = false;
    bool failed = false;
    // A power cut after an fsync left a log for the next kernel mount.
    bool log_left = false;
    // The kernel's last turn stopped a conversion after one chunk.
    bool converted = false;
    // The kernel's last conversion failed: one it gave up in a full
    // filesystem leaves its balance on the disk, and every mount would
    // resume it and give up again, read-only.
    bool balance_failed = false;
    // What the running library command does to a file of the model: its
    // name and new bytes, or its removal.
    std::pair<std::string, std::string> pending;
    bool removing = false;
    // The error the running command must end with ("" when it must work).
    std::string refusal;
    // Commands run, by verb ("verb refused" for the ones refused or given up).
    std::map<std::string, int> tally;

    sequence(const std::string &fixture, uint64_t s)
        : rng(s), seed(s), tag("random-" + fixture), test_name(fixture), fs(fixture, "random", true),
          members(fs.devices) {
        std::replace(test_name.begin(), test_name.end(), '-', '_');
        dir = fixture_cache::dir("btrfs") + "/random." + std::to_string(getpid());
        run("mkdir -p " + quote(dir));
        std::string names;
        run("ls -A " + quote(fixture_cache::dir("btrfs") + "/src"), &names);
        std::istringstream in(names);
        for (std::string n; std::getline(in, n);) fixture_names.insert(n);
    }
    ~sequence() { run("rm -rf " + quote(dir)); }

    uint64_t pick(uint64_t n) { return n ? rng() % n : 0; }
    bool chance(int percent) { return int(pick(100)) < percent; }

    void fail(int step, const std::string &what) {
        std::string history;
        for (const std::string &l : log) history += "  " + l + "\n";
        ADD_FAILURE() << tag << ": seed " << seed << " step " << step << ": " << what << "\nreplay with "
                      << "QV_BTRFS_RANDOM_SEED=" << seed << " QV_BTRFS_RANDOM_STEPS=" << step + 1
                      << " ctest -R 'BtrfsWriteRandom.*/" << test_name << " '\ncommands:\n"
                      << history;
        failed = true;
    }

    // Bytes of a new file: short ones go inline, longer ones get extents
    // and, now and then, a run of zeros that becomes a hole.
    std::string content() {
        static const uint64_t sizes[] = {1, 100, 3000, 4096, 70000, 300000, 700000};
        // Now and then a large file takes the filesystem near full.
        std::string data(chance(6) ? (8 << 20) + pick(24 << 20) : sizes[pick(7)] + pick(5000), 0);
        for (char &c : data) c = char(rng());
        if (data.size() > 600000 && chance(50)) std::fill(data.begin() + 262144, data.begin() + 524288, 0);
        return data;
    }

    std::string source_file(const std::string &data) {
        std::string path = dir + "/source";
        std::ofstream(path, std::ios::binary).write(data.data(), std::streamsize(data.size()));
        return path;
    }

    std::string super() { return dump_super(members[0]); }
    bool feature(const std::string &name) { return has(super(), name); }

    std::vector<block_group_item> groups() {
        std::string out = dump_tree(members, feature("BLOCK_GROUP_TREE") ? "-t 11" : "-t extent");
        std::vector<block_group_item> found;
        static const std::regex item(
            R"(key \((\d+) BLOCK_GROUP_ITEM (\d+)\)[^\n]*\n\s+block group used (\d+) chunk_objectid \d+ flags (\w+))");
        for (auto it = std::sregex_iterator(out.begin(), out.end(), item); it != std::sregex_iterator(); ++it)
            found.push_back({std::stoull((*it)[1]), std::stoull((*it)[2]), std::stoull((*it)[3]), (*it)[4]});
        return found;
    }

    std::string any_file() {
        auto it = files.begin();
        std::advance(it, long(pick(files.size())));
        return it->first;
    }

    // New bytes of a file reach every name of its inode.
    void set_content(const std::string &name, const std::string &data) {
        int ino = inode.count(name) ? inode[name] : -1;
        for (auto &f : files)
            if (f.first == name || (ino >= 0 && inode.count(f.first) && inode[f.first] == ino)) f.second = data;
    }
    void add_file(const std::string &name, const std::string &data) {
        files[name] = data;
        inode[name] = next_inode++;
    }
    void add_link(const std::string &from, const std::string &name) {
        files[name] = files[from];
        inode[name] = inode[from];
    }
    void remove_name(const std::string &name) {
        files.erase(name);
        inode.erase(name);
    }
    size_t links_of(const std::string &name) {
        size_t n = 0;
        for (const auto &i : inode) n += i.second == inode[name];
        return n;
    }

    // One change of the library; "" when none fits the state.
    std::string library_command() {
        switch (pick(16)) {
        case 0:
        case 1: {
            if (files.size() >= max_files) return "";
            std::string name = "l" + std::to_string(next_name++), data = content();
            pending = {name, data};
            return "write-file " + source_file(data) + " " + name;
        }
        case 2: {
            if (files.empty()) return "";
            std::string name = any_file();
            uint64_t size = pick(files[name].size());
            pending = {name, files[name].substr(0, size)};
            return "truncate " + name + " " + std::to_string(size);
        }
        case 3: {
            if (files.empty()) return "";
            std::string name = any_file();
            pending = {name, std::string()};
            removing = true;
            return "unlink " + name;
        }
        case 4: {
            uint64_t id = first_tree + pick(4);
            if (trees.count(id)) return "";
            return "create " + std::to_string(id);
        }
        case 5:
            for (auto &t : trees)
                if (!t.second) return "insert " + std::to_string(t.first) + " " + std::to_string(100 + pick(4000)) + " " +
                                      std::to_string(30 + pick(400)) + " " + std::to_string(pick(1000));
            return "";
        case 6:
            for (auto &t : trees)
                if (t.second)
                    return "delete " + std::to_string(t.first) + " " + std::to_string(pick(5)) +
                           (chance(50) ? " " + std::to_string(50 + pick(500)) : "");
            return "";
        case 7: return trees.empty() ? "" : "drop " + std::to_string(trees.begin()->first);
        case 8: return chance(50) ? "cow" : "label random-" + std::to_string(pick(1000));
        case 9: return chance(70) ? "chunk data" : "chunk metadata";
        case 10: {
            if (feature("BLOCK_GROUP_TREE")) return "bg-tree-revert";
            if (feature("FREE_SPACE_TREE_VALID"))
                return chance(50) || !feature("NO_HOLES") ? "fst-drop" : "bg-tree-convert";
            return chance(50) ? "fst-build" : "cache-write";
        }
        case 11: return feature("FREE_SPACE_TREE") ? "" : "cache-clear";
        case 12: {
            std::vector<block_group_item> all = groups();
            std::map<std::string, int> per_kind;
            for (const block_group_item &g : all) per_kind[g.kind]++;
            for (const block_group_item &g : all)
                if (g.used == 0 && per_kind[g.kind] > 1)
                    return "bg-delete " + std::to_string(g.start) + " " + std::to_string(g.length);
            return "";
        }
        case 14: {
            // A second name for a file, now and then of a file with several.
            if (files.empty() || files.size() >= max_files) return "";
            std::string from = any_file(), name = "h" + std::to_string(next_name++);
            pending = {name, from};
            return "link " + from + " " + name;
        }
        case 15: {
            // A directory of the fixture: refused while it holds entries.
            static const char *const dirs[] = {"many", "deep", "empty"};
            std::string name = dirs[pick(3)];
            if (!fixture_names.count(name)) return "";
            if (name != "empty") refusal = ": -39\n";
            return "unlink " + name;
        }
        default: {
            if (added_member || members.size() > 2) return "";
            std::string file = dir + "/member.img";
            run("truncate -s 256M " + quote(file));
            added_member = true;
            return "add-device " + fs.add_member(file);
        }
        }
    }

    // The kernel writes and fsyncs a file, and the power goes: until the
    // next kernel mount replays the log, the library refuses every change.
    bool cut_power(int step) {
        cancel_failed_balance();
        std::string name = "k" + std::to_string(next_name++), data = content(), error;
        log.push_back("kernel: write " + name + " " + std::to_string(data.size()) + ", fsync, power cut");
        if (!power_cut_after_fsync(fs, members, source_file(data), name, &error)) {
            // A full filesystem may refuse the file, or the kernel commits
            // it instead of logging; nothing was cut then.
            log.push_back("  " + error);
            if (has(error, "no log:")) add_file(name, data);
            if (has(error, "no log:") || has(error, "No space left")) return true;
            fail(step, "power cut: " + error);
            return false;
        }
        add_file(name, data);
        log_left = true;
        return true;
    }

    // A command on a volume with a log to replay: refused at open, nothing written.
    bool refused_for_log(int step, const std::string &cmd) {
        std::string before, after, out;
        for (const std::string &m : members) before += digest(m);
        int rc = drive(members, cmd, &out);
        for (const std::string &m : members) after += digest(m);
        if (rc != 1 || !has(out, "log tree that was never replayed") || after != before) {
            fail(step, cmd + " with a log to replay:\n" + out + (after != before ? "(the volume changed)\n" : ""));
            return false;
        }
        tally["refused (log)"]++;
        return true;
    }

    // Runs one library change and updates the model; false on a failure.
    bool library_step(int step) {
        std::string cmd;
        pending = {};
        removing = false;
        refusal.clear();
        if (!log_left && chance(6) && !cut_power(step)) return false;
        if (converted) {
            // Two profiles of a type: the library writes as the kernel does.
            converted = false;
            std::string out;
            log.push_back("library: label converted");
            if (!log_left && drive(members, "label converted", &out) != 0) {
                fail(step, "label after a half-done conversion:\n" + out);
                return false;
            }
        }
        for (int tries = 0; cmd.empty() && tries < 20; tries++) cmd = library_command();
        if (cmd.empty()) return true;
        // Now and then a tree block allocation fails part-way through, as if
        // the metadata space ran out: the change must then be given up whole.
        std::string opts = chance(10) ? "-F " + std::to_string(1 + pick(12)) : "";
        log.push_back("library: " + (opts.empty() ? "" : opts + " ") + cmd);
        if (log_left) return refused_for_log(step, cmd);
        std::string out, before = volume_dump(members);
        int rc = drive(members, cmd, &out, opts);
        // A full filesystem refuses, an injected failure may end a change
        // with any error, and some requests must be refused; anything else
        // must work.
        bool full = has(out, ": -28\n") || has(out, "chunk -28\n");
        if (has(out, "leak") || has(out, "BUG_ON")) {
            fail(step, cmd + " reports:\n" + out);
            return false;
        }
        if (!refusal.empty() ? rc == 0 || !has(out, refusal) : rc != 0 && !full && opts.empty()) {
            fail(step, cmd + (refusal.empty() ? " failed:\n" : " was not refused with" + refusal) + out);
            return false;
        }
        // A change given up, whatever its error, leaves every tree and super
        // block as it was, and the checker content. Commands of several
        // transactions (caches made, then filled; deletions in batches) keep
        // those that were committed before the failure.
        bool given_up = rc != 0 || has(out, "chunk -") || has(out, "delete -");
        bool one_transaction =
            cmd.rfind("cache-write", 0) != 0 && !(cmd.rfind("delete ", 0) == 0 && std::count(cmd.begin(), cmd.end(), ' ') > 2);
        if (given_up && one_transaction && volume_dump(members) != before) {
            fail(step, cmd + " was given up but changed the volume:\n" + out);
            return false;
        }
        if (given_up && !checked(step)) return false;
        if (rc == 0) apply(cmd);
        tally[cmd.substr(0, cmd.find(' ')) + (rc ? " refused" : "")]++;
        return true;
    }

    void apply(const std::string &cmd) {
        std::istringstream words(cmd);
        std::string verb;
        uint64_t id = 0;
        words >> verb;
        if (verb == "link") {
            add_link(pending.second, pending.first);
            return;
        }
        if (verb == "unlink" && pending.first.empty()) {
            std::string name;
            words >> name;
            fixture_names.erase(name);
            return;
        }
        words >> id;
        if (!pending.first.empty()) {
            if (removing)
                remove_name(pending.first);
            else if (verb == "write-file")
                add_file(pending.first, pending.second);
            else
                set_content(pending.first, pending.second);
        } else if (verb == "create") {
            trees[id] = 0;
        } else if (verb == "insert") {
            uint64_t count = 0;
            words >> count;
            trees[id] = count;
        } else if (verb == "delete") {
            trees[id] = 0;
        } else if (verb == "drop") {
            trees.erase(id);
        } else if (verb == "add-device") {
            members.push_back(fs.devices.back());
        }
    }

    // Stops a conversion of data and metadata to another profile after one
    // chunk, as an interrupted balance does (mixed groups convert together).
    void convert_one_chunk(const std::string &dir) {
        if (feature("MIXED_GROUPS")) return;
        std::string df;
        run("btrfs filesystem df " + dir, &df);
        bool one = members.size() == 1;
        std::string data = one ? (has(df, "Data, DUP:") ? "single" : "dup") : (has(df, "Data, RAID1:") ? "raid0" : "raid1");
        std::string meta = one ? (has(df, "Metadata, DUP:") ? "single" : "dup")
                               : (has(df, "Metadata, RAID1:") ? "single" : "raid1");
        std::string args = "-dconvert=" + data + ",limit=1 -mconvert=" + meta + ",limit=1";
        log.push_back("  kernel: balance " + args);
        // A full filesystem refuses (the kernel may even give up its
        // transaction and turn read-only): the files are committed first, so
        // that they stay as they are either way.
        run("sync");
        converted = run("btrfs balance start -f " + args + " " + dir + " >/dev/null 2>&1") == 0;
        balance_failed = !converted;
    }

    // Cancels a balance the kernel gave up (without resuming it first), as
    // a user would before writing to the filesystem again.
    void cancel_failed_balance() {
        if (!balance_failed) return;
        balance_failed = false;
        log.push_back("  kernel: balance cancel");
        mounted m(members, "rw,skip_balance,nodiscard,commit=300");
        if (m.ok) run("btrfs balance cancel " + m.dir + " >/dev/null 2>&1");
    }

    // What of the model does not read back under a mount point; "" when
    // everything does.
    std::string model_differs(const std::string &at) {
        for (const auto &f : files) {
            std::string path = at + "/" + f.first;
            std::ifstream in(path, std::ios::binary);
            std::string data((std::istreambuf_iterator<char>(in)), {});
            if (!in.good() && !in.eof()) return "cannot read " + f.first;
            if (data != f.second)
                return f.first + " reads back " + std::to_string(data.size()) + " bytes, the model holds " +
                       std::to_string(f.second.size());
        }
        return "";
    }

    // How many members every chunk can lose and still be read.
    size_t tolerated_missing() {
        static const std::regex type(R"(\stype (?:DATA|METADATA|SYSTEM)[|A-Z]*\|(\w+))");
        static const std::map<std::string, size_t> tolerance = {{"RAID1", 1},   {"RAID10", 1}, {"RAID5", 1},
                                                                {"RAID6", 2},   {"RAID1C3", 2}, {"RAID1C4", 3}};
        std::string chunks = dump_tree(members, "-t chunk");
        size_t least = members.size() - 1;
        for (auto it = std::sregex_iterator(chunks.begin(), chunks.end(), type); it != std::sregex_iterator(); ++it) {
            auto t = tolerance.find((*it)[1]);
            least = std::min(least, t == tolerance.end() ? 0 : t->second);
        }
        return least;
    }

    // With as many members pulled out as every chunk tolerates (two at most),
    // a degraded mount reads every file of the model and every tree block
    // back: the mirrors and the parity the library wrote must be right.
    bool degraded_reads(int step) {
        size_t pull = std::min<size_t>(tolerated_missing(), 2);
        // A device that failed to join is attached but no member; a log
        // left to replay would be replayed (written) by any mount, so the
        // degraded read waits until a full mount has replayed it.
        if (!pull || members.size() != fs.devices.size() || !has(super(), "\nlog_root\t\t0\n")) return true;
        std::vector<size_t> missing;
        while (missing.size() < pull) {
            size_t i = pick(members.size());
            if (std::find(missing.begin(), missing.end(), i) == missing.end()) missing.push_back(i);
        }
        std::string which;
        for (size_t i : missing) which += " " + std::to_string(i);
        log.push_back("kernel: degraded read, members" + which + " pulled");
        std::string wrong = read_with_members_missing(fs, missing, [&](const std::string &at) {
            std::string differs = model_differs(at);
            return differs.empty() ? kernel_reads_everything(at) : differs;
        });
        members = fs.devices;
        if (wrong.empty()) return true;
        fail(step, "members" + which + " pulled: " + wrong);
        return false;
    }

    // The top directory holds the fixture's names left, the model's files
    // and the snapshots, each file with as many links as the model names.
    std::string listing_differs(const std::string &at) {
        std::set<std::string> want = fixture_names, have;
        for (const auto &f : files) want.insert(f.first);
        for (int i = 0; i < snapshots; i++) want.insert("snap" + std::to_string(i));
        std::string names;
        run("ls -A " + quote(at), &names);
        std::istringstream in(names);
        for (std::string n; std::getline(in, n);) have.insert(n);
        if (have != want) {
            std::string text = "the top directory holds";
            for (const std::string &n : have) text += " " + n;
            return text;
        }
        for (const auto &f : files) {
            struct stat st;
            if (stat((at + "/" + f.first).c_str(), &st) || st.st_nlink != links_of(f.first))
                return f.first + " has " + std::to_string(st.st_nlink) + " links, the model " +
                       std::to_string(links_of(f.first));
        }
        return "";
    }

    // The kernel's turn: reads everything degraded where it can, mounts,
    // reads every file of the model back and lists them, writes, clones,
    // links and removes some files of its own, and unmounts.
    bool kernel_step(int step) {
        if (!degraded_reads(step)) return false;
        cancel_failed_balance();
        log.push_back("kernel turn");
        log_left = false;  // the mount replays it
        // Without discards and timed commits the kernel's allocations depend
        // far less on how busy the machine is.
        mounted m(members, "rw,nodiscard,commit=300");
        if (!m.ok) {
            fail(step, "mount failed: " + m.error);
            return false;
        }
        std::string wrong = model_differs(m.dir);
        if (wrong.empty()) wrong = listing_differs(m.dir);
        if (!wrong.empty()) {
            fail(step, wrong);
            return false;
        }
        if (chance(10) && snapshots < 2) {
            // Blocks shared with a snapshot: the library's next copies of them
            // turn their references over.
            log.push_back("  kernel: snapshot");
            run("btrfs -q subvolume snapshot " + m.dir + " " + m.dir + "/snap" + std::to_string(snapshots++));
        }
        // A full filesystem refuses some of these; the model follows what
        // the kernel did.
        for (int n = int(1 + pick(3)); n > 0; n--) {
            int what = int(pick(5));
            if ((what == 0 || files.empty()) && files.size() < max_files) {
                std::string name = "k" + std::to_string(next_name++), data = content();
                std::string path = quote(m.dir + "/" + name);
                log.push_back("  kernel: write " + name + " " + std::to_string(data.size()));
                if (run("cp " + source_file(data) + " " + path + " 2>/dev/null") == 0)
                    add_file(name, data);
                else
                    run("rm -f " + path);
            } else if (what == 1 && !files.empty() && files.size() < max_files) {
                std::string from = any_file(), name = "k" + std::to_string(next_name++);
                std::string path = quote(m.dir + "/" + name);
                log.push_back("  kernel: clone " + from + " " + name);
                if (run("cp --reflink=always " + quote(m.dir + "/" + from) + " " + path + " 2>/dev/null") == 0)
                    add_file(name, files[from]);
                else
                    run("rm -f " + path);
            } else if (what == 2 && !files.empty()) {
                std::string name = any_file();
                log.push_back("  kernel: remove " + name);
                if (run("rm " + quote(m.dir + "/" + name) + " 2>/dev/null") == 0) remove_name(name);
            } else if (what == 4 && !files.empty() && files.size() < max_files) {
                std::string from = any_file(), name = "k" + std::to_string(next_name++);
                log.push_back("  kernel: link " + from + " " + name);
                if (run("ln " + quote(m.dir + "/" + from) + " " + quote(m.dir + "/" + name) + " 2>/dev/null") == 0)
                    add_link(from, name);
            } else if (!files.empty()) {
                std::string name = any_file();
                uint64_t size = pick(files[name].size() + 1);
                log.push_back("  kernel: truncate " + name + " " + std::to_string(size));
                if (run("truncate -s " + std::to_string(size) + " " + quote(m.dir + "/" + name) + " 2>/dev/null") == 0)
                    set_content(name, files[name].substr(0, size));
            }
        }
        if (chance(15)) convert_one_chunk(m.dir);
        run("sync");
        return true;
    }

    bool checked(int step) {
        std::string out;
        if (run("btrfs check --readonly " + quote(members[0]) + " 2>&1", &out) == 0) return true;
        fail(step, "btrfs check:\n" + out);
        return false;
    }
};

uint64_t env_number(const char *name, uint64_t fallback) {
    const char *v = getenv(name);
    return v && *v ? strtoull(v, nullptr, 0) : fallback;
}

struct geometry {
    const char *fixture;
    uint64_t seed;
};

void PrintTo(const geometry &g, std::ostream *os) { *os << g.fixture; }

class BtrfsWriteRandom : public testing::TestWithParam<geometry> {};

}  // namespace

TEST_P(BtrfsWriteRandom, SequenceTakingTurnsWithTheKernel) {
    const geometry g = GetParam();
    int steps = int(env_number("QV_BTRFS_RANDOM_STEPS", suite_steps));
    uint64_t fallback = getenv("QV_BTRFS_RANDOM_STEPS")
                            ? uint64_t(std::chrono::steady_clock::now().time_since_epoch().count())
                            : g.seed;
    sequence s(g.fixture, env_number("QV_BTRFS_RANDOM_SEED", fallback));
    ASSERT_FALSE(s.members.empty());
    std::cout << s.tag << ": seed " << s.seed << ", " << steps << " steps\n";
    for (int step = 0; step < steps && !s.failed; step++) {
        if (step % kernel_every == kernel_every - 1) {
            if (!s.kernel_step(step)) break;
        } else if (!s.library_step(step)) {
            break;
        }
        if (step % check_every == check_every - 1 && !s.checked(step)) break;
    }
    // The kernel's last turn is judged too.
    if (!s.failed && s.checked(steps) && s.kernel_step(steps)) s.checked(steps + 1);
    std::string summary;
    for (const auto &[verb, n] : s.tally) summary += " " + verb + " " + std::to_string(n) + ",";
    std::cout << s.tag << ":" << summary << " " << s.files.size() << " files at the end\n";
}

INSTANTIATE_TEST_SUITE_P(Geometries, BtrfsWriteRandom,
                         testing::Values(geometry{"single", 1}, geometry{"node-4k", 2}, geometry{"raid1", 3}, geometry{"dup", 4}, geometry{"mixed", 5}, geometry{"raid10", 6}, geometry{"raid5", 7}, geometry{"csum-sha256", 8}, geometry{"node-64k", 9}, geometry{"holes", 10}, geometry{"raid6", 11}),
                         [](const testing::TestParamInfo<geometry> &i) {
                             std::string n = i.param.fixture;
                             for (char &c : n)
                                 if (c == '-') c = '_';
                             return n;
                         });
