// Filesystem values the tree checker reads, gathered once per block.
#pragma once

#include <cstdint>

struct extent_buffer;

struct checker_ctx {
    uint32_t sectorsize;
    uint32_t nodesize;
    uint32_t csum_size;
    uint64_t super_gen;
    uint64_t sb_flags;
    uint64_t incompat;
    bool temp_magic;
    bool skip_items;
    uint64_t nr_global_roots;
    uint64_t last_committed;
};

checker_ctx checker_ctx_of(const extent_buffer *eb);
