// The deferred attribute work item: its object cache, the "attr" kind of
// deferred work (one item per entry, each finish call one step of the
// state machine, the item kept until its state reaches done), and the
// queueing of a set, remove or replace with its first state.
#include <cstdlib>

#include "xfs_attr.h"
#include "xfs_attr_node.h"
#include "base/xfs_util.h"
#include "dir/xfs_da_btree.h"
#include "format/xfs_attr_format.h"
#include "trans/xfs_defer.h"
#include "trans/xfs_trans.h"

static xfs_item_cache *attr_intent_cache;

int xfs_attr_intent_init_cache() {
    attr_intent_cache = xfs_item_cache_create("xfs_attr_intent", sizeof(xfs_attr_intent), 0, 0, nullptr);
    return attr_intent_cache ? 0 : -ENOMEM;
}

void xfs_attr_intent_destroy_cache() {
    if (attr_intent_cache) xfs_item_cache_destroy(attr_intent_cache);
    attr_intent_cache = nullptr;
}

static xfs_attr_intent *to_attr(list_head *l) { return xfs_container_of(l, xfs_attr_intent, xattri_list); }

// Work items of log recovery are not counted in the cache.
static void attr_release(xfs_attr_intent *attr) {
    xfs_attr_intent_free_state(attr);
    if (attr->xattri_da_args->op_flags & xfs_da_op_recovery)
        free(attr);
    else
        xfs_item_cache_free(attr_intent_cache, attr);
}

static int attr_finish(xfs_trans *tp, xfs_log_item *, list_head *item, void **) {
    xfs_attr_intent *attr = to_attr(item);
    attr->xattri_da_args->trans = tp;
    int error = xfs_attr_set_step(attr);
    if (error == -EAGAIN) return error;
    if (!error && attr->xattri_dela_state != xfs_das_done) return -EAGAIN;
    attr_release(attr);
    return error;
}

static void attr_cancel(list_head *item) { attr_release(to_attr(item)); }

const xfs_defer_op_type xfs_attr_defer_type = {
    "attr", 1, xfs_defer_no_intent, xfs_defer_no_abort, nullptr, attr_finish, nullptr, attr_cancel, nullptr};

int xfs_attr_work_queue(xfs_da_op_args *args, int op) {
    xfs_attr_intent *attr = static_cast<xfs_attr_intent *>(xfs_item_cache_zalloc(attr_intent_cache, 0));
    attr->xattri_da_args = args;
    uint32_t pptr = (args->attr_filter & xfs_attr_parent) ? 3 : 0;
    switch (op) {
    case xfs_attr_defer_set:
        attr->xattri_op_flags = xfs_attr_op_set + pptr;
        attr->xattri_dela_state = xfs_attr_add_state(args);
        break;
    case xfs_attr_defer_remove:
        attr->xattri_op_flags = xfs_attr_op_remove + pptr;
        attr->xattri_dela_state = xfs_attr_remove_state(args);
        break;
    case xfs_attr_defer_replace: {
        attr->xattri_op_flags = xfs_attr_op_replace + pptr;
        bool logged = args->op_flags & xfs_da_op_logged;
        args->op_flags |= xfs_da_op_addname | xfs_da_op_replace;
        attr->xattri_dela_state = logged ? xfs_attr_remove_state(args) : xfs_attr_add_state(args);
        break;
    }
    default:
        attr->xattri_op_flags = 0;
        attr->xattri_dela_state = xfs_das_unset;
        break;
    }
    xfs_defer_queue_item(args->trans, &attr->xattri_list, &xfs_attr_defer_type);
    return 0;
}
