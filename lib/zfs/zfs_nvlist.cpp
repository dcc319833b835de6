// Decoder of XDR-packed name-value lists: big-endian 32-bit words, every item
// padded to four bytes. Each read checks the cursor against the end of the
// buffer first, and every count meets its bound before it sizes a copy.
#include "zfs_nvlist.h"

#include <cstdlib>
#include <cstring>

#include "zfs_endian.h"

namespace {

// Walks one packed buffer with a shared cursor and builds a linked tree of pairs that owns copies
// of all its data. Lists, pairs and values decode recursively, and nested lists continue on the
// same cursor, so each value must consume exactly its encoded bytes. The readers keep pos at or
// below size; otherwise size - pos would wrap and the bounds checks would pass. Zeroed allocations
// let one release path free complete and half-built trees alike. The getters return strings and
// nested lists still owned by the tree.
struct xdr_cursor {
    const uint8_t *buffer;
    size_t size;
    size_t pos;
};

}  // namespace

// Rounds up to a multiple of four: 5 gives 8, 8 stays 8. Callers bound n first, so the addition
// cannot wrap.
static size_t pad4(size_t n) { return (n + 3) & ~size_t(3); }

// On failure neither the cursor nor *out changes.
static int zfs_xdr_u32(xdr_cursor *c, uint32_t *out) {
    if (c->size - c->pos < 4) return -1;
    *out = zfs_be32(c->buffer + c->pos);
    c->pos += 4;
    return 0;
}

static int zfs_xdr_u64(xdr_cursor *c, uint64_t *out) {
    if (c->size - c->pos < 8) return -1;
    *out = zfs_be64(c->buffer + c->pos);
    c->pos += 8;
    return 0;
}

// A new NUL-terminated copy of the string at the cursor.
static int zfs_xdr_string(xdr_cursor *c, char **out) {
    uint32_t length;
    if (zfs_xdr_u32(c, &length) != 0 || length > zfs_nv_max_string) return -1;
    // The padding must be present too: a string of 5 bytes with 6 left fails, because it occupies
    // 8.
    if (c->size - c->pos < length || c->size - c->pos < pad4(length)) return -1;
    char *text = static_cast<char *>(malloc(size_t(length) + 1));
    if (!text) return -1;
    memcpy(text, c->buffer + c->pos, length);
    text[length] = 0;
    c->pos += pad4(length);
    *out = text;
    return 0;
}

// Copies `bytes` bytes as they are and moves the cursor to the next
// four-byte boundary, which must lie inside the buffer.
static int copy_raw(xdr_cursor *c, size_t bytes, size_t allocation, uint8_t **out) {
    if (c->size - c->pos < bytes || c->size - c->pos < pad4(bytes)) return -1;
    // allocation must be at least bytes. Callers pass a nonzero size even for an empty array, so a
    // null result means failure.
    uint8_t *copy = static_cast<uint8_t *>(calloc(1, allocation));
    if (!copy) return -1;
    memcpy(copy, c->buffer + c->pos, bytes);
    c->pos += pad4(bytes);
    *out = copy;
    return 0;
}

// Freeing is mutually recursive: a pair may own lists, and a list owns pairs.
static void zfs_nvlist_free(zfs_nvpair *pair);
static int zfs_nvlist_decode(xdr_cursor *c, zfs_nvpair **slot, int depth);

// Works on a pair at any stage of decoding, since fields not yet set are null. It leaves
// pair->next alone; the list walk handles that.
static void free_pair(zfs_nvpair *pair) {
    free(pair->name);
    free(pair->value_string);
    free(pair->value_u64_array);
    free(pair->value_bytes);
    zfs_nvlist_release(pair->value_nvlist);
    if (pair->value_nvlist_array) {
        for (uint32_t i = 0; i < pair->count; i++) zfs_nvlist_release(pair->value_nvlist_array[i]);
        free(pair->value_nvlist_array);
    }
    free(pair);
}

static void zfs_nvlist_free(zfs_nvpair *pair) {
    while (pair) {
        // The link must be read before the pair holding it is freed.
        zfs_nvpair *next = pair->next;
        free_pair(pair);
        pair = next;
    }
}

