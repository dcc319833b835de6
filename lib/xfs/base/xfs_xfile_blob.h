// Blob store: variable-sized records appended to a private memory file.
// Each blob is a 16-byte key (magic 0xABAADDAD, size, own offset; host
// order) followed by its bytes; the key's offset is the blob's cookie.
// Blobs never move; a freed blob leaves a hole.
#pragma once

#include <cstdint>

struct xfile;

struct xfile_blob {
    struct xfile *data;  // private memory file
    int64_t next_offset;  // where the next blob's key goes; starts at one page
};

int xfile_blob_create(const char *description, xfile_blob **blobp);
void xfile_blob_destroy(xfile_blob *blob);
int xfile_blob_store(xfile_blob *blob, int64_t *cookie, const void *ptr, uint32_t size);
// -61 when no blob starts at the cookie, -27 when size is smaller than the blob.
int xfile_blob_load(xfile_blob *blob, int64_t cookie, void *ptr, uint32_t size);
int xfile_blob_free(xfile_blob *blob, int64_t cookie);
void xfile_blob_truncate(xfile_blob *blob);
