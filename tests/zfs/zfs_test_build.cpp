// Whole generated pools: metaslab 0 holds the meta object set, the other
// metaslabs hold data ranges described by space maps (every entry kind) and
// by log space maps replayed against per-metaslab unflushed txgs. The
// generator applies each range as it writes it, so it knows the final
// allocation of every 512-byte block: that is the expected bitmap.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "zfs_test_pool.h"

namespace {

// Turns a scenario into a complete pool image and the bitmap a correct reader should produce from
// it. Space map entries are planned first, then the logs, which reuse ranges left by that plan;
// both steps update the expected state while they record entries. The planned entries are then
// written as objects, gathered into the meta object set and named by the uberblocks in the four
// labels. The builder carries the shared state, including one random generator, so adding or
// moving a draw changes what a given seed produces. The expected bitmap is assembled last, because
// it needs the list of blocks the writers have allocated.
struct range {
    uint64_t offset;  // allocatable-area bytes
    uint64_t length;
};

struct plan {
    bool present = false;
    std::vector<sm_entry> entries;
    // Sums entry lengths rather than bits: overlapping allocations count twice and damaged frees
    // can push it below zero, hence the signed type.
    int64_t net_alloc = 0;
    uint32_t block_bytes = 4096;
    // These ranges may overlap, so freeing one can clear part of another. The bitmap stays right
    // because it replays the same entries in the same order.
    std::vector<range> allocated;  // ranges allocated by random entries
    range cleared{0, 0};           // allocated then freed again
};

struct builder {
    const pool_scenario &s;
    uint64_t ms, count, asize, device, unit;
    test_pool pool;
    // One byte per 512-byte block, index 0 being the start of the allocatable area rather than of
    // the device.
    std::vector<uint8_t> truth;       // replay with unflushed txgs
    std::vector<uint8_t> alloc_only;  // replay of log allocations only
    std::vector<plan> plans;
    std::vector<uint64_t> unflushed;
    std::vector<std::pair<uint64_t, std::vector<sm_entry>>> logs;
    int compression_turn = 0;

    explicit builder(const pool_scenario &scenario) : s(scenario) {}

    // Both ends are included: rand_in(0, 3) takes the draw modulo 4. lo must not exceed hi, or the
    // unsigned difference wraps.
    uint64_t rand_in(uint64_t lo, uint64_t hi) { return lo + pool.rng() % (hi - lo + 1); }

    // Ranges past the end of the device are cut there, as the module does.
    static void apply(std::vector<uint8_t> &t, uint64_t offset, uint64_t length, bool allocated) {
        // Offset 1024 with length 1024 sets blocks 2 and 3. The length must be at least 1: zero
        // length at offset 0 would wrap the last index and fill the whole vector.
        for (uint64_t b = offset / 512; b <= (offset + length - 1) / 512 && b < t.size(); b++) t[b] = allocated;
    }

    block_opts mos_block() {
        static const int cycle[] = {test_off, test_gzip6, test_lz4, test_gzip1, test_gzip9};
        block_opts o;
        o.copies = s.copies;
        // With rotation each call takes a turn, so the sixth block is stored like the first.
        // Callers that override the result still use up a turn.
        o.compression = s.rotate_compression ? cycle[compression_turn++ % 5] : s.mos_compression;
        return o;
    }

    object_opts mos_object(uint8_t type, uint32_t block_bytes) {
        object_opts o;
        o.type = type;
        o.block_bytes = block_bytes;
        // The callback runs for each block actually written, data or indirect, so blocks of one
        // object can differ in compression. It captures this builder, which must outlive the
        // options.
        o.block = [this](int, uint64_t) { return mos_block(); };
        return o;
    }
};

}  // namespace

