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

#include "attr/xfs_parent.h"
#include "base/radix_tree.h"
#include "base/xfs_platform.h"
#include "btree/xfs_btree.h"
#include "buffers/xfs_buf.h"
#include "dir/xfs_da_btree.h"
#include "trans/xfs_defer.h"
#include "dir/xfs_dir.h"
#include "alloc/xfs_extfree.h"
#include "inode/xfs_inode.h"
#include "format/xfs_mount.h"
#include "trans/xfs_trans.h"
#include "base/xfs_util.h"
#include "trans/xfs_xmbuf.h"

// Made and given back here; nothing takes items from it.
static xfs_item_cache *xfs_extfree_item_cache;

static void close_open_devices(xfslib_init_record *a) {
    xfslib_device *devs[] = {&a->data, &a->log, &a->rt};
    for (xfslib_device *d : devs)
        if (d->dev) xfslib_device_close(d);
}

bool xfslib_init(xfslib_init_record *a) {
    if (xfslib_page_log == 0) xfslib_page_log = xfs_log2_roundup(uint32_t(sysconf(_SC_PAGESIZE)));
    xmbuf_libinit();
    urcu_memb_init();
    urcu_memb_register_thread();
    radix_tree_init();

    xfslib_device *devs[] = {&a->data, &a->log, &a->rt};
    for (xfslib_device *d : devs) {
        if (!xfslib_device_open(a, d)) {
            close_open_devices(a);
            urcu_memb_unregister_thread();
            return false;
        }
    }
    if (xfslib_bhash_size == 0) xfslib_bhash_size = 1024;
    xfs_buf_locking = int(a->flags & xfslib_usebuflock);
    xfs_dir_init_dot_hashes();

    xfs_buf_cache = xfs_item_cache_create("xfs_buffer", sizeof(xfs_buf), 0, 0, nullptr);
    xfs_inode_cache = xfs_item_cache_create("xfs_inode", sizeof(xfs_inode), 0, 0, nullptr);
    xfs_ifork_cache = xfs_item_cache_create("xfs_ifork", sizeof(xfs_ifork), 0, 0, nullptr);
    xfs_ili_cache = xfs_item_cache_create("xfs_inode_log_item", sizeof(xfs_inode_log_item), 0,
                                          0, nullptr);
    xfs_buf_item_cache = xfs_item_cache_create("xfs_buf_log_item", sizeof(xfs_buf_log_item), 0,
                                               0, nullptr);
    if (xfs_defer_init_item_caches()) {
        fprintf(stderr, "Could not allocate defer init item caches.\n");
        abort();
    }
    xfs_da_state_cache = xfs_item_cache_create("xfs_da_state", xfs_da_state_size, 0, 0, nullptr);
    if (xfs_btree_create_cursor_caches()) {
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

static int destroy_cache(xfs_item_cache **cache) {
    int leaked = *cache ? xfs_item_cache_destroy(*cache) : 0;
    *cache = nullptr;
    return leaked;
}

void xfslib_destroy(xfslib_init_record *a) {
    close_open_devices(a);
    xfslib_buf_freelist_free();
    int leaked = 0;
    leaked |= destroy_cache(&xfs_buf_cache);
    leaked |= destroy_cache(&xfs_ili_cache);
    leaked |= destroy_cache(&xfs_inode_cache);
    leaked |= destroy_cache(&xfs_ifork_cache);
    leaked |= destroy_cache(&xfs_buf_item_cache);
    leaked |= destroy_cache(&xfs_da_state_cache);
    xfs_defer_destroy_item_caches();
    xfs_btree_destroy_cursor_caches();
    leaked |= destroy_cache(&xfs_extfree_item_cache);
    leaked |= destroy_cache(&xfs_trans_cache);
    leaked |= destroy_cache(&xfs_parent_args_cache);
    urcu_memb_unregister_thread();
    if (getenv("XFSLIB_LEAK_CHECK") && leaked) exit(1);
}
