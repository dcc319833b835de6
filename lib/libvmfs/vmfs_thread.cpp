// The one thread the library starts (the heartbeat renewal of a filesystem
// open for changes), in a file of its own so that a test can link a
// stand-in that refuses it.
#include "vmfs.h"

int vmfs_start_thread(pthread_t *thread, void *(*run)(void *), void *arg) {
    return pthread_create(thread, nullptr, run, arg) == 0 ? 0 : -1;
}
