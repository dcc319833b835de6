// Block files and torrent.info: a run's data as separate files named by
// their byte offsets, and a listing of the runs with a SHA-1 for every
// 16 MiB of data in stream order, for torrent-based distribution.
#pragma once

#include <cstdint>
#include <cstdio>

#include "options.h"

constexpr uint64_t torrent_piece_bytes = 16777216;

struct torrent_piece {
    FILE *out;
    uint64_t piece_size;
    uint64_t used;
    unsigned char digest[20];
    void *context;  // the SHA-1 digest context of the current piece
};

struct torrent_state {
    FILE *listing;
    torrent_piece piece;
};

// A torrent.info that cannot be created is fatal.
void torrent_open(torrent_state *st, const char *dir, uint32_t block_size, uint64_t blocks_total);
void torrent_add_run(torrent_state *st, uint64_t offset, const char *data, uint64_t length);
void torrent_piece_start(torrent_piece *piece, FILE *out);
void torrent_piece_update(torrent_piece *piece, const char *data, uint64_t length);
// Writes the last piece's line and closes the listing.
void torrent_finish(torrent_state *st);
int64_t write_block_file(const char *dir, const char *buf, uint64_t size, uint64_t offset, tool_options *o);
