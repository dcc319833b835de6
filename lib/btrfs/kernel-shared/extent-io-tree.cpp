// Range-state tree operations. Set and clear walk the states that touch the
// range, splitting at its edges with one spare state kept ready; states with
// equal bits that touch are merged unless they carry the locked or boundary
// bit. Cached states carry a reference so that they survive being merged away.
#include "extent-io-tree.h"

#include <cstdio>
#include <cstdlib>

#include "../base/messages.h"
#include "messages.h"

// Keeps flag bits on byte ranges and answers questions about them: where a bit is set, where it is
// missing, how many bytes carry it. A linked state belongs to its tree through its creation
// reference, and a caller's cached pointer holds another, so a cached state is tested for still
// being linked before it serves as a shortcut into the tree. The loops that set, clear and swap
// bits move start past each piece they finish and search again where they cannot simply follow the
// next state. Range locks rest on the same two calls: locking sets a bit that refuses to be set
// twice, unlocking clears it. A tree is set up before use and emptied to give its states back.
static bool state_cache_ready = false;
// How many times a failed allocation of the spare state is retried.
static constexpr int spare_retries = 8;

// Raises the flag that extent_io_tree_setup tests; there is no pool to build, since states come
// straight from malloc.
int extent_state_cache_init() {
    state_cache_ready = true;
    return 0;
}

// Lowers the flag without touching states that are still linked; the next extent_io_tree_setup
// raises it again.
void extent_state_cache_exit() { state_cache_ready = false; }

// Hands out a state with no bits, one reference and a cleared node. The node must be cleared
// because state_in_tree tells linked from unlinked by it, and raw memory could pass for a linked
// node.
static extent_state *alloc_extent_state() {
    extent_state *s = static_cast<extent_state *>(malloc(sizeof *s));
    if (!s) return nullptr;
    s->start = s->end = 0;
    s->state = 0;
    s->refs = 1;
    rbtree_clear_node(&s->rb_node);
    return s;
}

static inline bool state_in_tree(const extent_state *s) { return !rbtree_node_unlinked(&s->rb_node); }

// Gives up one reference and accepts null. The memory goes with the last reference, so a caller
// must not touch the state afterwards unless it knows that another one, such as the tree's,
// remains.
void free_extent_state(extent_state *state) {
    if (!state) return;
    if (--state->refs == 0) {
        // A state has to be erased from its tree before the tree's reference is dropped; one that
        // is still linked at zero points to a reference given back too often.
        if (state_in_tree(state)) lib_warn_on_fail("extent_state_in_tree(state)", src_extent_io_tree, __func__, 194);
        free(state);
    }
}

// Null passes through, so stepping off either end of the tree gives a null state and ends a walk.
static inline extent_state *state_of(rbtree_node *n) { return n ? rbtree_entry(n, extent_state, rb_node) : nullptr; }
static inline extent_state *next_state(extent_state *s) { return state_of(rbtree_next(&s->rb_node)); }
static inline extent_state *prev_state(extent_state *s) { return state_of(rbtree_prev(&s->rb_node)); }

// Starts with an empty root and does not look at what the tree held, so a tree that has states
// must go through extent_io_tree_empty first or they are lost.
void extent_io_tree_setup(btrfs_fs_handle *fs, extent_io_tree *tree, uint8_t owner) {
    if (!state_cache_ready) extent_state_cache_init();
    tree->fs_info = fs;
    tree->state.node = nullptr;
    tree->lock_count = 0;
    tree->owner = owner;
}

// Takes the first state again and again, so no iterator has to survive the removals. A state that
// a caller still caches outlives this on that caller's reference and then counts as unlinked.
void extent_io_tree_empty(extent_io_tree *tree) {
    tree->lock_count++;
    rbtree_node *n;
    while ((n = rbtree_first(&tree->state))) {
        extent_state *s = state_of(n);
        rbtree_erase(n, &tree->state);
        // Comes before the reference is dropped, because free_extent_state warns when a state it
        // frees still looks linked.
        rbtree_clear_node(n);
        free_extent_state(s);
    }
    tree->lock_count--;
}

