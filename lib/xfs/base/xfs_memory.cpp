// Memory wrappers and named object caches of the XFS library. A failed
// allocation is never handed back to a caller: it prints its message on the
// standard error stream and ends the program with status 1.
#include "xfs_util.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Wraps the C allocator so that most callers need no null checks, and adds item caches that count
// their live objects. An item cache does no pooling: each item is its own malloc block, and the
// cache supplies the size, a name for messages and the live count. Items must therefore go back to
// the cache they came from, or that count goes wrong.
const char *xfslib_progname = "xfslib";

xfs_item_cache *xfs_item_cache_create(const char *name, uint32_t size, uint32_t align,
                                      unsigned flags, void (*ctor)(void *)) {
    xfs_item_cache *c = static_cast<xfs_item_cache *>(malloc(sizeof(xfs_item_cache)));
    if (!c) {
        fprintf(stderr, "%s: cache init failed (%s, %d bytes): %s\n", xfslib_progname, name,
                int(sizeof(xfs_item_cache)), strerror(errno));
        exit(1);
    }
    c->item_size = size;
    c->live = 0;
    c->align = align;
    // The pointer is kept, not copied, so the name must outlive the cache.
    c->name = name;
    c->ctor = ctor;
    return c;
}

// Returns 1 only when XFSLIB_LEAK_CHECK is set and items are still live; the cache is freed either
// way, the items are not.
int xfs_item_cache_destroy(xfs_item_cache *cache) {
    int leaked = 0;
    if (getenv("XFSLIB_LEAK_CHECK") && cache->live) {
        fprintf(stderr, "cache %s freed with %d items allocated\n", cache->name,
                int(cache->live));
        leaked = 1;
    }
    free(cache);
    return leaked;
}

void *xfs_item_cache_alloc(xfs_item_cache *cache, unsigned flags) {
    void *p = malloc(cache->item_size);
    if (!p) {
        fprintf(stderr, "%s: cache alloc failed (%s, %d bytes): %s\n", xfslib_progname,
                cache->name, int(cache->item_size), strerror(errno));
        exit(1);
    }
    cache->live++;
    return p;
}

void *xfs_item_cache_zalloc(xfs_item_cache *cache, unsigned flags) {
    void *p = xfs_item_cache_alloc(cache, flags);
    memset(p, 0, cache->item_size);
    return p;
}

void xfs_item_cache_free(xfs_item_cache *cache, void *item) {
    if (!item) return;
    cache->live--;
    free(item);
}

void *xfs_malloc(size_t size, unsigned flags) {
    // A zero size asks for one byte, so a null result can only mean failure.
    void *p = (flags & xfs_malloc_zero) ? calloc(1, size ? size : 1) : malloc(size ? size : 1);
    if (!p) {
        fprintf(stderr, "%s: malloc failed (%d bytes): %s\n", xfslib_progname, int(size),
                strerror(errno));
        exit(1);
    }
    return p;
}

// Size 0 frees the block and returns null, unlike xfs_malloc, which returns a block.
void *xfs_realloc(void *ptr, size_t size, unsigned flags) {
    if (size == 0) {
        free(ptr);
        return nullptr;
    }
    void *p = realloc(ptr, size);
    if (!p) {
        fprintf(stderr, "%s: realloc failed (%d bytes): %s\n", xfslib_progname, int(size),
                strerror(errno));
        exit(1);
    }
    return p;
}

// Returns null on failure instead of exiting; the caller frees the string.
char *xfs_asprintf(unsigned flags, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    char *s = nullptr;
    int n = vasprintf(&s, format, ap);
    va_end(ap);
    return n < 0 ? nullptr : s;
}
