// Progress arithmetic and the text display on the standard error stream.
// progress_refresh redraws at most once per refresh interval, and never
// under the quiet option; bitmap passes also feed the JSON status file.
#include "progress.h"

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "display.h"
#include "i18n.h"
#include "json_status.h"
#include "log.h"
#include "options.h"

// Turns block counts into percentages, rates and times and puts them on the screen and in the log.
// open_ui stores the display mode and interval, and progress_start copies both into a pass, so a
// later open_ui does not change a pass already started. progress_refresh decides whether a call is
// due, then passes the counts to one drawer, and text_draw gets its figures from calc_progress.
// The drawers share draw_lock with progress_stop_drawing, whose flag is never cleared again.
static int ui_mode_choice;
static int64_t ui_interval = 1;
// Module progress threads and the main thread may draw at once. Under it:
// whether drawing has stopped, and how many lines of the text display stand
// unfinished (its cursor rests at the end of the first, or at the start of
// the first of two).
static std::mutex draw_lock;
static bool drawing_stopped;
static int open_text_lines;

// Sets just the message and character categories from the environment. LC_NUMERIC is not touched
// here, so these calls do not change the decimal point in the printed rates and percentages.
void select_message_locale() {
    setlocale(LC_MESSAGES, "");
    setlocale(LC_CTYPE, "");
    textdomain("quorvalin");
    bindtextdomain("quorvalin", "/usr/share/locale");
}

// Mode 1 asks for ncurses and mode 2 for no drawing at all: it returns 1 as well, but
// progress_refresh has no drawer for it. Other values give 0.
int open_ui(int mode, int64_t interval) {
    log_only(1, 1, "Opening User Interface mode.\n");
    // An interval of 0 or less would redraw without pause.
    ui_interval = interval > 0 ? interval : 1;
    int result = 0;
    if (mode == 1) {
        if (ncurses_open()) {
            result = 1;
        } else {
            // A failed open is closed too before falling back, and the changed mode is the one
            // stored below, so later passes draw as text.
            ncurses_close();
            mode = 0;
        }
    } else if (mode == 2) {
        result = 1;
    }
    ui_mode_choice = mode;
    return result;
}

void close_ui(int mode) {
    if (mode == 1) ncurses_close();
}

void progress_start(progress_state *st, int start, uint64_t stop, uint64_t total, int flag, int block_size) {
    *st = progress_state{};
    // "min" with its terminator fills time_unit exactly. It matches the reset prog_second of 0,
    // which makes calc_progress multiply by 60; a caller that sets prog_second has to change this
    // text as well.
    strcpy(st->time_unit, "min");
    st->start = start;
    st->stop = stop;
    st->total = total;
    st->flag = flag;
    st->block_size = block_size;
    st->start_time = st->last_time = time(nullptr);
    st->interval = ui_interval;
    st->ui_mode = ui_mode_choice;
    // Percent per block: with start 0 and stop 2000 the unit is 0.05, so 500 copied blocks show as
    // 25%.
    double unit = 100.0 / double(stop - uint64_t(start));
    double total_unit = 100.0 / double(total - uint64_t(start));
    // An empty range divides by zero and gives infinity, which a later multiplication by 0 blocks
    // would turn into NaN. Both units become 0 instead, even when just one of the ranges is empty.
    if (unit > 3.4028234663852886e38 || total_unit > 3.4028234663852886e38) {
        st->unit = st->total_unit = 0;
    } else {
        st->unit = float(unit);
        st->total_unit = float(total_unit);
    }
}

// Up to a day is shown as a clock time, taken in UTC so the local time zone adds nothing. Longer
// spans show whole hours: 90000 seconds become " >  25 hrs".
static void format_seconds(int64_t seconds, char out[13]) {
    uint32_t low = uint32_t(uint64_t(seconds));
    char text[64];
    if (low <= 86400) {
        time_t t = time_t(low);
        struct tm tm;
        gmtime_r(&t, &tm);
        strftime(text, sizeof text, "%H:%M:%S", &tm);
    } else {
        snprintf(text, sizeof text, " > %3d hrs", int((low / 3600) % 1000));
    }
    snprintf(out, 12, "%.11s", text);
}

void calc_progress(progress_state *st, uint64_t copied, uint64_t current, int done, progress_data *out) {
    *out = progress_data{};
    float percent = float(copied) * st->unit;
    // The floor of 1 keeps the division for the remaining time away from zero; the ceiling holds
    // 100% back until the caller says the pass is done.
    if (percent <= 0) percent = 1;
    if (percent >= 100) percent = 99.99f;
    int64_t elapsed = int64_t(time(nullptr)) - st->start_time;
    if (elapsed < 1) elapsed = 1;
    out->bytes_per_sec = copied * uint64_t(st->block_size) / uint64_t(elapsed);
    // At 6,000,000 bytes per second the default is 360,000,000 per minute, shown as 360.00 MB.
    uint64_t shown = st->prog_second ? out->bytes_per_sec : uint64_t(double(out->bytes_per_sec) * 60.0);
    double value = double(shown);
    const char *unit = "byte";
    if (st->binary_prefix) {
        if (shown > 1073741823) unit = "GiB", value /= 1073741824.0;
        else if (shown > 1048575) unit = "MiB", value /= 1048576.0;
        else if (shown > 999) unit = "KiB", value /= 1024.0;
    } else {
        if (shown > 999999999) unit = "GB", value /= 1e9;
        else if (shown > 999999) unit = "MB", value /= 1e6;
        else if (shown > 999) unit = "KB", value /= 1e3;
    }
    snprintf(out->rate_unit, sizeof out->rate_unit, "%s", unit);
    out->rate = float(value);
    out->total_percent = float(current) * st->total_unit;
    int64_t remaining = 0;
    if (done) {
        percent = 100;
    } else {
        // Elapsed time over the finished share estimates the whole, less what has passed: 30
        // seconds at 25% give 120 - 30 = 90 seconds left.
        remaining = int64_t(float(elapsed) / percent * 100.0f - float(elapsed));
    }
    out->percent = percent;
    out->elapsed_sec = elapsed;
    out->remaining_sec = remaining;
    format_seconds(elapsed, out->elapsed);
    format_seconds(remaining, out->remaining);
}