// Called when linking a state fails although the search just before showed room for it. The tree
// then no longer matches what the caller worked out, so this does not return.
[[noreturn]] static void extent_io_tree_panic(extent_io_tree *tree, int err) {
    btrfs_panic_report(tree->fs_info, "extent_io_tree_panic", 349, err,
                       "locking error: extent tree was modified by another thread while locked");
    lib_bug_on_fail("1", src_extent_io_tree, "extent_io_tree_panic", 349, 1);
}

// The state that contains offset or, if none does, the first that begins
// after it; prev/next (optional) get the neighbours when none contains it.
static extent_state *tree_search_prev_next(extent_io_tree *tree, uint64_t offset, extent_state **prev,
                                           extent_state **next) {
    rbtree_node *n = tree->state.node;
    extent_state *last = nullptr;
    while (n) {
        extent_state *s = state_of(n);
        // The last node visited borders the spot where offset would go, so it is either the
        // nearest state before offset or the nearest one after it.
        last = s;
        if (offset < s->start)
            n = n->left;
        else if (offset > s->end)
            n = n->right;
        else
            return s;
    }
    extent_state *p = nullptr, *nx = nullptr;
    if (last) {
        // With states [0, 9] and [20, 29] and offset 15, a descent ending at [20, 29] makes that
        // the next state and its left neighbour the previous one; ending at [0, 9] works the other
        // way round. A hit returns earlier and leaves prev and next unwritten, so callers set them
        // beforehand.
        if (offset < last->start) {
            nx = last;
            p = prev_state(last);
        } else {
            p = last;
            nx = next_state(last);
        }
    }
    if (prev) *prev = p;
    if (next) *next = nx;
    return nullptr;
}

// First state whose end is at or after offset.
static extent_state *tree_search(extent_io_tree *tree, uint64_t offset) {
    extent_state *next = nullptr;
    extent_state *s = tree_search_prev_next(tree, offset, nullptr, &next);
    return s ? s : next;
}

// Descends by comparing whole ranges, which works because linked states do not overlap. Ends are
// inclusive: beside [0, 4095] a state [4096, 8191] is accepted, while [4095, 8191] is refused with
// -17. After a refusal nothing is linked and the caller still holds the state.
static int link_state(extent_io_tree *tree, extent_state *state) {
    rbtree_node **link = &tree->state.node, *parent = nullptr;
    while (*link) {
        parent = *link;
        extent_state *e = state_of(parent);
        if (state->end < e->start) {
            link = &parent->left;
        } else if (state->start > e->end) {
            link = &parent->right;
        } else {
            fprintf(stderr, "found node %llu %llu on insert of %llu %llu\n", (unsigned long long)e->start,
                    (unsigned long long)e->end, (unsigned long long)state->start, (unsigned long long)state->end);
            return -17;
        }
    }
    rbtree_link_node(&state->rb_node, parent, link);
    rbtree_insert_rebalance(&state->rb_node, &tree->state);
    return 0;
}

// Must run before the bits change, since it compares the old bits with the request. A state that
// already has all the bits to set, or none of those to clear, is not recorded; if just some of
// them change, its full length counts. For [4096, 8191] that is 8191 - 4096 + 1 = 4096 bytes.
static void record_change(extent_state *state, uint32_t bits, extent_changeset *cs, bool set, const char *fn,
                          unsigned line) {
    if (!cs) return;
    if (set && (state->state & bits) == bits) return;
    if (!set && (state->state & bits) == 0) return;
    cs->bytes_changed += state->end - state->start + 1;
    int ret = ulist_add_value(&cs->range_changed, state->start, state->end);
    if (ret < 0) lib_bug_on_fail("ret < 0", src_extent_io_tree, fn, line, ret);
}

static void set_state_bits(extent_state *state, uint32_t bits, extent_changeset *cs) {
    // Control bits steer a request and are stripped here, so they do not end up in a state, where
    // they would keep equal neighbours from merging.
    uint32_t to_set = bits & ~extent_ctl_bits;
    record_change(state, to_set, cs, true, "set_state_bits", 402);
    state->state |= to_set;
}

// The order counts: erase while the links are intact, clear the node so that holders of a cached
// pointer see the state as unlinked, and then give up the tree's reference.
static void unlink_and_drop(extent_io_tree *tree, extent_state *s) {
    rbtree_erase(&s->rb_node, &tree->state);
    rbtree_clear_node(&s->rb_node);
    free_extent_state(s);
}

