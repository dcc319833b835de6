// The change driver's extended-attribute commands (each change one
// attribute update, in the transactions the library's callers would make).
// NS is user, trusted or secure; names are given as text; a VALUE is text,
// or @LEN:SEED for LEN pattern bytes made from SEED. Names and values are
// printed in hex.
//
//   attr-walk INO...                  every attribute through the fork walker:
//                                     "ino N", then "NS NAMEHEX FLAGS LEN VALUEHEX"
//                                     (remote values read through a get)
//   attr-set INO NS NAME VALUE [create|replace]
//                                     "attr-set ok" (create: the name must be new,
//                                     replace: it must exist; else either)
//   attr-rm INO NS NAME               "attr-rm ok"
//   attr-get INO NS NAME              "attr-get LEN VALUEHEX"
//   attr-fill INO NS PREFIX FIRST N VALUE
//                                     names PREFIX00000.. (FIRST..FIRST+N-1) set
//                                     one by one: "attr-fill ok"
//   attr-empty INO NS PREFIX FIRST N  the same names removed: "attr-empty ok"
//   attr-form INO                     "attr-form none|short|leaf|node NEXTENTS"
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "change_driver.h"
#include "attr/xfs_attr.h"
#include "format/xfs_attr_format.h"
#include "dir/xfs_da_btree.h"
#include "ialloc/xfs_iget.h"
#include "inode/xfs_inode.h"
#include "inode/xfs_inode_buf.h"
#include "format/xfs_mount.h"

