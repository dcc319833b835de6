// Blob store on a private memory file (see xfs_xfile_blob.h). A key is
// checked against its own offset before its size is believed, so a cookie
// that does not name a blob reads as "no data" rather than as garbage.
#include "xfs_xfile_blob.h"

#include <unistd.h>

#include <cstdlib>

#include "xfs_base.h"
#include "xfs_xfile.h"

namespace {

constexpr uint32_t blob_magic = 0xABAADDAD;

struct blob_key {
    uint32_t magic;
    uint32_t size;
    int64_t offset;
};
static_assert(sizeof(blob_key) == 16);

// Blobs start one page in, so no blob ever gets cookie 0.
int64_t first_offset() { return int64_t(sysconf(_SC_PAGESIZE)); }

// A freed blob's key reads back as zeroes, so its magic fails and the result is -ENODATA. A load
// error, such as a short read past the end of the file, is passed on unchanged.
int read_key(xfile_blob *blob, int64_t cookie, blob_key *key) {
    int error = xfile_load(blob->data, key, sizeof *key, cookie);
    if (error) return error;
    if (key->magic != blob_magic || key->offset != cookie) return -ENODATA;
    return 0;
}

}  // namespace

int xfile_blob_create(const char *description, xfile_blob **blobp) {
    xfile *xf;
    int error = xfile_create(description, 0, &xf);
    if (error) return error;
    xfile_blob *blob = static_cast<xfile_blob *>(malloc(sizeof(xfile_blob)));
    if (!blob) {
        xfile_destroy(xf);
        return -ENOMEM;
    }
    blob->data = xf;
    blob->next_offset = first_offset();
    *blobp = blob;
    return 0;
}

void xfile_blob_destroy(xfile_blob *blob) {
    if (!blob) return;
    xfile_destroy(blob->data);
    free(blob);
}

// Writes the key, then the bytes, and advances next_offset only when both succeed, so a failed
// store's space is used again by the next one. With 4096-byte pages, a first blob of 100 bytes has
// its key at 4096, its bytes at 4112, and the next key goes to 4212.
int xfile_blob_store(xfile_blob *blob, int64_t *cookie, const void *ptr, uint32_t size) {
    blob_key key{blob_magic, size, blob->next_offset};
    int error = xfile_store(blob->data, &key, sizeof key, key.offset);
    if (error) return error;
    error = xfile_store(blob->data, ptr, size, key.offset + int64_t(sizeof key));
    if (error) {
        // Without this, a key would remain that describes bytes never fully written.
        xfile_discard(blob->data, key.offset, sizeof key);
        return error;
    }
    *cookie = key.offset;
    blob->next_offset += int64_t(sizeof key) + size;
    return 0;
}

int xfile_blob_load(xfile_blob *blob, int64_t cookie, void *ptr, uint32_t size) {
    blob_key key;
    int error = read_key(blob, cookie, &key);
    if (error) return error;
    // size is the room in ptr; only the stored length is read.
    if (size < key.size) return -EFBIG;
    return xfile_load(blob->data, ptr, key.size, cookie + int64_t(sizeof key));
}

int xfile_blob_free(xfile_blob *blob, int64_t cookie) {
    blob_key key;
    int error = read_key(blob, cookie, &key);
    if (error) return error;
    xfile_discard(blob->data, cookie, sizeof key + uint64_t(key.size));
    return 0;
}

// Offsets start over here, so a cookie kept from before may later name a different blob.
void xfile_blob_truncate(xfile_blob *blob) {
    int64_t start = first_offset();
    if (blob->next_offset > start) xfile_discard(blob->data, start, uint64_t(blob->next_offset - start));
    blob->next_offset = start;
}