static void emit(builder &b, plan &p, uint64_t base, bool allocated, uint64_t offset, uint64_t length, bool two) {
    // Space map offsets count units from the start of the metaslab. With 4096-byte units, a range
    // 40960 bytes past base and 8192 long becomes offset 10, run 2. Both values must be whole
    // units, as the divisions drop any remainder.
    p.entries.push_back({two ? sm_entry::two_word : sm_entry::one_word, allocated, (offset - base) / b.unit,
                         length / b.unit, 0, 0});
    builder::apply(b.truth, offset, length, allocated);
    p.net_alloc += allocated ? int64_t(length) : -int64_t(length);
}

static sm_entry debug_entry(uint64_t txg) { return {sm_entry::debug, false, 0, 0, 0, txg}; }

static void plan_metaslabs(builder &b) {
    b.plans.resize(b.count);
    // With damaged frees the second entry leaves metaslab 0 free in truth. The blocks of the meta
    // object set are still expected, since build_pool marks them from the pool's own list.
    if (b.s.mos_in_space_map) {
        plan &p = b.plans[0];
        p.present = true;
        p.entries.push_back(debug_entry(4));
        emit(b, p, 0, true, 0, b.ms, true);
        if (b.s.damaged_frees) emit(b, p, 0, false, 0, b.ms, true);
    }
    uint64_t units = b.ms / b.unit;
    // The last metaslab is empty and has no space map.
    for (uint64_t i = 1; i + 1 < b.count; i++) {
        plan &p = b.plans[i];
        uint64_t base = i * b.ms;
        p.present = true;
        // Small data blocks in odd metaslabs spread their entries over more blocks than the
        // 4096-byte ones in even metaslabs.
        p.block_bytes = i % 2 ? 512 : 4096;
        p.entries.push_back(debug_entry(10 + i));
        if (i == 1) {
            // 1 + 31 two-word entries fill 63 words: the next one straddles
            // the first and second 512-byte data blocks.
            for (uint64_t k = 0; k < 34; k++) emit(b, p, base, true, base + (units - 70 + k) * b.unit, b.unit, true);
        }
        // Each kind of range has its own zone, so entries of one kind do not disturb another. With
        // 1024 units the random ranges end by unit 304, the cleared range lies within 512 to 580,
        // the repeated one within 640 to 706, and log allocations start at 768 or later.
        for (int k = 0; k < 6; k++) {
            uint64_t offset = base + b.unit * b.rand_in(0, units / 4);
            uint64_t length = b.unit * b.rand_in(1, std::min<uint64_t>(48, units / 16));
            emit(b, p, base, true, offset, length, k % 2);
            p.allocated.push_back({offset, length});
        }
        p.entries.push_back(debug_entry(20 + i));
        for (int k = 0; k < 2; k++) {
            // A range of three or more units loses just its middle: 10 units at 20 free 21 to 28
            // and leave 20 and 29 in use, unless another range overlaps them. Shorter ranges are
            // freed whole.
            range r = p.allocated[size_t(k)];
            if (r.length >= 3 * b.unit)
                emit(b, p, base, false, r.offset + b.unit, r.length - 2 * b.unit, k);
            else
                emit(b, p, base, false, r.offset, r.length, k);
        }
        // The logs draw their frees from this list, so the two ranges already freed must leave it.
        p.allocated.erase(p.allocated.begin(), p.allocated.begin() + 2);
        p.cleared = {base + b.unit * (units / 2 + b.rand_in(0, units / 16)), 4 * b.unit};
        emit(b, p, base, true, p.cleared.offset, p.cleared.length, false);
        emit(b, p, base, false, p.cleared.offset, p.cleared.length, true);
        // Allocate, free, allocate: the last entry decides, so a reader that applies all frees
        // after all allocations gets this range wrong.
        range again{base + b.unit * (units / 2 + units / 8 + b.rand_in(0, units / 16)), 2 * b.unit};
        emit(b, p, base, true, again.offset, again.length, true);
        emit(b, p, base, false, again.offset, again.length, false);
        emit(b, p, base, true, again.offset, again.length, false);
        // i + 2 == count picks the last metaslab that has a space map. The range starts in its
        // final unit and runs on over the empty metaslab and beyond, to be cut at the end of the
        // device.
        if (b.s.runaway_range && i + 2 == b.count) emit(b, p, base, true, base + b.ms - b.unit, 2 * b.ms, true);
        // Follows the runaway allocation, so when both are set this free of the same range undoes
        // it.
        if (b.s.damaged_frees && i + 2 == b.count) emit(b, p, base, false, base + b.ms - b.unit, 2 * b.ms, true);
    }
}