// The state passed in survives and grows while equal neighbours are dropped, so a caller may keep
// its own pointer but not one to a neighbour. Merging [0, 9] into [10, 19] moves start to 0; the
// tree order holds because nothing lies between the two.
static void merge_state(extent_io_tree *tree, extent_state *state) {
    if (state->state & (extent_locked | extent_boundary)) return;
    extent_state *other = prev_state(state);
    // For a state at 0 the subtraction wraps, as end + 1 does below at the top address, but such a
    // state has no neighbour on that side and the comparison is not reached.
    if (other && other->end == state->start - 1 && other->state == state->state) {
        state->start = other->start;
        unlink_and_drop(tree, other);
    }
    other = next_state(state);
    if (other && other->start == state->end + 1 && other->state == state->state) {
        state->end = other->end;
        unlink_and_drop(tree, other);
    }
}

// The state must have its range filled in. On success the tree takes over its creation reference,
// and the merge may widen it and drop a neighbour that the caller looked up earlier.
static int insert_state(extent_io_tree *tree, extent_state *state, uint32_t bits, extent_changeset *cs) {
    set_state_bits(state, bits, cs);
    int ret = link_state(tree, state);
    if (ret) return ret;
    merge_state(tree, state);
    return 0;
}

// The spare takes [orig start, split - 1] and orig's bits; orig keeps the rest.
static int split_state(extent_io_tree *tree, extent_state *orig, extent_state *spare, uint64_t split) {
    spare->start = orig->start;
    spare->end = split - 1;
    spare->state = orig->state;
    // Moved before linking, because link_state would otherwise find the spare overlapping orig.
    // Splitting [0, 99] at 40 gives the spare [0, 39] and leaves orig as [40, 99]; split must lie
    // after orig's start and not past its end.
    orig->start = split;
    int ret = link_state(tree, spare);
    if (ret) {
        // A failure restores orig's range and gives the spare back, so the caller must not use the
        // spare again.
        orig->start = spare->start;
        free_extent_state(spare);
    }
    return ret;
}

// Fills an empty slot and leaves a used one alone, so the first matching state of a range is the
// one remembered and a held reference is not overwritten. With flags 0 any state qualifies.
static void cache_state_if_flags(extent_state *state, extent_state **cached, uint32_t flags) {
    if (cached && !*cached && (!flags || (state->state & flags))) {
        *cached = state;
        state->refs++;
    }
}

// Caches locked or boundary states alone. Merging neither widens nor drops these, so the pointer
// keeps describing the same range for as long as the bit stays.
static void cache_state(extent_state *state, extent_state **cached) {
    cache_state_if_flags(state, cached, extent_locked | extent_boundary);
}

