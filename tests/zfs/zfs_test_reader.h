// Helpers of the pool-reader tests: a handle opened by hand on an image file
// (for the block-level calls that need no pool open) and a logging callback
// that collects the reader's messages.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "zfs_reader.h"
#include "zfs_test_pool.h"

inline std::string &captured_log() {
    static std::string text;
    return text;
}

inline void capture_log(const char *format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    captured_log() += text;
}

struct handle_closer {
    void operator()(zfs_pool_handle *pool) const { zfs_reader_close_pool(pool); }
};
using pool_ptr = std::unique_ptr<zfs_pool_handle, handle_closer>;

inline pool_ptr raw_handle(const std::string &path) {
    zfs_pool_handle *pool = static_cast<zfs_pool_handle *>(calloc(1, sizeof(zfs_pool_handle)));
    pool->fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    fstat(pool->fd, &st);
    pool->device_size = uint64_t(st.st_size);
    pool->ashift = 9;
    return pool_ptr(pool);
}

inline pool_ptr open_pool(const std::string &path) {
    captured_log().clear();
    zfs_pool_handle *pool = nullptr;
    zfs_reader_open_pool(&pool, path.c_str(), capture_log);
    return pool_ptr(pool);
}

inline byte_vector pattern_bytes(size_t size, uint32_t seed) {
    byte_vector data(size);
    for (size_t i = 0; i < size; i++) data[i] = uint8_t("compressible text "[(i + seed) % 18] ^ (i / 1000));
    return data;
}

inline byte_vector random_data(test_pool &pool, size_t size) {
    byte_vector data(size);
    for (auto &b : data) b = uint8_t(pool.rng());
    return data;
}