static void log_range(builder &b, std::vector<sm_entry> &entries, uint64_t txg, bool allocated, range r, bool two,
                      uint64_t vdev = 0) {
    // Log offsets count 512-byte units from the start of the allocatable area, whatever the
    // ashift, unlike the metaslab-relative units in emit.
    entries.push_back({two ? sm_entry::two_word : sm_entry::one_word, allocated, r.offset / 512, r.length / 512,
                       vdev, 0});
    uint64_t metaslab = r.offset / b.ms;
    // The entry is already in the log at this point; it just has no effect on the bitmaps. The
    // check also keeps the index into unflushed in range.
    if (vdev != 0 || metaslab >= b.count) return;
    // The start alone picks the metaslab, so a range must not cross into the next one. The
    // comparison is strict: with an unflushed txg of 100, log 100 is skipped and log 101 applied.
    if (txg > b.unflushed[metaslab]) builder::apply(b.truth, r.offset, r.length, allocated);
    // Takes allocations from every log, whatever the txg, and drops frees. build_pool expects this
    // state when the pool has logs but no unflushed txgs.
    if (allocated) builder::apply(b.alloc_only, r.offset, r.length, true);
}

static void plan_logs(builder &b) {
    static const uint64_t cycle[] = {100, 101, 99, 103, 600};
    b.unflushed.resize(b.count);
    // Metaslabs 1 to 5 get 100, 101, 99, 103 and 600, and the sixth starts over. Against logs 100,
    // 101, 103 and 500, metaslab 3 replays all four, metaslab 4 just the last, and metaslab 5
    // none. Metaslab 0 replays none either.
    for (uint64_t i = 0; i < b.count; i++) b.unflushed[i] = i == 0 ? 600 : cycle[(i - 1) % 5];
    // Both replays start from the state the space maps leave, so this copy must come after the
    // last change made on their behalf.
    b.alloc_only = b.truth;
    if (!b.s.logs) return;
    const uint64_t txgs[] = {100, 101, 103, 500};
    uint64_t units = b.ms / b.unit;
    for (uint64_t txg : txgs) {
        // log_range changes truth at once; this copy lets an unreadable log be undone as a whole.
        std::vector<uint8_t> before = b.truth;
        std::vector<sm_entry> entries{debug_entry(txg)};
        for (int k = 0; k < 6; k++) {
            // Leaves out metaslab 0 and the empty last one, so the pool needs at least three
            // metaslabs.
            uint64_t m = b.rand_in(1, b.count - 2);
            plan &p = b.plans[m];
            if (k % 2 == 0 || p.allocated.empty()) {
                // The latest start, units - 17, plus the longest run of 16 ends one unit short of
                // the metaslab.
                range r{m * b.ms + b.unit * b.rand_in(units * 3 / 4, units - 17), b.unit * b.rand_in(1, 16)};
                log_range(b, entries, txg, true, r, k != 4);
            } else {
                range r = p.allocated.back();
                // Removed so that a later turn frees a different range.
                p.allocated.pop_back();
                log_range(b, entries, txg, false, r, true);
            }
        }
        // Metaslab 1 is flushed up to txg 100: the log of txg 100 must not
        // free its data, the log of txg 101 allocates its cleared range again.
        if (txg == 100 && !b.plans[1].allocated.empty()) log_range(b, entries, txg, false, b.plans[1].allocated[0], true);
        // Ends up allocated in truth because 101 is above the 100 of metaslab 1, while its own
        // space map leaves the range free.
        if (txg == 101) log_range(b, entries, txg, true, b.plans[1].cleared, true);
        // Ranges of another vdev and past the last metaslab never count.
        log_range(b, entries, txg, true, {2 * b.ms + b.unit * 8, 64 * b.unit}, true, 1);
        // Starts where the last metaslab ends, in the slack. The slack must be at least 1024
        // bytes, or the run would be zero units and the encoder would throw.
        log_range(b, entries, txg, true, {b.count * b.ms, b.s.slack_bytes / 2}, true);
        if (txg == 500 && b.s.unreadable_last_log) {
            // Unreadable: its ranges never reach the bitmap, but every
            // metaslab it may change is kept whole.
            b.truth = before;
            // Metaslabs with an unflushed txg below 500 are filled; one at 600 keeps its exact
            // state, since this log could not concern it.
            for (uint64_t m = 0; m < b.count; m++)
                if (b.unflushed[m] < txg) builder::apply(b.truth, m * b.ms, b.ms, true);
        }
        b.logs.push_back({txg, entries});
    }
}