// Handles the piece at start in one of four ways: a state that begins there and fits, one that
// begins earlier, a gap, or one that begins there and runs past end. On a conflict the pieces
// before *failed_start keep their new bits; undoing them is left to the caller, as
// try_lock_extent_range does.
int __mark_extent_bits(extent_io_tree *tree, uint64_t start, uint64_t end, uint32_t bits, uint64_t *failed_start,
                       extent_state **failed_state, extent_state **cached, extent_changeset *changeset) {
    // The locked bit alone makes a request exclusive; setting any other bit where it is already
    // set succeeds.
    uint32_t exclusive = bits & extent_locked;
    extent_state *prealloc = nullptr, *state;
    uint64_t last_start, last_end;
    int err = 0, retries = 0;
    tree->lock_count++;
again:
    // The walk goes on without a spare until a split or an insert needs one; those branches come
    // back here for another try. Eight failed attempts are tolerated in one call, and the ninth
    // ends it with -12.
    if (!prealloc) prealloc = alloc_extent_state();
    if (!prealloc && ++retries > spare_retries) {
        err = -12;
        goto out;
    }
    if (cached && *cached) {
        state = *cached;
        // The shortcut is taken when the cached state is still linked and covers start and at
        // least the byte after it; otherwise the tree is searched.
        if (state->start <= start && state->end > start && state_in_tree(state)) goto hit_next;
    }
    state = tree_search(tree, start);
    // No state reaches start or lies beyond it, so one new state covers all that is left of the
    // range.
    if (!state) {
        if (!prealloc) goto again;
        prealloc->start = start;
        prealloc->end = end;
        if (insert_state(tree, prealloc, bits, changeset)) extent_io_tree_panic(tree, -17);
        cache_state(prealloc, cached);
        prealloc = nullptr;
        goto out;
    }
hit_next:
    last_start = state->start;
    last_end = state->end;
    if (state->start == start && state->end <= end) {
        if (state->state & exclusive) {
            if (failed_start) *failed_start = state->start;
            cache_state(state, failed_state);
            err = -17;
            goto out;
        }
        set_state_bits(state, bits, changeset);
        cache_state(state, cached);
        merge_state(tree, state);
        // One past the top address would wrap start to 0 and begin the walk anew.
        if (last_end == ~uint64_t(0)) goto out;
        // Uses the end read before merging, which may have widened the state. If the merge
        // swallowed the following state, the next one does not begin at start and a fresh search
        // takes over.
        start = last_end + 1;
        state = next_state(state);
        if (start < end && state && state->start == start) goto hit_next;
        goto search_again;
    }
    if (state->start < start) {
        if (state->state & exclusive) {
            if (failed_start) *failed_start = start;
            cache_state(state, failed_state);
            err = -17;
            goto out;
        }
        // The state already has the wanted bits, so it is skipped without a split.
        if ((state->state & bits) == (bits & ~extent_ctl_bits)) {
            start = state->end + 1;
            cache_state(state, cached);
            goto search_again;
        }
        if (!prealloc) goto again;
        // The spare becomes the part before start, and state now begins exactly at start. If it
        // still runs past end, the fresh search meets it as the last case and cuts it a second
        // time.
        if (split_state(tree, state, prealloc, start)) extent_io_tree_panic(tree, -17);
        prealloc = nullptr;
        if (state->end <= end) {
            set_state_bits(state, bits, changeset);
            cache_state(state, cached);
            merge_state(tree, state);
            if (last_end == ~uint64_t(0)) goto out;
            start = last_end + 1;
            state = next_state(state);
            if (start < end && state && state->start == start) goto hit_next;
        }
        goto search_again;
    }
    if (state->start > start) {
        // The new state ends at end or just before the next state. Setting [0, 99] with a state at
        // [50, 79] inserts [0, 49] and goes on at 50. The insert may merge that next state away,
        // so the tree is searched again instead of using state.
        uint64_t this_end = end < last_start ? end : last_start - 1;
        if (!prealloc) goto again;
        prealloc->start = start;
        prealloc->end = this_end;
        if (insert_state(tree, prealloc, bits, changeset)) extent_io_tree_panic(tree, -17);
        cache_state(prealloc, cached);
        prealloc = nullptr;
        start = this_end + 1;
        goto search_again;
    }
    // The state begins at start and runs past end.
    if (state->state & exclusive) {
        if (failed_start) *failed_start = start;
        cache_state(state, failed_state);
        err = -17;
        goto out;
    }
    if (!prealloc) goto again;
    // The spare takes [start, end] and gets the bits, while state keeps what lies past end with
    // its old bits. end + 1 cannot wrap because state reaches beyond end.
    if (split_state(tree, state, prealloc, end + 1)) extent_io_tree_panic(tree, -17);
    set_state_bits(prealloc, bits, changeset);
    cache_state(prealloc, cached);
    merge_state(tree, prealloc);
    prealloc = nullptr;
    goto out;
search_again:
    if (start > end) goto out;
    goto again;
out:
    // A spare left over was not linked, so giving up its one reference frees it.
    if (prealloc) free_extent_state(prealloc);
    tree->lock_count--;
    return err;
}

// Does not report where a conflict was; with the locked bit requested, -17 can leave the front of
// the range set.
int mark_extent_bits(extent_io_tree *tree, uint64_t start, uint64_t end, uint32_t bits, extent_state **cached) {
    return __mark_extent_bits(tree, start, end, bits, nullptr, nullptr, cached, nullptr);
}

// Adds to the changeset just those states whose bits really change, so repeating the call on an
// unchanged tree records nothing more.
int mark_extent_bits_recorded(extent_io_tree *tree, uint64_t start, uint64_t end, uint32_t bits,
                              extent_changeset *changeset) {
    return __mark_extent_bits(tree, start, end, bits, nullptr, nullptr, nullptr, changeset);
}

