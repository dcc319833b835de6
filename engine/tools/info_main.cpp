// quorvalin.info: prints what an image says about itself (filesystem facts
// and image settings) after reading and validating its header and bitmap
// exactly as a restore would. No target, no progress, no threads.
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bitmap.h"
#include "checksum.h"
#include "image_format.h"
#include "log.h"
#include "options.h"
#include "reports.h"
#include "run_exit.h"
#include "start_checks.h"
#include "version.h"

// Runs in a straight line from main: the command line fills the global opt, the header read from
// the source fills head, facts and settings, and two reports print these. A lone argument that
// opens for reading is taken as the source; otherwise the options are parsed, and usage or a parse
// error ends the run there. The descriptor guard and the exit hooks come before the parsing, and
// the source check comes before the log is opened.
[[noreturn]] static void info_usage() {
    fprintf(stderr, "quorvalin v%s %s\n", QV_VERSION, project_home_page);
    fputs("Usage: quorvalin.info [FILE]\n"
          "Or: quorvalin.info [OPTIONS]\n"
          "\n"
          "    -s,  --source FILE      Source FILE, or stdin(-)\n"
          "    -L,  --logfile FILE     Log FILE\n"
          "    -dX, --debug=X          Set the debug level to X = [0|1|2]\n"
          "    -q,  --quiet            Disable progress message\n"
          "    -v,  --version          Display quorvalin version\n"
          "    -h,  --help             Display this help\n",
          stderr);
    exit(1);
}

static void info_defaults(tool_options *o) {
    *o = tool_options{};
    // Set before run_mode_of, which derives the mode from the options as they stand at that point.
    o->info = 1;
    o->logfile = const_cast<char *>(default_logfile);
    o->mode = run_mode_of(*o);
}

static void info_parse_options(int argc, char **argv, tool_options *o) {
    static const option long_options[] = {
        {"help", no_argument, nullptr, 'h'},          {"print_version", no_argument, nullptr, 'v'},
        {"source", required_argument, nullptr, 's'},  {"debug", optional_argument, nullptr, 'd'},
        {"logfile", required_argument, nullptr, 'L'}, {"quiet", no_argument, nullptr, 'q'},
        {nullptr, 0, nullptr, 0},
    };
    info_defaults(o);
    int c;
    optind = 1;
    // The leading "-" makes getopt_long hand over a plain word as code 1 in place, and "d::" takes
    // only an attached value: "-d2" gives level 2, while "-d 2" gives level 1 and then refuses "2"
    // as unknown.
    while ((c = getopt_long(argc, argv, "-hvqd::L:s:", long_options, nullptr)) != -1) {
        switch (c) {
        case 'v': show_version();
        case 's': o->source = optarg; break;
        case 'd': o->debug = optarg ? int32_t(option_number("-d", optarg, 0, INT32_MAX)) : 1; break;
        case 'L': o->logfile = optarg; break;
        case 'q': o->quiet = 1; break;
        case 1: fprintf(stderr, "Unknown option '%s'.\n", optarg); info_usage();
        // -h ends here too, so help goes to the standard error stream with status 1.
        default: info_usage();
        }
    }
    if (!o->source) info_usage();
}

static void read_command_line(int argc, char **argv) {
    set_program_name(argv[0]);
    // Tried before the options, so an existing file named like one is still read as the image. A
    // lone "-" normally fails to open and is then refused as a plain word; standard input needs
    // "-s -".
    if (argc == 2) {
        int probe = open(argv[1], O_RDONLY | O_CLOEXEC);
        if (probe >= 0) {
            close(probe);
            info_defaults(&opt);
            opt.source = argv[1];
            return;
        }
    }
    info_parse_options(argc, argv, &opt);
}

int main(int argc, char **argv) {
    guard_standard_streams();
    prepare_run_exit();
    read_command_line(argc, argv);
    // With no target written, just the log and JSON paths are compared with the source. It must
    // precede log_open, which could otherwise destroy the image.
    refuse_unsafe_paths(opt, true, false);
    log_open(opt.logfile);
    print_start_banner(opt);
    int fd;
    if (strcmp(opt.source, "-") == 0) {
        fd = fileno(stdin);
        if (fd < 0) log_fatal(opt.debug, "info: open %s(stdin) error\n", opt.source);
    } else {
        fd = open(opt.source, O_RDONLY | O_CLOEXEC);
        if (fd < 0) log_fatal(opt.debug, "info: Can't open file(%s)\n", opt.source);
    }
    image_head head{};
    fs_info facts{};
    image_settings settings{};
    read_image_header(&fd, &opt, &head, &facts, &settings);
    // Checked before facts.totalblock, a number taken from the image, sizes the allocation below.
    check_image_bitmap_size(&fd, &opt, &facts, &settings);
    uint64_t *bitmap = block_bitmap_alloc(facts.totalblock);
    if (!bitmap) log_fatal_always(opt.debug, "%s, %i, not enough memory\n", "main", __LINE__);
    log_only(0, opt.debug, "initial main bitmap pointer %p\n", static_cast<void *>(bitmap));
    log_only(0, opt.debug, "Initial image hdr: read bitmap table\n");
    // The reports don't use the bitmap; it is read so that a damaged one is noticed before
    // anything is printed.
    read_image_bitmap(&fd, bitmap, opt, facts, settings);
    log_only(0, opt.debug, "check main bitmap pointer %p\n", static_cast<void *>(bitmap));
    log_only(0, opt.debug, "print image information\n");
    print_fs_report(facts, opt);
    log_screen(0, opt.debug, "\n");
    print_image_report(head, settings, opt);
    // Descriptors 0 to 2 are open since the guard, so a source opened by path gets 3 or more, and
    // standard input stays open.
    if (fd > 2) close(fd);
    free(bitmap);
    log_close();
    checksum_free();
    return 0;
}