static dnode_bytes space_map_object(builder &b, uint64_t object, const std::vector<sm_entry> &entries,
                                    uint64_t allocated, uint32_t block_bytes, bool unreadable) {
    byte_vector data = encode_space_map(entries);
    object_opts o = b.mos_object(8, block_bytes);
    o.bonus_type = 7;
    // The bonus records the encoded length, because the last data block is padded with zeros and
    // does not show where the entries end.
    o.bonus = space_map_bonus(object, data.size(), allocated);
    o.holes = false;
    if (unreadable)
        o.block = [&b](int, uint64_t) {
            // Built from the normal options to keep the copy count and the rotation. The block is
            // then stored raw under a compression no reader knows.
            block_opts bad = b.mos_block();
            bad.compression = test_unknown;
            return bad;
        };
    return write_object(b.pool, data, o);
}

static byte_vector u64_array(const std::vector<uint64_t> &values, size_t block_bytes) {
    // Zero-filled up to the block size when the values are fewer; a block size of 0 gives exactly
    // the values.
    byte_vector data(std::max(block_bytes, values.size() * 8), 0);
    for (size_t i = 0; i < values.size(); i++) put_le64(&data[8 * i], values[i]);
    return data;
}

// One shared buffer: a result lasts until the next call, so it must be copied before then.
static char hex_name[32];
static const char *hex(uint64_t v) {
    // Lowercase and without leading zeros: 100 gives 64 and 500 gives 1f4.
    snprintf(hex_name, sizeof hex_name, "%llx", (unsigned long long)v);
    return hex_name;
}