// Clears bits of one state; returns the state that follows it.
static extent_state *clear_state_bit(extent_io_tree *tree, extent_state *state, uint32_t bits,
                                     extent_changeset *cs) {
    uint32_t to_clear = bits & ~extent_ctl_bits;
    record_change(state, to_clear, cs, false, "clear_state_bit", 538);
    state->state &= ~to_clear;
    extent_state *next;
    if (state->state == 0) {
        // Looked up before the state is unlinked, because a cleared node no longer leads to its
        // neighbours.
        next = next_state(state);
        if (state_in_tree(state))
            unlink_and_drop(tree, state);
        else
            lib_warn_on_fail("1", src_extent_io_tree, "clear_state_bit", 549);
    } else {
        // The merge may drop the following state, so the next one is looked up after it.
        merge_state(tree, state);
        next = next_state(state);
    }
    return next;
}

// Clearing [40, 59] out of [0, 99] splits twice: at 40 into [0, 39] and [40, 99], then at 60,
// after which the spare [40, 59] is cleared and [60, 99] stays. Gaps and states without the bits
// are passed over unchanged.
int __clear_extent_bit(extent_io_tree *tree, uint64_t start, uint64_t end, uint32_t bits, extent_state **cached,
                       extent_changeset *changeset) {
    extent_state *prealloc = nullptr, *state;
    uint64_t last_end;
    bool drop_cached = false;
    int retries = 0;
    // A range that stops being delalloc loses noreserve with it, even if the caller did not name
    // that bit.
    if (bits & extent_delalloc) bits |= extent_noreserve;
    // States are cached for exactly these two bits, so clearing either of them also gives back the
    // cached reference.
    if (bits & (extent_locked | extent_boundary)) drop_cached = true;
    if (bits & extent_clear_all_bits) {
        bits = ~extent_ctl_bits;
        drop_cached = true;
    }
    tree->lock_count++;
again:
    if (!prealloc) prealloc = alloc_extent_state();
    if (!prealloc && ++retries > spare_retries) goto out;
    if (cached && *cached) {
        extent_state *c = *cached;
        // Both the caller's slot and the local pointer are emptied, so another pass through this
        // code cannot drop the same reference twice.
        if (drop_cached) {
            *cached = nullptr;
            cached = nullptr;
        }
        if (state_in_tree(c) && c->start <= start && c->end > start) {
            // A linked state keeps its creation reference; only the cache's goes.
            if (drop_cached) c->refs--;
            state = c;
            goto hit_next;
        }
        // The cached state is unlinked or does not cover start. An unlinked one may be on its last
        // reference, so it has to go through the freeing function.
        if (drop_cached) free_extent_state(c);
    }
    state = tree_search(tree, start);
    if (!state) goto out;
hit_next:
    if (state->start > end) goto out;
    if (state->end < start) lib_warn_on_fail("state->end < start", src_extent_io_tree, __func__, 634);
    // Read now, because clearing may free the state or merge it into a wider one.
    last_end = state->end;
    if (!(state->state & bits)) {
        state = next_state(state);
        goto next;
    }
    if (state->start < start) {
        if (!prealloc) goto again;
        if (split_state(tree, state, prealloc, start)) extent_io_tree_panic(tree, -17);
        prealloc = nullptr;
        if (state->end <= end) {
            state = clear_state_bit(tree, state, bits, changeset);
            goto next;
        }
        goto search_again;
    }
    if (state->start <= end && state->end > end) {
        if (!prealloc) goto again;
        // The spare takes the part up to end and is the piece to clear; what lies past end keeps
        // its bits, and the walk is over.
        if (split_state(tree, state, prealloc, end + 1)) extent_io_tree_panic(tree, -17);
        clear_state_bit(tree, prealloc, bits, changeset);
        prealloc = nullptr;
        goto out;
    }
    state = clear_state_bit(tree, state, bits, changeset);
next:
    if (last_end == ~uint64_t(0)) goto out;
    start = last_end + 1;
    // Gaps need no work when clearing, so the next state is taken even if it does not begin at
    // start.
    if (start <= end && state) goto hit_next;
search_again:
    if (start > end) goto out;
    goto again;
out:
    if (prealloc) free_extent_state(prealloc);
    tree->lock_count--;
    return 0;
}

int clear_extent_bits(extent_io_tree *tree, uint64_t start, uint64_t end, uint32_t bits) {
    return __clear_extent_bit(tree, start, end, bits, nullptr, nullptr);
}

