// Memory buffer targets. The target's cache makes each buffer a shared
// read-write mapping of the memory file at the buffer's address, so a
// buffer never needs reading or writing back: flushing does nothing and
// releasing only unmaps. A mapping never reaches past the file: for a
// bounded file it would touch the neighbouring partition, for a private
// one it would fault on first touch.
#include "xfs_xmbuf.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/xfs_report.h"
#include "base/xfs_util.h"
#include "base/xfs_xfile.h"
#include "buffers/xfs_buf.h"
#include "buffers/xfs_devices.h"
#include "xfs_trans.h"

// Builds a buffer target from a memory file and a cache whose callbacks map and unmap buffers. A
// cache miss leads to xmbuf_cache_alloc, which checks the range, maps it and hands back a ready
// buffer; eviction and xmbuf_free lead to xmbuf_cache_release. xmbuf_finalize and
// xmbuf_trans_bdetach serve the end of a transaction, where such buffers are checked or punched
// out instead of logged. The block size and shift are process-wide and stay 0 until xmbuf_libinit
// has run.
uint32_t xmbuf_blocksize;
uint32_t xmbuf_blockshift;

void xmbuf_libinit() {
    long ps = sysconf(_SC_PAGESIZE);
    // sysconf returns -1 on failure, and a shift can only describe a power of two; in either case
    // 4096 and 12 are used. For a 4096-byte page the count of trailing zero bits is also 12.
    if (ps > 0 && (ps & (ps - 1)) == 0) {
        xmbuf_blocksize = uint32_t(ps);
        xmbuf_blockshift = uint32_t(__builtin_ctzl(ps));
    } else {
        xmbuf_blocksize = 4096;
        xmbuf_blockshift = 12;
    }
}

bool xfs_buftarg_is_mem(const xfs_buftarg *btp) { return btp && btp->bt_xfile != nullptr; }

namespace {

// Asks the system each time, so the range check does not depend on xmbuf_libinit having run.
uint64_t page_bytes() { return uint64_t(sysconf(_SC_PAGESIZE)); }

// Whether [pos, pos + len) of the memory file may be mapped; a private
// file is first extended to cover it.
int check_mappable(xfile *xf, uint64_t pos, uint64_t len) {
    if (xf->maxbytes) {
        // The bound is rounded up to a whole page, since mappings work in pages: 5000 bytes with
        // 4096-byte pages allow 8192.
        uint64_t limit = (xf->maxbytes + page_bytes() - 1) & ~(page_bytes() - 1);
        // Comparing len with what is left after pos avoids the sum pos + len, which could wrap and
        // let a huge range through.
        return pos <= limit && len <= limit - pos ? 0 : EINVAL;
    }
    struct stat st;
    if (fstat(xf->fcb->fd, &st) != 0) return errno;
    // The file only grows here; a file that already covers the range is left as it is, so earlier
    // mappings stay backed.
    if (uint64_t(st.st_size) < pos + len && ftruncate(xf->fcb->fd, off_t(pos + len)) != 0)
        return errno;
    return 0;
}

// Maps a buffer's bytes: 0 or a system error number.
int map_page(xfs_buf *bp) {
    xfile *xf = bp->b_target->bt_xfile;
    uint64_t len = xfs_buf_bytes(bp);
    // Must precede the conversion to unsigned, which would turn a negative address into a huge
    // offset.
    if (bp->b_start < 0) return EINVAL;
    uint64_t pos = uint64_t(bp->b_start) << xfs_bb_shift;
    int error = check_mappable(xf, pos, len);
    if (error) return error;
    // The mapping is shared, so stores reach the file and any other mapping of the same bytes. The
    // offset includes the start of the partition within the file and must be a multiple of the
    // page size, or mmap fails.
    void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, xf->fcb->fd,
                   off_t(pos + uint64_t(xf->partition_pos)));
    if (p == MAP_FAILED) return errno;
    bp->b_addr = p;
    return 0;
}

// Returns the cache node inside the new buffer, or null when the mapping fails, after undoing the
// lock and the allocation. The single address range lives in the buffer itself, so no map array
// has to be freed.
xfs_cache_node *xmbuf_cache_alloc(xfs_cache_key key) {
    xfs_buf_key *bkey = static_cast<xfs_buf_key *>(key);
    xfs_buf *bp = static_cast<xfs_buf *>(xfs_item_cache_zalloc(xfs_buf_cache, 0));
    bp->b_start = bkey->blkno;
    bp->b_length = bkey->bblen;
    bp->b_target = bkey->buftarg;
    bp->b_mount = bkey->buftarg->bt_mount;
    pthread_mutex_init(&bp->b_lock, nullptr);
    bp->b_map.bm_bn = bkey->blkno;
    bp->b_map.bm_len = bkey->bblen;
    bp->b_maps = &bp->b_map;
    bp->b_nmaps = 1;
    list_init(&bp->b_item_list);
    list_init(&bp->b_list);
    int error = map_page(bp);
    if (error) {
        fprintf(stderr, "%s: %s can't mmap %u bytes at xfile offset %llu: %s\n", xfslib_progname,
                "xmbuf_cache_alloc", unsigned(xfs_buf_bytes(bp)),
                (unsigned long long)(uint64_t(bp->b_start) << xfs_bb_shift), strerror(error));
        pthread_mutex_destroy(&bp->b_lock);
        xfs_item_cache_free(xfs_buf_cache, bp);
        return nullptr;
    }
    // The mapping already shows the file's bytes, so no read is needed; no verifier has looked at
    // them yet.
    bp->b_flags = xbf_uptodate | xbf_unchecked;
    bp->b_error = 0;
    return &bp->b_node;
}

