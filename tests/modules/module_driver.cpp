// Test-only driver: runs one module's read_fs_info and read_bitmap on a
// device, prints the facts as key=value lines and, when asked, writes the
// bitmap's first ceil(totalblock / 8) bytes (the image's BIT encoding) to a
// file, so tests can compare a module's bitmap with an oracle.
//   <module>_driver DEVICE [BITMAP_OUT]      (fatclone.cpp: fatclone_driver)
// QV_DEBUG sets the debug level; the log goes to the standard error stream.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "module.h"
#include "run_exit.h"

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s DEVICE [BITMAP_OUT]\n", argv[0]);
        return 2;
    }
    options_set_defaults(&opt);
    opt.clone = 1;
    opt.source = argv[1];
    opt.target = const_cast<char *>("-");
    opt.logfile = const_cast<char *>("/dev/stderr");
    opt.debug = getenv("QV_DEBUG") ? atoi(getenv("QV_DEBUG")) : 0;
    opt.quiet = 1;
    module_settings.debug = opt.debug;
    module_settings.ignore_fschk = getenv("QV_IGNORE_FSCHK") ? 1 : 0;
    // A fatal message during a module's bitmap pass stops its progress
    // thread first, as in the programs.
    prepare_run_exit();
    log_open(opt.logfile);
    open_ui(0, 1);

    fs_info facts{};
    read_fs_info(opt.source, &facts);
    uint64_t reported_used = facts.usedblocks;
    uint64_t *bitmap = block_bitmap_alloc(facts.totalblock);
    if (!bitmap) {
        fprintf(stderr, "bitmap allocation failed\n");
        return 1;
    }
    read_bitmap(opt.source, bitmap, 0, facts);
    recount_used_blocks(&facts, bitmap);
    printf("fs=%.15s\nblock_size=%u\ndevice_size=%llu\ntotalblock=%llu\nusedblocks=%llu\n"
           "reported_usedblocks=%llu\nsuperBlockUsedBlocks=%llu\n",
           facts.fs, facts.block_size, (unsigned long long)facts.device_size, (unsigned long long)facts.totalblock,
           (unsigned long long)facts.usedblocks, (unsigned long long)reported_used,
           (unsigned long long)facts.superBlockUsedBlocks);
    if (argc > 2) {
        FILE *out = fopen(argv[2], "wb");
        size_t bytes = (facts.totalblock + 7) / 8;
        if (!out || fwrite(bitmap, 1, bytes, out) != bytes || fclose(out) != 0) {
            fprintf(stderr, "cannot write %s\n", argv[2]);
            return 1;
        }
    }
    free(bitmap);
    return 0;
}
