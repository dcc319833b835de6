// Small helpers of the F2FS library tests: a temporary directory removed at
// the end, captured library messages, shell commands, and the volumes the
// tests read (made by Debian's mkfs.f2fs and sload.f2fs, cached in the
// build tree).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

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
// Runs a shell command; its exit status, or -1.
int run(const std::string &command);
// Runs a shell command and returns its standard output.
std::string run_output(const std::string &command, int *status = nullptr);
std::string quote(const std::string &s);

// Attaches a loop device (retrying: parallel tests race for free devices);
// its path, or empty. detach_loop flushes it and waits until it is gone.
std::string attach_loop(const std::string &file, int sector_size = 512, bool read_only = false);
void detach_loop(const std::string &loop, const std::string &file);

// A cached fixture volume by recipe name: "fresh", "populated", "extra",
// "sector4k", "large_nat", "odd_size", "casefold". The file must not be
// changed; copy it first.
std::string fixture_volume(const std::string &name);
// The directory tree loaded into the populated volumes.
std::string fixture_tree();
