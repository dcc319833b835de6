// Decompression of one ZFS block into its logical size: stored blocks are
// copied, gzip blocks are zlib streams (two-byte header, Adler-32 trailer),
// lz4 blocks carry a big-endian u32 length before the raw LZ4 block.
#include <climits>
#include <cstring>
#include <lz4.h>
#include <zlib.h>

#include "zfs_reader.h"

// Expands one block into a caller-supplied buffer of logical_size bytes, choosing the method by
// compression number and answering 0 or -1. The gzip and LZ4 helpers first check that lengths fit
// the narrower integer types of their libraries. A failure can leave partial output in the buffer.
static int inflate_zlib(const uint8_t *source, size_t source_length, uint8_t *destination, size_t logical_size) {
    if (source_length > UINT_MAX || logical_size > UINT_MAX) return -1;
    z_stream stream{};
    if (inflateInit2_(&stream, 15, ZLIB_VERSION, int(sizeof(z_stream))) != Z_OK) return -1;
    stream.next_in = const_cast<Bytef *>(source);
    stream.avail_in = uInt(source_length);
    stream.next_out = destination;
    stream.avail_out = uInt(logical_size);
    int status = inflate(&stream, Z_FINISH);
    uLong produced = stream.total_out;
    inflateEnd(&stream);
    // A stream that ends early also passes, leaving the rest of the buffer as the caller prepared
    // it.
    return (status == Z_STREAM_END || produced == logical_size) ? 0 : -1;
}

static int decompress_lz4(const uint8_t *source, size_t source_length, uint8_t *destination, size_t logical_size) {
    // Four bytes are needed for the length prefix, and this also keeps the subtraction below from
    // wrapping.
    if (source_length <= 3) return -1;
    uint32_t length = zfs_be32(source);
    // A 512-byte source allows a length up to 508; bytes beyond the stated length are ignored as
    // padding.
    if (length > source_length - 4 || length > uint32_t(INT_MAX) || logical_size > size_t(INT_MAX)) return -1;
    int produced = LZ4_decompress_safe(reinterpret_cast<const char *>(source + 4),
                                       reinterpret_cast<char *>(destination), int(length), int(logical_size));
    return produced == int(logical_size) ? 0 : -1;
}

int zfs_reader_decompress(int compression, const uint8_t *source, size_t source_length, uint8_t *destination,
                          size_t logical_size) {
    if (compression == zfs_compress_off) {
        // A longer source is fine, as only logical_size bytes are copied.
        if (source_length < logical_size) return -1;
        memcpy(destination, source, logical_size);
        return 0;
    }
    if (compression >= zfs_compress_gzip_first && compression <= zfs_compress_gzip_last)
        return inflate_zlib(source, source_length, destination, logical_size);
    if (compression == zfs_compress_lz4) return decompress_lz4(source, source_length, destination, logical_size);
    return -1;
}
