// Label get and set (see fs-label.h). An unmounted filesystem takes its new
// label in a transaction of its own: the commit writes the label into every
// super block copy together with a new generation, so the kernel and the
// checker see an ordinary commit, never a super block changed beside one.
#include "fs-label.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <linux/btrfs.h>
#include <linux/fs.h>

#include "../base/err-ptr.h"
#include "../base/messages.h"
#include "../base/string-utils.h"
#include "../kernel-shared/fs-handle.h"
#include "../kernel-shared/open-close.h"
#include "../kernel-shared/super.h"
#include "../kernel-shared/transaction.h"
#include "path-utils.h"

// Reads or changes a label by one of two routes, chosen by the kind of path: block devices and
// regular files go through open_ctree and the super block copy in memory, other paths through an
// ioctl on an open descriptor. Both routes share one buffer size, which this assertion ties to the
// kernel's own, because the ioctls transfer a whole buffer of that size. Setting checks the length
// before either route is taken, and the route over the super block first makes sure that the
// device is not mounted.
static_assert(BTRFS_LABEL_SIZE == label_buffer_size);

int label_get(const char *path, char *label) {
    int kind = path_is_blk_or_reg(path);
    if (kind < 0) return kind;
    return kind ? label_get_unmounted(path, label) : label_get_mounted(path, label);
}

// Only a failed mount check stops the read; a device found to be mounted is still opened, unlike
// in set_label_unmounted. The label is copied out before the close, as it lies in memory of the
// filesystem handle.
int label_get_unmounted(const char *device, char *label) {
    int ret = device_mounted_state(device);
    if (ret < 0) {
        msg_error("checking mount status of %s failed: %d", device, ret);
        return -1;
    }
    btrfs_root_handle *root = open_ctree(device, 0, 0);
    if (!root) return -1;
    btrfs_fs_handle *fs = root->fs_info;
    strncpy_terminated(label, reinterpret_cast<const char *>(fs->super_block_copy + sb_off_label), label_buffer_size);
    close_ctree_fs_info(fs);
    return 0;
}

int label_get_mounted(const char *mount_path, char *label) {
    int fd = open(mount_path, O_RDONLY);
    if (fd < 0) {
        msg_error("unable to access %s: %m", mount_path);
        return -1;
    }
    char buf[label_buffer_size] = {};
    if (ioctl(fd, BTRFS_IOC_GET_FSLABEL, buf) < 0) {
        // Kept across the message and the close, which may both change errno. ENOTTY means that
        // the file does not know this request, as on another filesystem type; it is returned
        // without an error line, so the caller decides what to say.
        int err = errno;
        if (err != ENOTTY) msg_error("unable to get label of %s: %m", mount_path);
        close(fd);
        return -err;
    }
    strncpy_terminated(label, buf, label_buffer_size);
    close(fd);
    return 0;
}

static int set_label_unmounted(const char *device, const char *label) {
    int ret = device_mounted_state(device);
    if (ret < 0) {
        msg_error("checking mount status of %s failed: %d", device, ret);
        return -1;
    }
    // The kernel keeps its own super block for a mounted filesystem and would overwrite a label
    // written beside it.
    if (ret) {
        msg_error("device %s is mounted, use mount point", device);
        return -1;
    }
    btrfs_root_handle *root = open_ctree(device, 0, open_ctree_writes | open_ctree_exclusive);
    if (!root) return -1;
    btrfs_fs_handle *fs = root->fs_info;
    trans_handle *trans = transaction_start(root, 1);
    if (is_err(trans)) {
        msg_error_code(error_start_transaction, "set label");
        close_ctree_fs_info(fs);
        return int(ptr_err(trans));
    }
    // The label must change between the start and the commit, as the commit is what carries the
    // copy in memory to the disk.
    strncpy_terminated(reinterpret_cast<char *>(fs->super_block_copy + sb_off_label), label, label_buffer_size);
    ret = transaction_commit(trans, root);
    close_ctree_fs_info(fs);
    return ret ? -1 : 0;
}

static int set_label_mounted(const char *mount_path, const char *label) {
    int fd = open(mount_path, O_RDONLY | O_NOATIME);
    if (fd < 0) {
        msg_error("unable to access %s: %m", mount_path);
        return -1;
    }
    // The kernel reads all 256 bytes whatever the label's length, so the rest of the buffer is
    // zeroed and no stack contents are passed on.
    char buf[label_buffer_size] = {};
    strncpy_terminated(buf, label, sizeof buf);
    int ret = 0;
    if (ioctl(fd, BTRFS_IOC_SET_FSLABEL, buf) < 0) {
        msg_error("unable to set label of %s: %m", mount_path);
        ret = -1;
    }
    close(fd);
    return ret;
}

// A label of 255 bytes passes and one of 256 is refused, since the terminating zero needs the last
// place. Checking here means the copies in both setters do not shorten a label silently.
int label_set(const char *path, const char *label) {
    if (strlen(label) >= size_t(label_buffer_size)) {
        msg_error("label %s is too long (max %d)", label, label_buffer_size - 1);
        return -1;
    }
    int kind = path_is_blk_or_reg(path);
    if (kind < 0) return kind;
    return kind ? set_label_unmounted(path, label) : set_label_mounted(path, label);
}
