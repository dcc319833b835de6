// What the XFS test drivers share: the image mounted through the library
// and the command line
//
//   DRIVER [-r] IMAGE COMMAND [ARGS] [, COMMAND [ARGS]]...
//
// (-r opens the image read-only, for the commands that only read). The
// image of an external log's device is named by XFS_CHANGE_LOGDEV.
#pragma once

#include <string>
#include <vector>

struct xfs_mount;

namespace xfs_test_driver {

// Mounts IMAGE (with `rtdev`, when not null, as its realtime device; the
// mount reports failed corruption checks at `report_level`), sets *mp,
// runs each command through `run` until one fails and unmounts. Returns
// the exit status: 0, 1 when a command failed or the image would not
// mount or unmount cleanly, 2 on a usage error.
int driver_main(int argc, char **argv, const char *rtdev, int report_level, xfs_mount **mp,
                int (*run)(const std::vector<std::string> &command));

}  // namespace xfs_test_driver