namespace change_driver {
namespace {

// Runs the attr- commands of the change driver on the mounted filesystem. The dispatcher at the
// end picks a command by its first word and checks the number of words; the command functions
// index their words unchecked, so they must be reached through it. Each command looks its inode up
// into an inode_ref, whose destructor gives the reference back on every return path, so an
// inode_ref must not be copied. Gets and updates then fill a fresh argument block for each library
// call. Results are printed to standard output, and a failure prints its error code and returns 1.
struct inode_ref {
    xfs_inode *ip = nullptr;
    ~inode_ref() { xfslib_inode_release(ip); }
};

// Base 0 accepts decimal, 0x hexadecimal and leading-zero octal numbers. Text that is no number
// becomes inode 0.
int get_inode(const std::string &s, inode_ref *ref) {
    return xfs_iget(mp, nullptr, strtoull(s.c_str(), nullptr, 0), 0, &ref->ip);
}

// User attributes carry no namespace flag, so 0 is a valid result and callers must test for a
// negative one. The word parent is accepted as well.
int ns_flags(const std::string &ns) {
    if (ns == "user") return 0;
    if (ns == "trusted") return xfs_attr_root;
    if (ns == "secure") return xfs_attr_secure;
    if (ns == "parent") return xfs_attr_parent;
    return -1;
}

const char *ns_name(unsigned flags) {
    // Masking first keeps flags such as the incomplete one from hiding the namespace. An entry
    // with two namespace bits set matches no case and prints as bad.
    switch (flags & xfs_attr_namespace_mask) {
    case 0: return "user";
    case xfs_attr_root: return "trusted";
    case xfs_attr_secure: return "secure";
    case xfs_attr_parent: return "parent";
    default: return "bad";
    }
}

std::vector<uint8_t> value_of(const std::string &spec) {
    // A leading @ always starts a pattern, so a text value cannot begin with one. An empty word is
    // an empty value.
    if (spec.empty() || spec[0] != '@') return std::vector<uint8_t>(spec.begin(), spec.end());
    unsigned long len = strtoul(spec.c_str() + 1, nullptr, 0);
    size_t colon = spec.find(':');
    // Without a colon the seed is 0.
    uint32_t seed = colon == std::string::npos ? 0 : uint32_t(strtoul(spec.c_str() + colon + 1, nullptr, 0));
    std::vector<uint8_t> v(len);
    // The bytes depend on index and seed alone, so whoever checks the image can rebuild them. For
    // @2:2 the first is (0 + 194) >> 7 = 1 and the second is the low byte of (2654435761 + 194) >>
    // 7, which is 0xf4.
    for (size_t i = 0; i < len; i++) v[i] = uint8_t((i * 2654435761u + seed * 97u) >> 7);
    return v;
}

// Two lowercase digits per byte, high half first, so 0x2f gives "2f". With a length of 0 the
// pointer is never read.
std::string hex(const void *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; i++) {
        uint8_t b = static_cast<const uint8_t *>(p)[i];
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// Clears whatever an earlier call left, then sets the fields that gets and updates share; value
// and hash are left to the caller. The name is borrowed, not copied, so the string must outlive
// the library call.
void fill_args(xfs_da_op_args *args, xfs_inode *ip, int ns, const std::string &name) {
    *args = xfs_da_op_args{};
    args->geo = mp->m_attrgeo;
    args->dp = ip;
    args->owner = ip->i_ino;
    args->whichfork = xfs_attr_fork;
    args->attr_filter = uint8_t(ns);
    args->name = reinterpret_cast<const uint8_t *>(name.data());
    args->name_len = int16_t(name.size());
}

int set_one(xfs_inode *ip, int ns, const std::string &name, std::vector<uint8_t> &value, int op) {
    xfs_da_op_args args;
    fill_args(&args, ip, ns, name);
    args.value = value.data();
    args.value_len = int32_t(value.size());
    // The hash takes the value as well as the name, so the value fields have to be set before
    // this.
    args.hashval = xfs_attr_hash_by_namespace(mp, args.attr_filter, args.name, args.name_len, args.value,
                                              args.value_len);
    return xfs_attr_update(&args, op, false);
}

int remove_one(xfs_inode *ip, int ns, const std::string &name) {
    xfs_da_op_args args;
    fill_args(&args, ip, ns, name);
    args.hashval = xfs_attr_hash_by_namespace(mp, args.attr_filter, args.name, args.name_len, nullptr, 0);
    // Removal goes through the same update call as a set, told apart by the operation alone.
    return xfs_attr_update(&args, xfs_attr_update_remove, false);
}

// Reads a value whole: the size first, then the bytes.
int get_one(xfs_inode *ip, int ns, const std::string &name, std::vector<uint8_t> *out) {
    xfs_da_op_args args;
    fill_args(&args, ip, ns, name);
    // With no value buffer given, this call only finds the attribute and reports its size in
    // value_len.
    int error = xfs_attr_get(&args);
    if (error) return error;
    out->assign(size_t(args.value_len), 0);
    // An empty value is complete already, so the second get is skipped.
    if (out->empty()) return 0;
    // The first call wrote its results into the arguments, so they are built anew before the
    // buffer is attached.
    fill_args(&args, ip, ns, name);
    args.value = out->data();
    args.value_len = int32_t(out->size());
    return xfs_attr_get(&args);
}

// One attribute copied out of the walk. Entries are gathered first and printed later, so gets for
// remote values run after the walk has ended.
struct walk_entry {
    unsigned flags;
    std::string name;
    std::vector<uint8_t> value;
    bool remote;
    int len;
};

int collect(xfs_trans *, xfs_inode *, unsigned flags, const uint8_t *name, int namelen, const void *value,
            int valuelen, void *priv) {
    auto *out = static_cast<std::vector<walk_entry> *>(priv);
    // The walker passes no value pointer for a value stored outside the attribute blocks, and that
    // marks the entry remote; the length is still recorded. The name comes with a length and is
    // copied by it.
    walk_entry e{flags, std::string(reinterpret_cast<const char *>(name), size_t(namelen)), {}, value == nullptr,
                 valuelen};
    if (value) e.value.assign(static_cast<const uint8_t *>(value), static_cast<const uint8_t *>(value) + valuelen);
    out->push_back(std::move(e));
    return 0;
}

int cmd_walk(const std::vector<std::string> &a) {
    for (size_t i = 1; i < a.size(); i++) {
        inode_ref ref;
        int error = get_inode(a[i], &ref);
        if (error) return fail("attr-walk", error);
        std::vector<walk_entry> entries;
        int result = xfs_attr_walk(nullptr, ref.ip, collect, &entries);
        // The inode's heading is printed after the walk, so a failed walk shows this error line
        // and none of the entries gathered. Output for inodes named earlier stays, and later ones
        // are not visited.
        if (result) {
            printf("attr-walk %s error %d\n", a[i].c_str(), result);
            return 1;
        }
        printf("ino %s\n", a[i].c_str());
        for (walk_entry &e : entries) {
            // A remote value still flagged incomplete is not fetched: its line shows the recorded
            // length with no value bytes.
            if (e.remote && !(e.flags & xfs_attr_incomplete)) {
                error = get_one(ref.ip, int(e.flags & xfs_attr_namespace_mask), e.name, &e.value);
                if (error) return fail("attr-walk get", error);
            }
            printf("%s %s 0x%02x %d %s\n", ns_name(e.flags), hex(e.name.data(), e.name.size()).c_str(), e.flags,
                   e.len, hex(e.value.data(), e.value.size()).c_str());
        }
    }
    return 0;
}

// A missing word means that the attribute may be new or existing. An unknown word gives -1, which
// the caller refuses.
int update_op(const std::vector<std::string> &a, size_t at) {
    if (a.size() <= at) return xfs_attr_update_upsert;
    if (a[at] == "create") return xfs_attr_update_create;
    if (a[at] == "replace") return xfs_attr_update_replace;
    return -1;
}

int cmd_set(const std::vector<std::string> &a) {
    inode_ref ref;
    int ns = ns_flags(a[2]), op = update_op(a, 5);
    // Bad words are refused before the inode is looked up, so nothing has been changed or read by
    // then.
    if (ns < 0 || op < 0) return fail("attr-set", -EINVAL);
    int error = get_inode(a[1], &ref);
    std::vector<uint8_t> value = value_of(a[4]);
    if (!error) error = set_one(ref.ip, ns, a[3], value, op);
    if (error) return fail("attr-set", error);
    printf("attr-set ok\n");
    return 0;
}

int cmd_rm(const std::vector<std::string> &a) {
    inode_ref ref;
    int ns = ns_flags(a[2]);
    if (ns < 0) return fail("attr-rm", -EINVAL);
    int error = get_inode(a[1], &ref);
    if (!error) error = remove_one(ref.ip, ns, a[3]);
    if (error) return fail("attr-rm", error);
    printf("attr-rm ok\n");
    return 0;
}

int cmd_get(const std::vector<std::string> &a) {
    inode_ref ref;
    int ns = ns_flags(a[2]);
    if (ns < 0) return fail("attr-get", -EINVAL);
    int error = get_inode(a[1], &ref);
    std::vector<uint8_t> value;
    if (!error) error = get_one(ref.ip, ns, a[3], &value);
    if (error) return fail("attr-get", error);
    // An empty value prints as length 0 followed by a space and no digits.
    printf("attr-get %zu %s\n", value.size(), hex(value.data(), value.size()).c_str());
    return 0;
}

std::string numbered(const std::string &prefix, unsigned long i) {
    char buf[24];
    // Five digits is a minimum: 7 becomes 00007, while 123456 keeps all six. The buffer has room
    // for the 20 digits of the largest 64-bit number and the terminator.
    snprintf(buf, sizeof buf, "%05lu", i);
    return prefix + buf;
}

// Filling and emptying share this loop, so the same prefix, first number and count name the same
// attributes in both.
int cmd_fill(const std::vector<std::string> &a, bool remove) {
    inode_ref ref;
    int ns = ns_flags(a[2]);
    const char *what = remove ? "attr-empty" : "attr-fill";
    if (ns < 0) return fail(what, -EINVAL);
    int error = get_inode(a[1], &ref);
    unsigned long first = strtoul(a[4].c_str(), nullptr, 0), n = strtoul(a[5].c_str(), nullptr, 0);
    // The seventh word is read only when filling, because attr-empty may come with six.
    std::vector<uint8_t> value = remove ? std::vector<uint8_t>() : value_of(a[6]);
    // First 3 and count 2 handle 00003 and 00004, and a count of 0 succeeds without doing
    // anything. The loop stops at the first error, and names handled before it stay changed, since
    // each was an update of its own.
    for (unsigned long i = first; !error && i < first + n; i++) {
        std::string name = numbered(a[3], i);
        // Either-way updates let a fill run again over names that exist, replacing their values.
        error = remove ? remove_one(ref.ip, ns, name) : set_one(ref.ip, ns, name, value, xfs_attr_update_upsert);
        // Names the attribute that failed on a line before the error line.
        if (error) printf("%s %s\n", what, name.c_str());
    }
    if (error) return fail(what, error);
    printf("%s ok\n", what);
    return 0;
}

int cmd_form(const std::vector<std::string> &a) {
    inode_ref ref;
    int error = get_inode(a[1], &ref);
    if (error) return fail("attr-form", error);
    xfs_inode *ip = ref.ip;
    // The order of the tests matters. A zero fork offset means there is no attribute fork, so its
    // format is looked at only after that. A fork that is not inline but holds no attributes
    // prints as empty, before leaf and node are told apart.
    const char *form = !ip->i_forkoff                      ? "none"
                       : ip->i_af.if_format == xfs_dinode_fmt_local ? "short"
                       : !xfs_inode_has_attrs(ip)          ? "empty"
                       : xfs_attr_fork_is_single_leaf(ip)  ? "leaf"
                                                           : "node";
    printf("attr-form %s %llu\n", form, (unsigned long long)ip->i_af.if_nextents);
    return 0;
}

}  // namespace

int run_attr_command(const std::vector<std::string> &a) {
    const std::string &c = a[0];
    // Counts include the command word, so attr-set needs 5 for its four required arguments and
    // takes its mode as an optional sixth.
    auto need = [&](size_t n) {
        if (a.size() >= n) return true;
        printf("%s: too few arguments\n", c.c_str());
        return false;
    };
    if (c == "attr-walk") return need(2) ? cmd_walk(a) : 1;
    if (c == "attr-set") return need(5) ? cmd_set(a) : 1;
    if (c == "attr-rm") return need(4) ? cmd_rm(a) : 1;
    if (c == "attr-get") return need(4) ? cmd_get(a) : 1;
    if (c == "attr-fill") return need(7) ? cmd_fill(a, false) : 1;
    if (c == "attr-empty") return need(6) ? cmd_fill(a, true) : 1;
    if (c == "attr-form") return need(2) ? cmd_form(a) : 1;
    // Tells the caller that the word is no attribute command, so it can go on looking. A known
    // command with too few words returns 1 instead and ends the search.
    return -1;
}

}  // namespace change_driver
