// Library start-up and teardown: opens the devices of an init record,
// registers the thread with liburcu and creates the object caches of every
// layer.
#include "xfs_init.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <urcu/urcu-memb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alloc/xfs_alloc.h"
#include "alloc/xfs_alloc_btree.h"
#include "alloc/xfs_extfree.h"
#include "alloc/xfs_rmap.h"
#include "alloc/xfs_rmap_btree.h"
#include "attr/xfs_attr.h"
#include "attr/xfs_parent.h"
#include "base/radix_tree.h"
#include "base/xfs_platform.h"
#include "base/xfs_util.h"
#include "bmap/xfs_bmap.h"
#include "bmap/xfs_bmap_btree.h"
#include "btree/xfs_btree.h"
#include "buffers/xfs_buf.h"
#include "dir/xfs_da_btree.h"
#include "dir/xfs_dir.h"
#include "files/xfs_exchmaps.h"
#include "format/xfs_mount.h"
#include "ialloc/xfs_ialloc_btree.h"
#include "inode/xfs_inode.h"
#include "refcount/xfs_refcount.h"
#include "refcount/xfs_refcount_btree.h"
#include "rt/xfs_rtbitmap.h"
#include "trans/xfs_defer.h"
#include "trans/xfs_trans.h"
#include "trans/xfs_xmbuf.h"

// Made and given back here; nothing takes items from it.
static xfs_item_cache *xfs_extfree_item_cache;

// Works for a partly opened record too: a device whose dev is zero was not opened and is passed
// over. Start-up relies on this when a later device fails to open, and teardown calls it as well.
static void close_open_devices(xfslib_init_record *a) {
    xfslib_device *devs[] = {&a->data, &a->log, &a->rt};
    for (xfslib_device *d : devs)
        if (d->dev) xfslib_device_close(d);
}

// Cursor caches of every btree type, and the caches of every kind of
// deferred work with the engine's own.
static void destroy_cursor_caches() {
    xfs_allocbt_cur_destroy_cache();
    xfs_inobt_cur_cache_destroy();
    xfs_bmbt_cur_destroy_cache();
    xfs_rmapbt_cur_destroy_cache();
    xfs_refcbt_cur_destroy_cache();
}

static int create_cursor_caches() {
    // A failure of this first call returns at once, since no cursor cache exists yet. A later
    // failure goes through the full destroy below.
    int error = xfs_allocbt_cur_init_cache();
    if (error) return error;
    if ((error = xfs_inobt_cur_cache_init()) || (error = xfs_bmbt_cur_init_cache()) ||
        (error = xfs_rmapbt_cur_init_cache()) || (error = xfs_refcbt_cur_init_cache())) {
        // All five destroy functions run whichever step failed, so each has to cope with a cache
        // that was not made yet.
        destroy_cursor_caches();
        return error;
    }
    return 0;
}

// Undoes create_work_caches in reverse order, with the deferred-work engine's own cache last. It
// also serves as the cleanup of a creation that stopped half way.
static void destroy_work_caches() {
    xfs_exchmaps_destroy_cache();
    xfs_attr_intent_destroy_cache();
    xfs_extfree_intent_destroy_cache();
    xfs_bmap_work_cache_destroy();
    xfs_refcount_intent_destroy_cache();
    xfs_rmap_intent_destroy_cache();
    xfs_defer_destroy_cache();
}

static int create_work_caches() {
    // Each step runs only while error is still zero, so the first failure skips the rest. The
    // caller then gets -ENOMEM, whatever the failing step returned.
    int error = xfs_defer_init_cache();
    if (!error) error = xfs_rmap_intent_init_cache();
    if (!error) error = xfs_refcount_intent_init_cache();
    if (!error) error = xfs_bmap_work_cache_init();
    if (!error) error = xfs_extfree_intent_init_cache();
    if (!error) error = xfs_attr_intent_init_cache();
    if (!error) error = xfs_exchmaps_create_cache();
    if (error) {
        destroy_work_caches();
        return -ENOMEM;
    }
    return 0;
}