int xmbuf_cache_flush(xfs_cache_node *) { return 0; }

void xmbuf_cache_release(xfs_cache_node *node) {
    if (!node) return;
    // Relies on b_node being at the very start of xfs_buf, as xmbuf_cache_alloc returns the
    // address of that member.
    xfs_buf *bp = reinterpret_cast<xfs_buf *>(node);
    xmbuf_unmap_page(bp);
    pthread_mutex_destroy(&bp->b_lock);
    xfs_item_cache_free(xfs_buf_cache, bp);
}

unsigned xmbuf_cache_bulk_release(xfs_cache *, list_head *list) {
    unsigned count = 0;
    while (!list_empty(list)) {
        xfs_cache_node *node = xfs_container_of(list->next, xfs_cache_node, cn_mru);
        // Unlinks the node before its release, which frees the memory holding the link. The loop
        // then takes the new head of the list.
        list_del_init(&node->cn_mru);
        pthread_mutex_destroy(&node->cn_mutex);
        xmbuf_cache_release(node);
        count++;
    }
    return count;
}

const xfs_cache_ops xmbuf_cache_operations = {
    xfslib_buf_hash,     xmbuf_cache_alloc, xmbuf_cache_flush,
    xmbuf_cache_release, xfslib_buf_compare, xmbuf_cache_bulk_release,
};

}  // namespace

// Each failure undoes the earlier steps in reverse. pthread_mutex_init returns a positive error
// number, so it is negated to match the other returns. There is no device behind the target, hence
// the descriptor of -1.
int xmbuf_alloc(xfs_mount *mp, const char *description, uint64_t maxbytes, xfs_buftarg **btpp) {
    xfs_buftarg *btp = static_cast<xfs_buftarg *>(calloc(1, sizeof(xfs_buftarg)));
    if (!btp) return -ENOMEM;
    xfile *xf;
    int error = xfile_create(description, maxbytes, &xf);
    if (error) {
        free(btp);
        return error;
    }
    btp->bt_cache = xfs_cache_create(0, 1024, &xmbuf_cache_operations);
    if (!btp->bt_cache) {
        xfile_destroy(xf);
        free(btp);
        return -ENOMEM;
    }
    btp->bt_mount = mp;
    btp->bt_dev = uint64_t(-1);
    btp->bt_fd = -1;
    btp->bt_xfile = xf;
    btp->bt_flags = 0;
    error = pthread_mutex_init(&btp->bt_lock, nullptr);
    if (error) {
        xfs_cache_destroy(btp->bt_cache);
        xfile_destroy(xf);
        free(btp);
        return -error;
    }
    *btpp = btp;
    return 0;
}

void xmbuf_free(xfs_buftarg *btp) {
    if (!btp) return;
    xfs_cache_purge(btp->bt_cache);
    xfs_cache_destroy(btp->bt_cache);
    pthread_mutex_destroy(&btp->bt_lock);
    xfile_destroy(btp->bt_xfile);
    free(btp);
}

// Tests the start only, not the length. A maximum of 1 MiB holds 2048 units, so 2047 passes and
// 2048 does not.
bool xmbuf_verify_daddr(const xfs_buftarg *btp, xfs_daddr_t daddr) {
    return daddr >= 0 && uint64_t(daddr) < (btp->bt_xfile->maxbytes >> xfs_bb_shift);
}

// Clearing the address makes a second call do nothing. The buffer's length must still be the one
// it was mapped with.
void xmbuf_unmap_page(xfs_buf *bp) {
    if (bp->b_addr) munmap(bp->b_addr, xfs_buf_bytes(bp));
    bp->b_addr = nullptr;
}

int xmbuf_finalize(xfs_buf *bp) {
    if (bp->b_flags & xbf_stale) {
        xfile *xf = bp->b_target->bt_xfile;
        off_t pos = off_t(uint64_t(bp->b_start) << xfs_bb_shift) + xf->partition_pos;
        // Keeping the file size matters: a shrunken file would make other mappings past its new
        // end fault on access.
        fallocate(xf->fcb->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, pos, off_t(xfs_buf_bytes(bp)));
        return 0;
    }
    if (!bp->b_ops || !bp->b_ops->verify_struct) return 0;
    xfs_failaddr_t fa = bp->b_ops->verify_struct(bp);
    if (!fa) return 0;
    xfs_buf_verifier_error(bp, -EFSCORRUPTED, fa);
    return -EFSCORRUPTED;
}

void xmbuf_trans_bdetach(xfs_trans *tp, xfs_buf *bp) {
    xfs_buf_log_item *bip = bp->b_log_item;
    if (!bip) return;
    // The flags are cleared first, so that the detach finds no logged, stale or dirty state to act
    // on. Detaching is repeated until the buffer has no log item left; a buffer without one never
    // gets here.
    bip->bli_flags &= ~(xfs_bli_logged | xfs_bli_stale | xfs_bli_ordered);
    bip->bli_item.li_flags &= ~xfs_li_dirty;
    while (bp->b_log_item) xfslib_trans_detach_buf(tp, bp);
}