// The end of a pass is logged whether or not it is shown.
static void log_pass_end(const progress_data &d, const progress_state *st) {
    log_only(1, 1, "Total Time: %s, Ave. Rate: %6.2f%s/%s, %s\n", d.elapsed, d.rate, d.rate_unit, st->time_unit,
             "100.00% completed!");
}

static void text_draw(progress_state *st, uint64_t copied, uint64_t current, int done) {
    progress_data d;
    calc_progress(st, copied, current, done, &d);
    unsigned long long cur = current, total = st->total;
    if (!done) {
        st->last_time = time(nullptr);
        // Eighty columns of blanks wipe the previous line, since a shorter new text would leave
        // its tail standing.
        fprintf(stderr, "\r%80c\r", ' ');
        fprintf(stderr, tr("Elapsed: %s, Remaining: %s, Completed: %6.2f%%"), d.elapsed, d.remaining, d.percent);
        if (st->flag == progress_kind_detail || st->flag == progress_kind_data)
            fprintf(stderr, tr(", %6.2f%s/%s,"), d.rate, d.rate_unit, st->time_unit);
        if (st->flag == progress_kind_detail) {
            fprintf(stderr, "\n\r%80c\r", ' ');
            // The escape sequence moves the cursor up from the second line and the carriage return
            // to its first column, so the next redraw starts on the first line again.
            fprintf(stderr, tr("Current block: %10llu, Total block: %10llu, Complete: %6.2f%%%s"), cur, total,
                    d.total_percent, "\x1b[A");
            fputc('\r', stderr);
        }
        fflush(stderr);
        open_text_lines = st->flag == progress_kind_detail ? 2 : 1;
        return;
    }
    fprintf(stderr, "\r%80c\r", ' ');
    fprintf(stderr, tr("Elapsed: %s, Remaining: %s, Completed: 100.00%%"), d.elapsed, d.remaining);
    if (st->flag == progress_kind_detail || st->flag == progress_kind_data)
        fprintf(stderr, tr(", Rate: %6.2f%s/%s,"), d.rate, d.rate_unit, st->time_unit);
    if (st->flag == progress_kind_detail) {
        fprintf(stderr, "\n\r%80c\r", ' ');
        fprintf(stderr, tr("Current block: %10llu, Total block: %10llu, Complete: 100.00%%"), cur, total);
        fputc('\r', stderr);
    }
    // The leading line feed leaves the finished progress lines standing and puts the summary below
    // them. With nothing left open, progress_stop_drawing then adds no line feeds.
    fprintf(stderr, tr("\nTotal Time: %s, "), d.elapsed);
    if (st->flag == progress_kind_detail)
        fprintf(stderr, tr("Ave. Rate: %6.2f%s/%s, "), d.rate, d.rate_unit, st->time_unit);
    fprintf(stderr, "%s", tr("100.00% completed!\n"));
    fflush(stderr);
    open_text_lines = 0;
    log_pass_end(d, st);
}

void progress_refresh(progress_state *st, uint64_t copied, uint64_t current, int done) {
    // A finished pass and a call with nothing copied yet skip the wait, so the first and last
    // states are shown at once.
    if (!done && int64_t(time(nullptr)) - st->last_time < st->interval && copied != 0) return;
    // Comes before the quiet test, so the status is updated in quiet runs too, and outside
    // draw_lock.
    if (st->flag == progress_kind_bitmap) json_status_update(st, copied, current, "bitmap");
    // Quiet: no progress line at all, of a module's bitmap pass either.
    if (opt.quiet) {
        // text_draw normally logs the end of a text pass; it is not reached here, so the log line
        // is written directly.
        if (done && st->ui_mode == 0) {
            progress_data d;
            calc_progress(st, copied, current, done, &d);
            log_pass_end(d, st);
        }
        return;
    }
    std::lock_guard<std::mutex> hold(draw_lock);
    if (drawing_stopped) return;
    if (st->ui_mode == 1)
        ncurses_draw(st, copied, current, done);
    else if (st->ui_mode == 0)
        text_draw(st, copied, current, done);
}

// Taking the lock waits for a draw in progress to end, so open_text_lines describes what is really
// on the screen. A second call changes nothing.
void progress_stop_drawing() {
    std::lock_guard<std::mutex> hold(draw_lock);
    if (drawing_stopped) return;
    drawing_stopped = true;
    if (open_text_lines) {
        fputs(open_text_lines == 2 ? "\n\n" : "\n", stderr);
        fflush(stderr);
    }
    open_text_lines = 0;
}
