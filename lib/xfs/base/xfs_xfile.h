// Memory-backed files: anonymous files the system may page out, holding
// large temporary structures (in-memory btrees, blobs) outside the heap.
// A file with a maximum size is a page-aligned partition of a backing file
// shared with other bounded memory files; one without a maximum (0) has a
// private backing file. Positions are bytes from the start of the partition.
#pragma once

#include <cstddef>
#include <cstdint>

#include "xfs_list.h"

struct xfile_fcb {
    list_head fcb_list;  // in the shared list; points to itself when private
    int fd;
    uint32_t refcount;   // memory files using this backing file
};

struct xfile {
    xfile_fcb *fcb;
    int64_t partition_pos;  // where this file's bytes begin in the backing file
    uint64_t maxbytes;      // the size asked for (not page-aligned); 0 = unbounded
};

// 0 or a negative error number; *xfp is set only on success.
int xfile_create(const char *description, uint64_t maxbytes, xfile **xfp);
void xfile_destroy(xfile *xf);
// Reads count bytes at pos: -12 for a count above 2^31 - 1, a range past the
// maximum or a short read; the negated system error otherwise.
int xfile_load(xfile *xf, void *buf, size_t count, int64_t pos);
// Writes count bytes at pos: -7 for a count above 2^31 - 1, -27 for a range
// past the maximum, -12 for a short write.
int xfile_store(xfile *xf, const void *buf, size_t count, int64_t pos);
// Gives the storage of a byte range back to the system; it reads as zeroes.
int xfile_discard(xfile *xf, int64_t pos, uint64_t count);
// Bytes of backing storage in use.
uint64_t xfile_bytes(xfile *xf);
