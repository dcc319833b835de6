// The device ranges of a target's cached buffers, ordered by start, so that
// a lookup of one shape finds the cached buffers of other shapes that share
// bytes with it. File data is read and written in buffers shaped by its
// mappings, which change between calls: a read through one shape must not
// return bytes older than what the session wrote through another, and a
// dirty buffer written back late must not overwrite newer bytes. Before a
// lookup, the other shapes nobody holds are written back when dirty and
// dropped from the cache.
#include <map>
#include <vector>

#include "xfs_buf.h"

namespace {

// Ranges up to this many 512-byte units (every metadata block) are kept
// apart from longer ones (file data), so that a search window sized by the
// longest range only walks the few long ones.
constexpr uint32_t short_range = 128;

using range_index = std::multimap<xfs_daddr_t, xfs_buf *>;

}  // namespace

struct xfs_buf_ranges {
    range_index shorter, longer;
    uint32_t longest = 0;  // the longest range ever put in `longer`
};

static range_index &index_of(xfs_buf_ranges *r, uint32_t len) { return len <= short_range ? r->shorter : r->longer; }

void xfs_buf_ranges_add(xfs_buf *bp) {
    xfs_buftarg *btp = bp->b_target;
    pthread_mutex_lock(&btp->bt_lock);
    if (!btp->bt_ranges) btp->bt_ranges = new xfs_buf_ranges;
    for (int i = 0; i < bp->b_nmaps; i++) {
        const xfs_buf_map &m = bp->b_maps[i];
        index_of(btp->bt_ranges, m.bm_len).emplace(m.bm_bn, bp);
        if (m.bm_len > short_range && m.bm_len > btp->bt_ranges->longest) btp->bt_ranges->longest = m.bm_len;
    }
    pthread_mutex_unlock(&btp->bt_lock);
}

void xfs_buf_ranges_remove(xfs_buf *bp) {
    xfs_buftarg *btp = bp->b_target;
    pthread_mutex_lock(&btp->bt_lock);
    for (int i = 0; btp->bt_ranges && i < bp->b_nmaps; i++) {
        range_index &index = index_of(btp->bt_ranges, bp->b_maps[i].bm_len);
        auto [first, last] = index.equal_range(bp->b_maps[i].bm_bn);
        for (auto it = first; it != last; ++it) {
            if (it->second == bp) {
                index.erase(it);
                break;
            }
        }
    }
    pthread_mutex_unlock(&btp->bt_lock);
}

void xfs_buf_ranges_free(xfs_buftarg *btp) {
    delete btp->bt_ranges;
    btp->bt_ranges = nullptr;
}

// Buffers of one index with a range that meets [start, end).
static void collect(const range_index &index, uint32_t longest, xfs_daddr_t start, xfs_daddr_t end,
                    std::vector<xfs_buf *> *out) {
    for (auto it = index.lower_bound(start - xfs_daddr_t(longest) + 1); it != index.end() && it->first < end; ++it) {
        const xfs_buf *bp = it->second;
        for (int i = 0; i < bp->b_nmaps; i++) {
            const xfs_buf_map &m = bp->b_maps[i];
            if (m.bm_bn == it->first && m.bm_bn + xfs_daddr_t(m.bm_len) > start) {
                out->push_back(it->second);
                break;
            }
        }
    }
}

void xfs_buf_ranges_settle(xfs_buftarg *btp, const xfs_buf_map *map, int nmaps, const xfs_buf_key *keep) {
    std::vector<xfs_buf *> found;
    pthread_mutex_lock(&btp->bt_lock);
    if (btp->bt_ranges) {
        for (int i = 0; i < nmaps; i++) {
            xfs_daddr_t start = map[i].bm_bn, end = start + xfs_daddr_t(map[i].bm_len);
            collect(btp->bt_ranges->shorter, short_range, start, end, &found);
            collect(btp->bt_ranges->longer, btp->bt_ranges->longest, start, end, &found);
        }
    }
    pthread_mutex_unlock(&btp->bt_lock);
    for (size_t i = 0; i < found.size(); i++) {
        xfs_buf *bp = found[i];
        bool seen = false;
        for (size_t j = 0; j < i; j++) seen = seen || found[j] == bp;
        if (seen || (keep && bp->b_start == keep->blkno && bp->b_length == keep->bblen)) continue;
        // A buffer someone holds stays: two live shapes of one range are the
        // holder's mistake, which the lookup's length check reports.
        if (bp->b_node.cn_count != 0) continue;
        xfs_buf_key key{btp, bp->b_start, bp->b_length, nullptr, 0};
        xfs_cache_node_purge(btp->bt_cache, &key, &bp->b_node);
    }
}