// A nested list has its own version, flags and end marker. On failure the partial list is freed
// here and *out stays untouched, so the parent's field remains null and nothing is freed twice.
static int decode_nested(xdr_cursor *c, int depth, zfs_nvlist **out) {
    zfs_nvlist *head = static_cast<zfs_nvlist *>(calloc(1, sizeof(zfs_nvlist)));
    if (!head) return -1;
    if (zfs_nvlist_decode(c, &head->first, depth) != 0) {
        zfs_nvlist_release(head);
        return -1;
    }
    *out = head;
    return 0;
}

static int decode_value(xdr_cursor *c, zfs_nvpair *pair, int depth) {
    uint32_t count = pair->count;
    uint32_t word;
    switch (pair->type) {
    // Presence is the whole value; no bytes follow the count.
    case zfs_nv_boolean:
        return 0;
    case zfs_nv_byte:
    case zfs_nv_int16:
    case zfs_nv_uint16:
    case zfs_nv_int32:
    case zfs_nv_uint32:
    case zfs_nv_int8:
    case zfs_nv_uint8:
        if (zfs_xdr_u32(c, &word) != 0) return -1;
        // No sign extension into 64 bits: an int32 of -1 is stored as 4294967295.
        pair->value_u64 = word;
        return 0;
    case zfs_nv_int64:
    case zfs_nv_uint64:
    case zfs_nv_hrtime:
        return zfs_xdr_u64(c, &pair->value_u64);
    case zfs_nv_string:
        return zfs_xdr_string(c, &pair->value_string);
    case zfs_nv_byte_array:
    case zfs_nv_int16_array:
    case zfs_nv_uint16_array:
    case zfs_nv_int8_array:
    case zfs_nv_uint8_array:
        if (count > zfs_nv_max_elements) return -1;
        return copy_raw(c, count, count ? count : 1, &pair->value_bytes);
    case zfs_nv_int32_array:
    case zfs_nv_uint32_array:
    case zfs_nv_boolean_array:
        if (count > zfs_nv_max_elements) return -1;
        // With the element bound the product is at most 16 MiB. The words stay big-endian in
        // value_bytes.
        return copy_raw(c, size_t(count) * 4, size_t(count ? count : 1) * 4, &pair->value_bytes);
    case zfs_nv_int64_array:
    case zfs_nv_uint64_array: {
        if (count > zfs_nv_max_elements) return -1;
        // Checked before allocating, so a large count in a short buffer costs no memory. Dividing
        // avoids overflow: 20 bytes left hold 2 elements, and a count of 3 fails.
        if ((c->size - c->pos) / 8 < count) return -1;
        pair->value_u64_array = static_cast<uint64_t *>(calloc(count ? count : 1, sizeof(uint64_t)));
        if (!pair->value_u64_array) return -1;
        for (uint32_t i = 0; i < count; i++)
            if (zfs_xdr_u64(c, &pair->value_u64_array[i]) != 0) return -1;
        return 0;
    }
    case zfs_nv_nvlist:
        if (count != 1) return -1;
        return decode_nested(c, depth + 1, &pair->value_nvlist);
    case zfs_nv_nvlist_array:
        if (count > zfs_nv_max_list_array) return -1;
        // The zeroed slots matter: after a failure partway, free_pair still walks all count
        // entries, and releasing a null list does nothing.
        pair->value_nvlist_array = static_cast<zfs_nvlist **>(calloc(count ? count : 1, sizeof(zfs_nvlist *)));
        if (!pair->value_nvlist_array) return -1;
        for (uint32_t i = 0; i < count; i++)
            if (decode_nested(c, depth + 1, &pair->value_nvlist_array[i]) != 0) return -1;
        return 0;
    case zfs_nv_boolean_value:
        if (zfs_xdr_u32(c, &word) != 0) return -1;
        pair->value_bool = int32_t(word);
        return 0;
    default:
        // A value of unknown type cannot be skipped, since the encoded size is not used here, so
        // it fails the whole list.
        return -1;
    }
}

