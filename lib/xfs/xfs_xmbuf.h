// The memory block size of memory-backed buffer targets (the system page
// size). Memory files and targets themselves are not built yet.
#pragma once

#include <cstdint>

extern uint32_t xmbuf_blocksize;
extern uint32_t xmbuf_blockshift;
void xmbuf_libinit();
