// vmfstype: tells which VMFS version a device or image holds, as one line a
// shell can evaluate (TYPE="vmfs3" or TYPE="vmfs5"). It opens the filesystem
// and its root directory first, so only a usable volume gets a TYPE line.
#include <cstdio>

#include "vmfs.h"

static int fail(const char *message) {
    fputs(message, stderr);
    fputs("error exit\n", stderr);
    return 1;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fputs("Please give the device name.\n", stderr);
        return 1;
    }
    const char *paths[] = {argv[1], nullptr};
    vmfs_init_host();
    vmfs_filesystem *fs = vmfs_open_filesystem(paths, vmfs_flag_allow_missing_extents);
    if (!fs) return fail("type: Unable to open volume (vmfs5).\n");
    vmfs_volume *vol = vmfs_open_volume(argv[1], vmfs_flag_allow_missing_extents);
    if (!vol) {
        vmfs_close_filesystem(fs);
        return fail("type: Unable to open volume (vmfs5).\n");
    }
    uint32_t version = vol->version;
    vmfs_volume_close(&vol->dev);
    vmfs_dir *root = vmfs_open_dir_by_blkid(fs, vmfs_root_dir_id);
    if (!root) {
        vmfs_close_filesystem(fs);
        return fail("Unable to open root directory\n");
    }
    printf("TYPE=\"vmfs%i\"\n", int(version));
    vmfs_close_dir(root);
    vmfs_close_filesystem(fs);
    return 0;
}
