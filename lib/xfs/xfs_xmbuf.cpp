// Memory block size set-up, run by library start-up.
#include "xfs_xmbuf.h"

#include <unistd.h>

uint32_t xmbuf_blocksize;
uint32_t xmbuf_blockshift;

void xmbuf_libinit() {
    long ps = sysconf(_SC_PAGESIZE);
    if (ps > 0 && (ps & (ps - 1)) == 0) {
        xmbuf_blocksize = uint32_t(ps);
        xmbuf_blockshift = uint32_t(__builtin_ctzl(ps));
    } else {
        xmbuf_blocksize = 4096;
        xmbuf_blockshift = 12;
    }
}