built_pool build_pool(const pool_scenario &s) {
    builder b(s);
    b.ms = uint64_t(1) << s.ms_shift;
    b.count = uint64_t(s.metaslabs);
    b.asize = b.count * b.ms + s.slack_bytes;
    b.device = test_alloc_start + b.asize + s.gap_bytes + 2 * test_label_bytes;
    b.unit = uint64_t(1) << s.ashift;
    pool_init(b.pool, b.device, s.ashift, s.seed);
    // Must follow pool_init, which resets the limit to the whole allocatable area. A meta object
    // set that outgrows metaslab 0 makes pool_alloc throw.
    b.pool.alloc_limit = b.ms;  // the meta object set lives in metaslab 0
    // Reaches to the end of the device, past asize, so ranges that run off the last metaslab are
    // still recorded.
    b.truth.assign((b.device - test_alloc_start) / 512, 0);
    plan_metaslabs(b);
    // A metaslab whose space map cannot be read is kept whole; logs replayed
    // after it may still free ranges in it.
    if (s.unreadable_metaslab >= 0) builder::apply(b.truth, uint64_t(s.unreadable_metaslab) * b.ms, b.ms, true);
    // Copies truth for the second replay, so the metaslab filled above must already be in it.
    plan_logs(b);

    // The space map of metaslab i is object 8 + i, so i must stay below 12 to keep clear of
    // deep_obj. The four logs take 64 to 67, below the decoy.
    const uint64_t object_dir = 1, config_obj = 2, array_obj = 3, top_zap = 4, unflushed_obj = 5, log_zap = 6,
                   first_sm = 8, deep_obj = 20, first_log = 64, decoy = 70;
    std::vector<std::pair<uint64_t, dnode_bytes>> objects;
    uint64_t guid = b.pool.rng(), top_guid = b.pool.rng();
    char name[32];
    snprintf(name, sizeof name, "gen%llu", (unsigned long long)s.seed);

    // Space maps of the metaslabs and the metaslab array.
    std::vector<uint64_t> sm_objects(b.count, 0);
    uint64_t estimate = 8388608;
    for (uint64_t i = 0; i < b.count; i++) {
        const plan &p = b.plans[i];
        if (!p.present) continue;
        // Metaslabs without a space map keep object number 0 in the array.
        sm_objects[i] = first_sm + i;
        objects.push_back({first_sm + i, space_map_object(b, first_sm + i, p.entries, uint64_t(p.net_alloc),
                                                          p.block_bytes, int(i) == s.unreadable_metaslab)});
        // The module counts a figure that is negative or beyond the metaslab as a full metaslab.
        estimate += p.net_alloc < 0 || uint64_t(p.net_alloc) > b.ms ? b.ms : uint64_t(p.net_alloc);
    }
    {
        // 2048 bytes are enough for a nested gang: two halves of 1024, the second split again. A
        // 512-byte block would give a gang with a single member.
        object_opts o = b.mos_object(11, s.gang_array ? 2048 : 512);
        if (s.gang_array)
            o.block = [&b](int, uint64_t) {
                block_opts g = b.mos_block();
                g.gang = true;
                return g;
            };
        objects.push_back({array_obj, write_object(b.pool, u64_array(sm_objects, 0), o)});
    }

    // Top vdev ZAP and the unflushed txgs.
    {
        std::vector<zap_entry> entries{{"com.delphix:vdev_leaf_zap", 77}};
        // Without this entry the txg object is still written below, but no ZAP names it.
        if (s.unflushed) entries.insert(entries.begin(), {"com.delphix:ms_unflushed_phys_txgs", unflushed_obj});
        object_opts o = b.mos_object(225, 512);
        if (s.embedded)
            o.block = [](int, uint64_t) {
                block_opts e;
                e.embedded = true;
                e.compression = test_lz4;
                return e;
            };
        objects.push_back({top_zap, write_object(b.pool, micro_zap(entries, 512), o)});
        object_opts u = b.mos_object(226, 512);
        // Follows the ZAP: embedded pointers if the scenario asks for them, normal blocks
        // otherwise.
        u.block = o.block;
        objects.push_back({unflushed_obj, write_object(b.pool, u64_array(b.unflushed, 512), u)});
    }

    // Log space maps and their ZAP, with names that must not count.
    if (s.logs) {
        std::vector<zap_entry> entries;
        for (size_t j = 0; j < b.logs.size(); j++) {
            const auto &log = b.logs[j];
            bool unreadable = s.unreadable_last_log && j + 1 == b.logs.size();
            objects.push_back({first_log + j, space_map_object(b, first_log + j, log.second, 0,
                                                               j == 0 ? 512 : 4096, unreadable)});
            entries.push_back({hex(log.first), first_log + j});
        }
        // Chosen to show up in the bitmap: it fills the last metaslab that has a space map and
        // frees all of metaslab 1, so following a decoy name changes both.
        std::vector<sm_entry> decoy_entries{
            {sm_entry::two_word, true, ((b.count - 2) * b.ms) / 512, b.ms / 512, 0, 0},
            {sm_entry::two_word, false, b.ms / 512, b.ms / 512, 0, 0}};
        objects.push_back({decoy, space_map_object(b, decoy, decoy_entries, 0, 4096, false)});
        // These come close to real names: 1F4 is log 500 in upper case, the next is 64 padded to
        // 17 digits, then 64 with a stray letter, then an empty name.
        entries.push_back({"1F4", decoy});
        entries.push_back({"00000000000000064", decoy});
        entries.push_back({"64z", decoy});
        entries.push_back({"", decoy});
        // The name is proper hex, but the value holds two integers instead of one.
        if (s.fat_log_zap) entries.push_back({"66", decoy, 8, 2});
        object_opts o = b.mos_object(227, s.fat_log_zap ? 1024 : 1024);
        if (s.unreadable_log_zap)
            o.block = [&b](int, uint64_t) {
                block_opts bad = b.mos_block();
                bad.compression = test_unknown;
                return bad;
            };
        byte_vector zap = s.fat_log_zap ? fat_zap(entries, 1024, 0, 2) : micro_zap(entries, 1024);
        objects.push_back({log_zap, write_object(b.pool, zap, o)});
    }

    // Configuration object and object directory.
    nv_list leaf, root, config, label;
    nv_string(leaf, "type", "file");
    nv_u64(leaf, "id", 0);
    nv_u64(leaf, "guid", top_guid);
    nv_string(leaf, "path", "/dev/generated");
    nv_u64(leaf, "metaslab_array", array_obj);
    nv_u64(leaf, "metaslab_shift", s.ms_shift);
    nv_u64(leaf, "ashift", s.ashift);
    // A nonzero label_asize changes just what the configuration claims; the layout and the
    // expected bitmap keep the real asize.
    nv_u64(leaf, "asize", s.label_asize ? s.label_asize : b.asize);
    nv_u64(leaf, "is_log", 0);
    nv_u64(leaf, "create_txg", 4);
    // Copied before the top ZAP is added, so that number appears in the configuration object and
    // not in the labels.
    nv_list config_leaf = leaf;
    nv_u64(config_leaf, "com.delphix:vdev_zap_top", top_zap);
    nv_string(root, "type", "root");
    nv_u64(root, "id", 0);
    nv_u64(root, "guid", guid);
    nv_nvlist_array(root, "children", {config_leaf});
    for (nv_list *l : {&config, &label}) {
        nv_u64(*l, "version", 5000);
        nv_string(*l, "name", name);
        nv_u64(*l, "state", 0);
        nv_u64(*l, "txg", 700);
        nv_u64(*l, "pool_guid", guid);
        nv_u64(*l, "vdev_children", 1);
        nv_nvlist(*l, "features_for_read", nv_list{});
    }
    nv_nvlist(config, "vdev_tree", root);
    nv_u64(label, "top_guid", top_guid);
    nv_u64(label, "guid", top_guid);
    nv_nvlist(label, "vdev_tree", leaf);
    {
        byte_vector packed = nv_pack(config);
        object_opts o = b.mos_object(4, 16384);
        o.bonus_type = 5;
        o.bonus.assign(8, 0);
        // The object is padded to whole blocks, so the packed length is kept in the bonus.
        put_le64(o.bonus.data(), packed.size());
        objects.push_back({config_obj, write_object(b.pool, packed, o)});
    }
    {
        std::vector<zap_entry> entries{{"root_dataset", 99}, {"config", config_obj}, {"sync_bplist", 98}};
        if (s.logs) entries.push_back({"com.delphix:log_spacemap_zap", log_zap});
        entries.push_back({"features_for_read", 97});
        if (s.fat_directory) entries.push_back({"com.example:pair", 96, 8, 2});
        byte_vector zap = s.fat_directory ? fat_zap(entries, 4096, 0, 2) : micro_zap(entries, 1024);
        objects.push_back({object_dir, write_object(b.pool, zap, b.mos_object(1, s.fat_directory ? 4096 : 1024))});
    }
    // An object three levels deep with a hole among its data blocks.
    {
        // Ten data blocks with 1024-byte indirect blocks of 8 pointers each: 10 pointers need two
        // indirect blocks, and those need one more to fit the single dnode slot, which makes three
        // levels.
        byte_vector data(40960);
        for (auto &byte : data) byte = uint8_t(b.pool.rng());
        std::fill(data.begin() + 3 * 4096, data.begin() + 4 * 4096, 0);
        object_opts o = b.mos_object(19, 4096);
        o.nblkptr = 1;
        o.indirect_shift = 10;
        objects.push_back({deep_obj, write_object(b.pool, data, o)});
    }

    object_opts meta = b.mos_object(10, 16384);
    meta.nblkptr = s.meta_nblkptr;
    // Comes after all objects, since the array is built from their finished dnodes and the root
    // pointer leads to that array.
    blkptr_bytes root_bp = write_mos(b.pool, objects, meta, b.mos_block());

    for (int l = 0; l < 4; l++) {
        write_label_nvlist(b.pool, l, nv_pack(label));
        // Slots are at least 1 KiB and at most 8 KiB: ashift 9 gives 128 slots, ashift 12 gives
        // 32, where txg 700 lands in slot 28.
        uint32_t slot_shift = std::clamp<uint32_t>(s.ashift, 10, 13);
        uint64_t slots = 131072 >> slot_shift;
        // The image starts out filled with random bytes, so unused slots are cleared before the
        // uberblocks go in.
        memset(&b.pool.image[label_offset(b.device, l) + 131072], 0, 131072);
        for (uint64_t txg = 696; txg <= 700; txg++)
            write_uberblock(b.pool, l, slot_shift, txg % slots, txg, 1700000000 + txg, root_bp);
    }

    built_pool out;
    // Indexed from the start of the device, so states that count from the allocatable area are
    // shifted when merged below.
    out.expected.assign(b.device / 512, 0);
    auto mark = [&](uint64_t offset, uint64_t length) {
        for (uint64_t blk = offset / 512; blk <= (offset + length - 1) / 512 && blk < out.expected.size(); blk++)
            out.expected[blk] = 1;
    };
    mark(0, test_alloc_start);
    mark(b.device - 2 * test_label_bytes, 2 * test_label_bytes);
    // Blocks listed as hidden, such as gang members, are not marked here; they are expected only
    // where another rule covers them.
    for (const dva_range &d : b.pool.visible) mark(test_alloc_start + d.offset, d.asize);
    const std::vector<uint8_t> &final_state = s.logs && !s.unflushed ? b.alloc_only : b.truth;
    // Adds blocks and never clears one, so a free in a space map cannot remove a label or a
    // visible metadata block.
    for (uint64_t blk = 0; blk < final_state.size() && test_alloc_start / 512 + blk < out.expected.size(); blk++)
        if (final_state[blk]) out.expected[test_alloc_start / 512 + blk] = 1;
    // Without the list of logs no metaslab's state can be relied on, so each is expected whole.
    // The slack after the last one is not included.
    if (s.logs && s.unreadable_log_zap)
        for (uint64_t m = 0; m < b.count; m++) mark(test_alloc_start + m * b.ms, b.ms);
    out.mos_blocks = b.pool.visible;
    out.asize = b.asize;
    // Empties the pool's image, so labels and blocks must all have been written before this.
    out.image = std::move(b.pool.image);
    out.estimate_blocks = estimate / 512;
    out.metaslab_count = b.count;
    out.log_count = b.logs.size();
    out.name = name;
    out.pool_guid = guid;
    return out;
}
