// Messages of the XFS library (on the standard error stream), the clock
// and the highest log sequence number seen.
#include "xfs_report.h"

#include <pthread.h>
#include <sys/time.h>

#include <cstdarg>
#include <cstdio>

void xfs_message(int severity, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    fputc('\n', stderr);
}

void xfslib_current_time(int64_t *sec, int64_t *nsec) {
    timeval tv;
    gettimeofday(&tv, nullptr);
    *sec = tv.tv_sec;
    *nsec = int64_t(tv.tv_usec) * 1000;
}

// Guards highest_lsn, which is one value for the whole process: mp plays no part in the
// comparison.
static pthread_mutex_t lsn_lock = PTHREAD_MUTEX_INITIALIZER;
static int64_t highest_lsn = 0;

bool xfs_log_check_lsn(xfs_mount *mp, int64_t lsn) {
    // An LSN of -1 is accepted without being recorded.
    if (lsn == -1) return true;
    int32_t cycle = int32_t(uint64_t(lsn) >> 32), block = int32_t(uint32_t(lsn));
    pthread_mutex_lock(&lsn_lock);
    int32_t hcycle = int32_t(uint64_t(highest_lsn) >> 32), hblock = int32_t(uint32_t(highest_lsn));
    // Cycle decides first, and block only breaks a tie. With cycle 2, block 16 recorded, cycle 2,
    // block 8 changes nothing, while cycle 3, block 0 replaces it.
    if (cycle > hcycle || (cycle == hcycle && block > hblock)) highest_lsn = lsn;
    pthread_mutex_unlock(&lsn_lock);
    return true;
}

// Takes the lock so the read cannot overlap an update.
int64_t xfs_highest_lsn_seen() {
    pthread_mutex_lock(&lsn_lock);
    int64_t v = highest_lsn;
    pthread_mutex_unlock(&lsn_lock);
    return v;
}
