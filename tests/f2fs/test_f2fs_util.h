// Small helpers of the F2FS library tests: a temporary directory removed at
// the end, captured library messages, shell commands, and the volumes the
// tests read (made by Debian's mkfs.f2fs and sload.f2fs, kept in the shared
// fixture cache, area "f2fs").
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "f2fs_inode_create.h"
#include "fixture_cache.h"

struct temp_dir {
    std::string path;
    temp_dir();
    ~temp_dir();
};

// Points the library's messages at a temporary file while it lives.
struct captured_messages {
    FILE *file;
    captured_messages();
    ~captured_messages();
    std::string text();  // everything printed so far
};

int truncate_file(const std::string &path, uint64_t bytes);
// The shared fixture cache's helpers by their short names (fixture_cache.h).
using fixture_cache::attach_loop;
using fixture_cache::detach_loop;
using fixture_cache::quote;
using fixture_cache::run;
// Runs a shell command and returns its standard output.
std::string run_output(const std::string &command, int *status = nullptr);

// A cached fixture volume by recipe name: "fresh", "populated", "extra",
// "sector4k", "large_nat", "odd_size", "casefold", "compress", "quota". The file must not be
// changed; copy it first.
std::string fixture_volume(const std::string &name);
// The directory tree loaded into the populated volumes.
std::string fixture_tree();

// What f2fs_create is to make: `name` (kept by the caller) of `type` under
// directory `pino`, owned by user and group 0.
f2fs_dentry new_entry(const char *name, uint8_t type, uint32_t pino, uint32_t mode = 0644);