// Decodes one list (version, flags, pairs up to the two zero sizes) and
// appends its pairs at *slot. Pairs appended before a failure stay there for
// the caller to free.
static int zfs_nvlist_decode(xdr_cursor *c, zfs_nvpair **slot, int depth) {
    // Bounds the recursion on nested input: depth 8 is still decoded, depth 9 is refused.
    if (depth > zfs_nv_max_depth) return -1;
    uint32_t version, flags;
    // Both words are consumed to reach the first pair; their values are not checked.
    if (zfs_xdr_u32(c, &version) != 0 || zfs_xdr_u32(c, &flags) != 0) return -1;
    for (;;) {
        uint32_t encoded_size, decoded_size;
        if (zfs_xdr_u32(c, &encoded_size) != 0 || zfs_xdr_u32(c, &decoded_size) != 0) return -1;
        if (encoded_size == 0 && decoded_size == 0) return 0;
        // Two zeros end the list, so a single zero is malformed. Nonzero sizes are not compared
        // with what the pair really consumes.
        if (encoded_size == 0 || decoded_size == 0) return -1;
        zfs_nvpair *pair = static_cast<zfs_nvpair *>(calloc(1, sizeof(zfs_nvpair)));
        if (!pair) return -1;
        uint32_t type, count;
        if (zfs_xdr_string(c, &pair->name) != 0 || zfs_xdr_u32(c, &type) != 0 || zfs_xdr_u32(c, &count) != 0) {
            free_pair(pair);
            return -1;
        }
        pair->type = int32_t(type);
        pair->count = count;
        if (decode_value(c, pair, depth) != 0) {
            // A failed list array holds only the lists decoded so far.
            free_pair(pair);
            return -1;
        }
        *slot = pair;
        // Appending at the tail keeps the encoded order, which decides which of two pairs with the
        // same name a lookup returns.
        slot = &pair->next;
    }
}

int zfs_nvlist_unpack(const uint8_t *buffer, size_t size, zfs_nvlist **out) {
    *out = nullptr;
    // Twelve bytes cover the four-byte header, version and flags. The first byte must be 1, the
    // XDR encoding; the other three header bytes are skipped unread.
    if (!buffer || size < 12 || buffer[0] != 1) return -1;
    xdr_cursor c{buffer, size, 4};
    zfs_nvlist *head = static_cast<zfs_nvlist *>(calloc(1, sizeof(zfs_nvlist)));
    if (!head) return -1;
    // Decoding stops at the top list's end marker, so bytes after it, such as the rest of a
    // label's area, are ignored.
    if (zfs_nvlist_decode(&c, &head->first, 0) != 0) {
        zfs_nvlist_release(head);
        return -1;
    }
    *out = head;
    return 0;
}

// Frees nested lists too, so pointers obtained through the lookups die with the top list.
void zfs_nvlist_release(zfs_nvlist *list) {
    if (!list) return;
    zfs_nvlist_free(list->first);
    free(list);
}

zfs_nvpair *zfs_nvlist_find(const zfs_nvlist *list, const char *name) {
    if (!list || !name) return nullptr;
    for (zfs_nvpair *pair = list->first; pair; pair = pair->next)
        if (strcmp(pair->name, name) == 0) return pair;
    return nullptr;
}

// Booleans of both kinds are refused. On failure *out is left alone, so a caller can preset a
// default.
int zfs_nvlist_get_u64(const zfs_nvlist *list, const char *name, uint64_t *out) {
    const zfs_nvpair *pair = zfs_nvlist_find(list, name);
    if (!pair) return -1;
    switch (pair->type) {
    case zfs_nv_byte:
    case zfs_nv_int16:
    case zfs_nv_uint16:
    case zfs_nv_int32:
    case zfs_nv_uint32:
    case zfs_nv_int64:
    case zfs_nv_uint64:
    case zfs_nv_hrtime:
    case zfs_nv_int8:
    case zfs_nv_uint8:
        *out = pair->value_u64;
        return 0;
    default:
        return -1;
    }
}

// The string belongs to the list: copy it if it must outlive the release.
int zfs_nvlist_get_string(const zfs_nvlist *list, const char *name, const char **out) {
    const zfs_nvpair *pair = zfs_nvlist_find(list, name);
    if (!pair || pair->type != zfs_nv_string) return -1;
    *out = pair->value_string;
    return 0;
}

// The nested list stays owned by its parent and must not be released separately.
int zfs_nvlist_get_nvlist(const zfs_nvlist *list, const char *name, zfs_nvlist **out) {
    const zfs_nvpair *pair = zfs_nvlist_find(list, name);
    if (!pair || pair->type != zfs_nv_nvlist) return -1;
    *out = pair->value_nvlist;
    return 0;
}
