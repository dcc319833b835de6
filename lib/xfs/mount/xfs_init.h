// Library start-up and teardown: the devices of an init record are opened,
// the thread registered with liburcu and the object caches of every layer
// made; teardown closes and frees them (with XFSLIB_LEAK_CHECK set, items
// still out end the program with status 1).
#pragma once

#include "buffers/xfs_devices.h"

bool xfslib_init(xfslib_init_record *a);
void xfslib_destroy(xfslib_init_record *a);
