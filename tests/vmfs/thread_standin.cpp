// Stand-in for the library's thread start (vmfs_thread.cpp), so that a test
// can make a start fail as a machine out of threads or memory would.
#include "thread_standin.h"

#include "vmfs.h"

int thread_refusals;
int thread_starts;

int vmfs_start_thread(pthread_t *thread, void *(*run)(void *), void *arg) {
    if (thread_refusals > 0) {
        thread_refusals--;
        return -1;
    }
    if (pthread_create(thread, nullptr, run, arg) != 0) return -1;
    thread_starts++;
    return 0;
}