int clear_extent_bits_recorded(extent_io_tree *tree, uint64_t start, uint64_t end, uint32_t bits,
                               extent_changeset *changeset) {
    return __clear_extent_bit(tree, start, end, bits, nullptr, changeset);
}

// Sets bits and clears clear_bits in one walk, with the same four cases as __mark_extent_bits but
// no test for an exclusive bit. Gaps are filled with new states that carry bits. A failed
// allocation ends the call with -12 at once, and pieces already handled stay changed.
int swap_extent_bits(extent_io_tree *tree, uint64_t start, uint64_t end, uint32_t bits, uint32_t clear_bits,
                     extent_state **cached) {
    extent_state *prealloc = nullptr, *state;
    uint64_t last_start, last_end;
    int err = 0;
    tree->lock_count++;
again:
    if (!prealloc) prealloc = alloc_extent_state();
    if (!prealloc) {
        err = -12;
        goto out;
    }
    if (cached && *cached) {
        state = *cached;
        if (state->start <= start && state->end > start && state_in_tree(state)) goto hit_next;
    }
    state = tree_search(tree, start);
    if (!state) {
        prealloc->start = start;
        prealloc->end = end;
        if (insert_state(tree, prealloc, bits, nullptr)) extent_io_tree_panic(tree, -17);
        cache_state(prealloc, cached);
        prealloc = nullptr;
        goto out;
    }
hit_next:
    last_start = state->start;
    last_end = state->end;
    if (state->start == start && state->end <= end) {
        // Setting comes first: clearing can leave a state without bits, which is then unlinked and
        // perhaps freed, so the new bits must already be in place.
        set_state_bits(state, bits, nullptr);
        cache_state(state, cached);
        state = clear_state_bit(tree, state, clear_bits, nullptr);
        if (last_end == ~uint64_t(0)) goto out;
        start = last_end + 1;
        if (start < end && state && state->start == start) goto hit_next;
        goto search_again;
    }
    if (state->start < start) {
        // A jump to hit_next can arrive here with the spare already used up, so it is replaced on
        // the spot.
        if (!prealloc && !(prealloc = alloc_extent_state())) {
            err = -12;
            goto out;
        }
        if (split_state(tree, state, prealloc, start)) extent_io_tree_panic(tree, -17);
        prealloc = nullptr;
        if (state->end <= end) {
            set_state_bits(state, bits, nullptr);
            cache_state(state, cached);
            state = clear_state_bit(tree, state, clear_bits, nullptr);
            if (last_end == ~uint64_t(0)) goto out;
            start = last_end + 1;
            if (start < end && state && state->start == start) goto hit_next;
        }
        goto search_again;
    }
    if (state->start > start) {
        uint64_t this_end = end < last_start ? end : last_start - 1;
        if (!prealloc && !(prealloc = alloc_extent_state())) {
            err = -12;
            goto out;
        }
        prealloc->start = start;
        prealloc->end = this_end;
        if (insert_state(tree, prealloc, bits, nullptr)) extent_io_tree_panic(tree, -17);
        cache_state(prealloc, cached);
        prealloc = nullptr;
        start = this_end + 1;
        goto search_again;
    }
    if (!prealloc && !(prealloc = alloc_extent_state())) {
        err = -12;
        goto out;
    }
    if (split_state(tree, state, prealloc, end + 1)) extent_io_tree_panic(tree, -17);
    set_state_bits(prealloc, bits, nullptr);
    cache_state(prealloc, cached);
    clear_state_bit(tree, prealloc, clear_bits, nullptr);
    prealloc = nullptr;
    goto out;
search_again:
    if (start > end) goto out;
    goto again;
out:
    if (prealloc) free_extent_state(prealloc);
    tree->lock_count--;
    return err;
}

// One of the bits is enough for a match, and the state returned may begin before start.
static extent_state *first_state_with_bits(extent_io_tree *tree, uint64_t start, uint32_t bits) {
    for (extent_state *s = tree_search(tree, start); s; s = next_state(s))
        if (s->end >= start && (s->state & bits)) return s;
    return nullptr;
}

