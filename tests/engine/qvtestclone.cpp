// A tiny made-up filesystem for the engine's tests. Block 0 holds the magic
// "QVTESTFS", the u32 block size at byte 8, the u64 block count at byte 16,
// and from byte 32 the used-block bitmap (BIT encoding, least significant
// bit first). The last block may be partial: the device need not end on a
// block boundary, which exercises the engine's padding and cutting.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "module.h"

namespace {

struct qvtest_head {
    uint32_t block_size;
    uint64_t blocks;
    std::vector<unsigned char> bitmap;
};

bool read_head(const char *device, qvtest_head *head, uint64_t *device_size) {
    int fd = open(device, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        log_message(0, 1, 1, module_settings.debug, "qvtestclone: cannot open %s\n", device);
        return false;
    }
    *device_size = get_device_size(&fd);
    unsigned char fixed[32];
    bool ok = pread(fd, fixed, sizeof fixed, 0) == sizeof fixed && memcmp(fixed, "QVTESTFS", 8) == 0;
    if (ok) {
        memcpy(&head->block_size, fixed + 8, 4);
        memcpy(&head->blocks, fixed + 16, 8);
        ok = head->block_size >= 64 && head->blocks > 0 && head->blocks <= (uint64_t(head->block_size) - 32) * 8;
    }
    if (ok) {
        head->bitmap.resize((head->blocks + 7) / 8);
        ok = pread(fd, head->bitmap.data(), head->bitmap.size(), 32) == ssize_t(head->bitmap.size());
    }
    close(fd);
    if (!ok) log_message(0, 1, 1, module_settings.debug, "qvtestclone: %s is not a test filesystem\n", device);
    return ok;
}

}  // namespace

void read_fs_info(const char *device, fs_info *out) {
    qvtest_head head;
    uint64_t device_size = 0;
    if (!read_head(device, &head, &device_size)) return;
    memset(out->fs, 0, sizeof out->fs);
    strcpy(out->fs, "qvtest");
    out->block_size = head.block_size;
    out->totalblock = head.blocks;
    out->device_size = device_size;
    uint64_t used = 0;
    for (uint64_t b = 0; b < head.blocks; b++) used += (head.bitmap[b / 8] >> (b % 8)) & 1;
    out->usedblocks = out->superBlockUsedBlocks = used;
}

void read_bitmap(const char *device, uint64_t *bitmap, int, fs_info facts) {
    qvtest_head head;
    uint64_t device_size = 0;
    if (!read_head(device, &head, &device_size)) return;
    progress_state progress;
    progress_start(&progress, 0, facts.totalblock, facts.totalblock, progress_kind_bitmap, int(facts.block_size));
    for (uint64_t b = 0; b < facts.totalblock; b++)
        if ((head.bitmap[b / 8] >> (b % 8)) & 1) qv_set_bit(b, bitmap, facts.totalblock);
    progress_refresh(&progress, facts.totalblock, facts.totalblock, 1);
}
