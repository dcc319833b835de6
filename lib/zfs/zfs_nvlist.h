// Packed name-value lists (XDR encoding) as ZFS keeps them in vdev labels and
// in the pool's configuration object: a decoder into a linked list of pairs
// and lookups by name. Used by the pool open and by the ZFS module.
// Nothing is printed here; every malformed input gives -1.
#pragma once

#include <cstddef>
#include <cstdint>

struct zfs_nvlist;

// One decoded pair; only the fields of its type are set.
struct zfs_nvpair {
    char *name;
    int32_t type;
    uint32_t count;                   // element count as encoded
    uint64_t value_u64;               // integer types (zero-extended), 0 for a presence-only boolean
    int32_t value_bool;               // boolean value
    char *value_string;               // string
    uint64_t *value_u64_array;        // int64 and uint64 arrays, host order
    uint8_t *value_bytes;             // other arrays, copied as encoded
    zfs_nvlist *value_nvlist;         // nested list
    zfs_nvlist **value_nvlist_array;  // `count` nested lists
    zfs_nvpair *next;
};

// The head of a decoded list: a pointer to its first pair.
struct zfs_nvlist {
    zfs_nvpair *first;
};

// ZFS data-type numbers the decoder knows.
enum zfs_nv_type : int32_t {
    zfs_nv_boolean = 1,
    zfs_nv_byte = 2,
    zfs_nv_int16 = 3,
    zfs_nv_uint16 = 4,
    zfs_nv_int32 = 5,
    zfs_nv_uint32 = 6,
    zfs_nv_int64 = 7,
    zfs_nv_uint64 = 8,
    zfs_nv_string = 9,
    zfs_nv_byte_array = 10,
    zfs_nv_int16_array = 11,
    zfs_nv_uint16_array = 12,
    zfs_nv_int32_array = 13,
    zfs_nv_uint32_array = 14,
    zfs_nv_int64_array = 15,
    zfs_nv_uint64_array = 16,
    zfs_nv_hrtime = 18,
    zfs_nv_nvlist = 19,
    zfs_nv_nvlist_array = 20,
    zfs_nv_boolean_value = 21,
    zfs_nv_int8 = 22,
    zfs_nv_uint8 = 23,
    zfs_nv_boolean_array = 24,
    zfs_nv_int8_array = 25,
    zfs_nv_uint8_array = 26,
};

constexpr uint32_t zfs_nv_max_string = 65536;
constexpr uint32_t zfs_nv_max_elements = 0x400000;
constexpr uint32_t zfs_nv_max_list_array = 64;
constexpr int zfs_nv_max_depth = 8;  // deepest nested list accepted (top level is 0)

// 0 with a new list in *out, or -1 with *out NULL.
int zfs_nvlist_unpack(const uint8_t *buffer, size_t size, zfs_nvlist **out);
void zfs_nvlist_release(zfs_nvlist *list);

// Lookups stop at the first pair of the name, whatever its type.
zfs_nvpair *zfs_nvlist_find(const zfs_nvlist *list, const char *name);
int zfs_nvlist_get_u64(const zfs_nvlist *list, const char *name, uint64_t *out);
int zfs_nvlist_get_string(const zfs_nvlist *list, const char *name, const char **out);
int zfs_nvlist_get_nvlist(const zfs_nvlist *list, const char *name, zfs_nvlist **out);