// Returns 0 when a state is found and 1 when none is, in which case the outputs are not written.
// The state is reported whole, so *found_start can lie before start. Passing the cached state back
// with start just past its end continues from there without a search.
int first_extent_with_bits(extent_io_tree *tree, uint64_t start, uint64_t *found_start, uint64_t *found_end,
                           uint32_t bits, extent_state **cached) {
    extent_state *state = nullptr;
    int ret = 1;
    tree->lock_count++;
    if (cached && *cached) {
        state = *cached;
        // For start 0 the subtraction wraps and matches a cached state that ends at the top
        // address. It has no successor, so a loop that stepped past the last byte gets 1 instead
        // of starting over.
        if (state->end == start - 1 && state_in_tree(state)) {
            while ((state = next_state(state)))
                if (state->state & bits) break;
            // The old reference is given back and the slot emptied, since cache_state_if_flags
            // fills nothing but an empty slot.
            free_extent_state(*cached);
            *cached = nullptr;
            goto got_it;
        }
        free_extent_state(*cached);
        *cached = nullptr;
    }
    state = first_state_with_bits(tree, start, bits);
got_it:
    if (state) {
        cache_state_if_flags(state, cached, 0);
        *found_start = state->start;
        *found_end = state->end;
        ret = 0;
    }
    tree->lock_count--;
    return ret;
}

// Tests the bits of the first state alone; states that touch it extend the range whatever bits
// they have. With the bit on [0, 9] and another state at [10, 19], the result is [0, 19]. A gap
// ends the range.
int first_contiguous_extent_with_bits(extent_io_tree *tree, uint64_t start, uint64_t *found_start,
                                      uint64_t *found_end, uint32_t bits) {
    extent_state *state = first_state_with_bits(tree, start, bits);
    if (!state) return 1;
    *found_start = state->start;
    *found_end = state->end;
    while ((state = next_state(state))) {
        if (state->start > *found_end + 1) break;
        *found_end = state->end;
    }
    return 0;
}

// Finds a range free of all the given bits, joining gaps with states that lack them. With the bit
// on [0, 99] alone and start 0, the first pass moves start to 100, and the second finds no state
// there and reports 100 up to the top address.
void first_extent_without_bits(extent_io_tree *tree, uint64_t start, uint64_t *found_start, uint64_t *found_end,
                               uint32_t bits) {
    extent_state *state, *prev = nullptr, *next = nullptr;
    tree->lock_count++;
    while (true) {
        // A hit leaves prev and next unwritten, but the loop repeats only after a hit, so both are
        // still null until the miss that ends it.
        state = tree_search_prev_next(tree, start, &prev, &next);
        if (!state && !next && !prev) {
            *found_start = 0;
            *found_end = ~uint64_t(0);
            goto out;
        }
        if (!state && !next) {
            *found_start = prev->end + 1;
            *found_end = ~uint64_t(0);
            goto out;
        }
        if (!state) state = next;
        if (start >= state->start && start <= state->end) {
            if (state->state & bits) {
                start = state->end + 1;
                if (start == 0) {  // the state ran to the end of the address space
                    *found_start = *found_end = ~uint64_t(0);
                    goto out;
                }
                continue;
            }
            *found_start = state->start;
            break;
        }
        *found_start = prev ? prev->end + 1 : 0;
        break;
    }
    // Extends the end over states without the bits, and over gaps between them, until a state that
    // carries one of the bits ends the range just before its own start.
    while (state) {
        if (state->end >= start && !(state->state & bits)) {
            *found_end = state->end;
        } else {
            *found_end = state->start - 1;
            break;
        }
        state = next_state(state);
    }
out:
    tree->lock_count--;
}

// Looks for a run of touching delalloc states and reports it in *start and *end, with a reference
// to its first state stored over whatever the cached slot held. If the first state met lacks the
// bit, the result is false and *end is that state's end, from where a caller can go on.
bool find_bit_run(extent_io_tree *tree, uint64_t *start, uint64_t *end, uint64_t max_bytes, extent_state **cached) {
    uint64_t cur_start = *start, total = 0;
    bool found = false;
    tree->lock_count++;
    extent_state *state = tree_search(tree, cur_start);
    if (!state) {
        *end = ~uint64_t(0);
        goto out;
    }
    while (state) {
        // Applies from the second state on, so a boundary state can begin a run but not continue
        // one.
        if (found && (state->start != cur_start || (state->state & extent_boundary))) break;
        if (!(state->state & extent_delalloc)) {
            if (!found) *end = state->end;
            break;
        }
        if (!found) {
            *start = state->start;
            if (cached) {
                *cached = state;
                state->refs++;
            }
        }
        found = true;
        *end = state->end;
        cur_start = state->end + 1;
        total += state->end - state->start + 1;
        // Whole states are taken, so the run can exceed the limit: max_bytes 4096 and a single
        // state of 8192 bytes give all 8192.
        if (total >= max_bytes) break;
        state = next_state(state);
    }
out:
    tree->lock_count--;
    return found;
}

