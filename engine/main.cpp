// Entry point of every program built on the engine: start-up, the pre-road
// of the selected mode, the common middle (reports, progress pass, progress
// thread), the road itself, and the finish (join, sync, fix-up, close).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "checksum.h"
#include "device_io.h"
#include "display.h"
#include "image_format.h"
#include "json_status.h"
#include "log.h"
#include "module.h"
#include "platform.h"
#include "progress.h"
#include "reports.h"
#include "roads.h"
#include "run_exit.h"
#include "run_state.h"
#include "run_threads.h"
#include "start_checks.h"

static void log_clock_line(const char *format, time_t when) {
    struct tm tm;
    char text[64];
    gmtime_r(&when, &tm);
    asctime_r(&tm, text);
    log_only(1, opt.debug, format, text);
}

static void start_up(run_context *run, int argc, char **argv, time_t started) {
    fs_info_init(&run->facts);
    image_settings_init(&run->settings);
    parse_options(argc, argv, &opt);
    const road &r = road_of(opt.mode);
    refuse_unsafe_paths(opt, r.source != source_nothing, r.target != target_nothing);
    module_settings.debug = opt.debug;
    module_settings.ignore_fschk = opt.ignore_fschk;
    module_settings.reserved = 0;
    log_open(opt.logfile);
    json_status_init(opt.json_file, &run->facts, &opt);
    log_clock_line("Quorvalin log start at UTC %s", started);
    int mode = 0;
    if (opt.ncurses) {
        log_only(1, opt.debug, "Using Ncurses User Interface mode.\n");
        mode = 1;
    }
    if (open_ui(mode, opt.fresh) == 0 && opt.ncurses) {
        opt.ncurses = 0;
        log_only(1, opt.debug, "Open Ncurses User Interface Error.\n");
        mode = 0;
    }
    run->ui_mode = mode;
    if (opt.ncurses) log_set_screen(ncurses_log_print);
    print_start_banner(opt);
    if (r.warns_non_root) {
        if (!platform_is_root())
            log_screen(0, opt.debug,
                       "You are not logged as root. You may have \"access denied\" errors when working.\n");
        else
            log_only(1, opt.debug, "UID is root.\n");
    }
    if (opt.ignore_crc) log_screen(1, opt.debug, "Ignore checksum errors\n");
    log_only(1, opt.debug, "source=%s, target=%s \n", opt.source, opt.target);
    run->source_fd = open_source(opt.source, &opt);
    if (run->source_fd == -1) log_fatal(opt.debug, "Error exit\n");
    run->target_fd = -1;
    if (r.target != target_nothing) {
        int fd = open_target(opt.target, &opt, &run->command);
        if (fd == -1) log_fatal(opt.debug, "Error exit\n");
        // Block-file output has no target descriptor (the files are written
        // one by one), so nothing may sync, close or fix up descriptor 0.
        if (opt.blockfile && fd == 0)
            run->block_file_output = true;
        else
            run->target_fd = fd;
    }
    run->target_is_stdout = strcmp(opt.target, "-") == 0;
    if (run->target_fd >= 0) enlarge_pipe(run->target_fd);
    if (run->source_fd >= 0) enlarge_pipe(run->source_fd);
}

// Returns the exit status of a run that got to its end.
static int finish(run_context *run) {
    progress_thread_stop();
    uint64_t copied = copied_blocks.load(), current = current_block.load();
    progress_refresh(&copy_progress, copied, current, 1);
    json_status_done(&copy_progress, copied, current);
    if (run->target_fd >= 0)
        sync_target(run->target_fd, &opt);
    else if (run->block_file_output)
        sync_block_files(opt.target, &opt);
    // The image is complete only once the compression command has taken all
    // of it and ended well: wait for it before reporting success.
    if (run->target_fd >= 0 && run->command.pid >= 0) {
        close_target(run->target_fd, &run->command);
        run->target_fd = -1;
    }
    print_finish_report(opt);
    if (run->target_fd >= 0) {
        if (post_clone_fixup(&run->target_fd, run->facts, opt) != 0)
            log_screen(0, opt.debug, "%s: post_clone_fixup reported a non-fatal error\n", "main");
        sync_target(run->target_fd, &opt);
    } else if (run->block_file_output) {
        // A fix-up rewrites a target image, which block files are not.
        sync_block_files(opt.target, &opt);
    }
    if (run->source_fd > 2) close(run->source_fd);
    if (run->target_fd >= 0) close_target(run->target_fd, &run->command);
    free(run->bitmap);
    run->bitmap = nullptr;
    close_ui(run->ui_mode);
    const road &r = road_of(opt.mode);
    uint64_t unread = unread_blocks.load(), mismatched = checksum_errors.load();
    if (unread)
        fprintf(stderr, "Finished with %llu unreadable blocks written as zeros.\n", (unsigned long long)unread);
    if (mismatched) {
        // The force option let the run go past them; the data they cover is
        // not what was imaged, so the run has failed all the same.
        log_screen(0, opt.debug, "Finished with %llu checksum error%s: the data %s cover%s is not as it was imaged.\n",
                   (unsigned long long)mismatched, mismatched == 1 ? "" : "s", mismatched == 1 ? "it" : "they",
                   mismatched == 1 ? "s" : "");
        json_status_failed();
    } else if (!unread) {
        fputs(r.success, r.success_on_stdout ? stdout : stderr);
    }
    fflush(stdout);
    return mismatched ? 1 : 0;
}

int main(int argc, char **argv) {
    guard_standard_streams();
    time_t started = time(nullptr);
    // A target that goes away (a closed pipe) must be a loud write error,
    // not a silent death by signal.
    signal(SIGPIPE, SIG_IGN);
    prepare_run_exit();
    run_context run{};
    start_up(&run, argc, argv, started);
    const road &r = road_of(opt.mode);
    if (r.pre_road) r.pre_road(&run);

    log_only(1, opt.debug, "print image information\n");
    if (opt.debug != 0) print_options_report(opt);
    print_fs_report(run.facts, opt);
    log_only(1, opt.debug, "Initial Progress bar\n");
    progress_start(&copy_progress, 0, run.facts.usedblocks, run.facts.totalblock,
                   opt.no_block_detail ? progress_kind_data : progress_kind_detail, int(run.facts.block_size));
    copy_progress.binary_prefix = opt.binary_prefix;
    copy_progress.prog_second = opt.prog_second;
    if (opt.prog_second) strcpy(copy_progress.time_unit, "sec");
    copied_blocks = 0;
    progress_thread_start();
    if (r.run) r.run(&run);
    int status = finish(&run);
    log_clock_line("Quorvalin log finish at UTC %s", time(nullptr));
    if (opt.debug != 0) log_close();
    checksum_free();
    return status;
}
