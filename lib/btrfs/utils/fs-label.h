// A filesystem's label (at most 255 bytes and a terminating zero): from the
// super block of an unmounted device or image, through the kernel for a
// mounted filesystem. A label is set on a mounted filesystem only through
// its mount point.
#pragma once

constexpr int label_buffer_size = 256;

// Block devices and regular files through their super block, anything else
// (a mount point) through the kernel; 0, -1, or a negative error number.
int label_get(const char *path, char *label);
int label_get_unmounted(const char *device, char *label);
int label_get_mounted(const char *mount_path, char *label);
int label_set(const char *path, const char *label);