// Returns false only when a device cannot be opened; a failure to create the work or cursor caches
// aborts the program instead. After a true result, xfslib_destroy with the same record undoes the
// start-up.
bool xfslib_init(xfslib_init_record *a) {
    // Computed only while still zero, so a value set beforehand stays. A page size of 4096 gives
    // 12.
    if (xfslib_page_log == 0) xfslib_page_log = xfs_log2_roundup(uint32_t(sysconf(_SC_PAGESIZE)));
    xmbuf_libinit();
    urcu_memb_init();
    // liburcu needs a thread registered before it enters a read-side section. This covers the
    // calling thread alone; any other thread that reads under RCU has to register itself.
    urcu_memb_register_thread();
    radix_tree_init();

    xfslib_device *devs[] = {&a->data, &a->log, &a->rt};
    for (xfslib_device *d : devs) {
        if (!xfslib_device_open(a, d)) {
            // Devices opened in earlier rounds are closed and the thread registration is undone,
            // so a failed start leaves neither behind.
            close_open_devices(a);
            urcu_memb_unregister_thread();
            return false;
        }
    }
    if (xfslib_bhash_size == 0) xfslib_bhash_size = 1024;
    xfs_buf_locking = int(a->flags & xfslib_usebuflock);
    // These function pointers let the transaction and extent-freeing code call into the allocator
    // and realtime layers. They have to be set before the first transaction runs.
    xfs_trans_one_ag_holds = xfs_alloc_one_ag_holds;
    xfs_trans_check_ags = xfs_alloc_check_agfls;
    xfs_rtextent_free_item = xfs_rtfree_extent_item;
    xfs_dir_init_dot_hashes();

    xfs_buf_cache = xfs_item_cache_create("xfs_buffer", sizeof(xfs_buf), 0, 0, nullptr);
    xfs_inode_cache = xfs_item_cache_create("xfs_inode", sizeof(xfs_inode), 0, 0, nullptr);
    xfs_ifork_cache = xfs_item_cache_create("xfs_ifork", sizeof(xfs_ifork), 0, 0, nullptr);
    xfs_ili_cache = xfs_item_cache_create("xfs_inode_log_item", sizeof(xfs_inode_log_item), 0,
                                          0, nullptr);
    xfs_buf_item_cache = xfs_item_cache_create("xfs_buf_log_item", sizeof(xfs_buf_log_item), 0,
                                               0, nullptr);
    if (create_work_caches()) {
        fprintf(stderr, "Could not allocate defer init item caches.\n");
        abort();
    }
    xfs_da_state_cache = xfs_item_cache_create("xfs_da_state", xfs_da_state_size, 0, 0, nullptr);
    if (create_cursor_caches()) {
        fprintf(stderr, "Could not allocate btree cursor caches.\n");
        abort();
    }
    xfs_extfree_item_cache = xfs_item_cache_create("xfs_extfree_item", sizeof(xfs_extfree_item),
                                                   0, 0, nullptr);
    xfs_trans_cache = xfs_item_cache_create("xfs_trans", sizeof(xfs_trans), 0, 0, nullptr);
    xfs_parent_args_cache = xfs_item_cache_create("xfs_parent_args", xfs_parent_args_size, 0,
                                                  0, nullptr);
    return true;
}

// Takes the address of the pointer so that it can be cleared, which makes a second call on the
// same cache do nothing. A cache that was never made counts as no leak.
static int destroy_cache(xfs_item_cache **cache) {
    int leaked = *cache ? xfs_item_cache_destroy(*cache) : 0;
    *cache = nullptr;
    return leaked;
}

void xfslib_destroy(xfslib_init_record *a) {
    // Unmounting flushes through these devices, so every mount has to be unmounted before this
    // call.
    close_open_devices(a);
    // Runs ahead of the destruction of xfs_buf_cache, so that buffers kept on the free list are
    // not counted as still out.
    xfslib_buf_freelist_free();
    // The results are ORed together, so this is a yes-or-no value and not a number of items. The
    // work and cursor caches below do not feed into it.
    int leaked = 0;
    leaked |= destroy_cache(&xfs_buf_cache);
    leaked |= destroy_cache(&xfs_ili_cache);
    leaked |= destroy_cache(&xfs_inode_cache);
    leaked |= destroy_cache(&xfs_ifork_cache);
    leaked |= destroy_cache(&xfs_buf_item_cache);
    leaked |= destroy_cache(&xfs_da_state_cache);
    destroy_work_caches();
    destroy_cursor_caches();
    leaked |= destroy_cache(&xfs_extfree_item_cache);
    leaked |= destroy_cache(&xfs_trans_cache);
    leaked |= destroy_cache(&xfs_parent_args_cache);
    urcu_memb_unregister_thread();
    if (getenv("XFSLIB_LEAK_CHECK") && leaked) exit(1);
}