// Counts the bytes up to search_end whose state has all the given bits, not just one. *start moves
// to the first byte counted and stays as it was when nothing matches. With contiguous set, the
// first gap or mismatch after a match ends the count.
uint64_t count_range_bits(extent_io_tree *tree, uint64_t *start, uint64_t search_end, uint64_t max_bytes,
                          uint32_t bits, int contiguous, extent_state **cached) {
    uint64_t cur_start = *start, total = 0, last = 0;
    bool found = false;
    if (search_end < cur_start) {
        lib_warn_on_fail("search_end < cur_start", src_extent_io_tree, __func__, 1577);
        return 0;
    }
    tree->lock_count++;
    for (extent_state *state = tree_search(tree, cur_start); state; state = next_state(state)) {
        if (state->start > search_end) break;
        if (contiguous && found && state->start > last + 1) break;
        if (state->end >= cur_start && (state->state & bits) == bits) {
            // Clips the state to the range asked for: from 50 to 149, the states [0, 99] and [100,
            // 199] add 50 bytes each.
            uint64_t lo = state->start > cur_start ? state->start : cur_start;
            uint64_t hi = state->end < search_end ? state->end : search_end;
            total += hi + 1 - lo;
            if (!found) {
                *start = lo;
                found = true;
            }
            if (total >= max_bytes) break;
            last = state->end;
        } else if (contiguous && found) {
            break;
        }
    }
    tree->lock_count--;
    return total;
}

// With filled set, the answer is 1 if states cover the range without a gap and each has at least
// one of the bits; without it, one such state is enough. The cached state serves as a hint and its
// reference is left alone.
int range_has_bits(extent_io_tree *tree, uint64_t start, uint64_t end, uint32_t bits, int filled,
                   extent_state *cached) {
    int bitset = 0;
    extent_state *state;
    tree->lock_count++;
    if (cached && state_in_tree(cached) && cached->start <= start && cached->end > start)
        state = cached;
    else
        state = tree_search(tree, start);
    while (state && start <= end) {
        if (filled && state->start > start) {
            bitset = 0;
            break;
        }
        if (state->start > end) break;
        if (state->state & bits) {
            bitset = 1;
            if (!filled) break;
        } else if (filled) {
            bitset = 0;
            break;
        }
        if (state->end == ~uint64_t(0)) break;
        start = state->end + 1;
        // Leaves with state still set, because the test after the loop takes a null state to mean
        // that the states ran out before the end of the range.
        if (start > end) break;
        state = next_state(state);
    }
    if (filled && !state) bitset = 0;
    tree->lock_count--;
    return bitset;
}

int try_lock_extent_range(extent_io_tree *tree, uint64_t start, uint64_t end, extent_state **cached) {
    uint64_t failed_start = start;
    int err = __mark_extent_bits(tree, start, end, extent_locked, &failed_start, nullptr, cached, nullptr);
    if (err == -17) {
        // Locking [0, 99] against a lock at [50, 79] has already locked [0, 49] and reports 50, so
        // [0, 49] is unlocked again and its cached reference given back. A conflict at start
        // itself leaves nothing to undo.
        if (failed_start > start) __clear_extent_bit(tree, start, failed_start - 1, extent_locked, cached, nullptr);
        return 0;
    }
    return 1;
}

// A state does not record who locked it, so a range that the same caller has already locked is a
// conflict too.
int lock_extent_range(extent_io_tree *tree, uint64_t start, uint64_t end, extent_state **cached) {
    // Nothing else could release a conflicting lock in this single-threaded
    // library, so a conflict fails instead of waiting forever.
    return try_lock_extent_range(tree, start, end, cached) ? 0 : -17;
}

// Gives back the cached reference taken when locking and empties the caller's slot, which can then
// serve the next lock.
int unlock_extent_range(extent_io_tree *tree, uint64_t start, uint64_t end, extent_state **cached) {
    return __clear_extent_bit(tree, start, end, extent_locked, cached, nullptr);
}
