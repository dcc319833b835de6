// The full-screen display drawn with ncurses on the terminal behind the
// standard error stream, leaving standard output free for image data.
// curses is not thread-safe: the progress threads draw while the main
// thread prints log lines, so every curses call holds `screen_lock`.
#include <curses.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "display.h"
#include "i18n.h"
#include "log.h"
#include "progress.h"

namespace {

// Recursive because ncurses_open reports through the log while it holds the lock. A report that
// comes back to this display on the same thread would otherwise block on itself.
std::recursive_mutex screen_lock;
SCREEN *curses_screen;
FILE *screen_in, *screen_out;
WINDOW *full_window, *box_window, *log_window, *progress_window, *bar_window, *total_bar_window;

// The box is min_columns wide. bar_width is also the length of the blank text in draw_bar and the
// field width in draw_full_bar, so the three must change together.
constexpr int min_lines = 23, min_columns = 62, bar_width = 50;

// Returns null when curses cannot make the window; ncurses_open makes all four first and then
// tests them together.
WINDOW *make_window(int lines, int columns, int y, int x, int pair) {
    WINDOW *w = newwin(lines, columns, y, x);
    if (w) {
        wbkgd(w, COLOR_PAIR(pair));
        touchwin(w);
    }
    refresh();
    return w;
}

// Takes the pointer by reference to clear the global itself, which makes a second call harmless.
void delete_window(WINDOW *&w) {
    if (w) delwin(w);
    w = nullptr;
}

// A bar of (percent / 2) blanks in the bar colour.
void draw_bar(WINDOW *w, float percent) {
    static const char blanks[] = "                                                  ";
    // 42.6 percent gives 21 blanks. 100 percent would give 50, but the limit is 49 because `text`
    // needs its last byte for the terminator; draw_full_bar fills the fiftieth cell at the end of
    // a pass.
    int n = int(percent * 0.5f);
    if (n > bar_width - 1) n = bar_width - 1;
    if (n < 0) n = 0;
    char text[bar_width];
    if (snprintf(text, sizeof text, "%.*s", n, blanks) < 0) fputs("ncurses update error\n", stderr);
    wattron(w, COLOR_PAIR(4));
    mvwprintw(w, 0, 0, "%s", text);
    wattroff(w, COLOR_PAIR(4));
}

void draw_full_bar(WINDOW *w) {
    wattron(w, COLOR_PAIR(4));
    mvwprintw(w, 0, 0, "%50s", " ");
    wattroff(w, COLOR_PAIR(4));
}

// A progress_kind_data pass gets the empty label, as does any other kind not named here.
const char *pass_label(int flag) {
    if (flag == progress_kind_detail) return tr("Data Block Process:");
    if (flag == progress_kind_bitmap) return tr("Calculating Bitmap Process:");
    return "";
}

}  // namespace

// Returns 1 only when every window exists. A 0 returned after newterm has succeeded leaves the
// screen and the windows made so far in the globals, where ncurses_end finds them.
int ncurses_open() {
    std::lock_guard<std::recursive_mutex> hold(screen_lock);
    // Without a terminal behind the standard error stream there is nothing
    // to draw on; reopening a redirected stream for writing would also
    // truncate the file it goes to. The text display is used instead.
    if (!isatty(STDERR_FILENO)) {
        log_only(0, 1, "Standard error is not a terminal\n");
        return 0;
    }
    // newterm takes separate input and output streams. Both stay open for the life of the screen
    // and are closed by ncurses_end.
    screen_in = fopen("/dev/stderr", "r");
    screen_out = fopen("/dev/stderr", "w");
    if (screen_in && screen_out) curses_screen = newterm(nullptr, screen_out, screen_in);
    if (!curses_screen) {
        log_fatal(1, "quorvalin ncurses initial error\n");
        return 0;
    }
    if (!set_term(curses_screen)) {
        log_fatal(1, "quorvalin ncurses set term error\n");
        return 0;
    }
    refresh();
    int height = LINES, width = COLS;
    full_window = newwin(height, width, 0, 0);
    if (!full_window) return 0;
    getmaxyx(full_window, height, width);
    if (height < min_lines || width < min_columns) {
        log_only(0, 1, "Terminal width(%i) or height(%i) too small\n", width, height);
        return 0;
    }
    if (!has_colors()) {
        log_only(0, 1, "Terminal color error\n");
        return 0;
    }
    if (start_color() != OK) {
        log_only(0, 1, "Terminal can't start color mode\n");
        return 0;
    }
    init_pair(1, COLOR_WHITE, COLOR_BLUE);
    init_pair(2, COLOR_RED, COLOR_WHITE);
    init_pair(3, COLOR_BLUE, COLOR_WHITE);
    bkgd(COLOR_PAIR(1));
    wbkgd(full_window, COLOR_PAIR(2));
    touchwin(full_window);
    refresh();
    // Centres a layout of 24 lines. For 40 lines and 80 columns, top is 8 and middle 40, so the
    // box covers rows 9 to 30 and columns 9 to 70. At the minimum of 23 lines the division gives 0
    // and the box ends on the last row.
    int top = (height - 24) / 2, middle = width / 2;
    // A subwindow shares the character memory of full_window, so it must be deleted before its
    // parent.
    box_window = subwin(full_window, 22, 62, top + 1, middle - 31);
    if (!box_window) return 0;
    box(box_window, ACS_VLINE, ACS_HLINE);
    wbkgd(box_window, COLOR_PAIR(2));
    attron(COLOR_PAIR(2));
    mvprintw(top + 1, (width - 9) / 2, " Quorvalin ");
    attroff(COLOR_PAIR(2));
    attron(COLOR_PAIR(3));
    // The log takes rows top + 2 to top + 13 and the progress window the eight rows below. The
    // bars are windows of their own laid over progress rows 4 and 7 (top + 18 and top + 21). They
    // cover columns 0 to 49, which leaves column 52 for the percentage.
    log_window = make_window(12, 60, top + 2, middle - 30, 3);
    progress_window = make_window(8, 60, top + 14, middle - 30, 3);
    bar_window = make_window(1, bar_width, top + 18, middle - 30, 1);
    total_bar_window = make_window(1, bar_width, top + 21, middle - 30, 1);
    if (!log_window || !progress_window || !bar_window || !total_bar_window) return 0;
    scrollok(log_window, TRUE);
    if (touchwin(full_window) == ERR) return 0;
    refresh();
    return 1;
}

void ncurses_close() {
    // The last screen stays readable for three seconds. The wait comes before ncurses_end takes
    // the lock, so other threads are not held up by it.
    sleep(3);
    ncurses_end();
}

void ncurses_end() {
    std::lock_guard<std::recursive_mutex> hold(screen_lock);
    // Makes a repeated call, or one without an open screen, do nothing.
    if (!curses_screen) return;
    attroff(COLOR_PAIR(3));
    delete_window(log_window);
    delete_window(progress_window);
    delete_window(bar_window);
    delete_window(total_bar_window);
    delete_window(box_window);
    if (full_window) touchwin(full_window);
    delete_window(full_window);
    endwin();
    // The screen is freed after its windows and before the streams it reads and writes.
    delscreen(curses_screen);
    curses_screen = nullptr;
    if (screen_in) fclose(screen_in);
    if (screen_out) fclose(screen_out);
    screen_in = screen_out = nullptr;
}

void ncurses_log_print(const char *text, int fatal) {
    {
        std::lock_guard<std::recursive_mutex> hold(screen_lock);
        if (!curses_screen || !log_window) {
            fputs(text, stderr);
            return;
        }
        if (fatal) wattron(log_window, A_STANDOUT);
        // The text is an argument and not the format, so a percent sign in a message prints as it
        // is.
        wprintw(log_window, "%s", text);
        if (fatal) wattroff(log_window, A_STANDOUT);
        wrefresh(log_window);
    }
    // The pause for a fatal message comes after the inner block has released the lock, so drawing
    // threads can go on.
    if (fatal) sleep(3);
}

void ncurses_draw(progress_state *st, uint64_t copied, uint64_t current, int done) {
    progress_data d;
    calc_progress(st, copied, current, done, &d);
    {
        std::lock_guard<std::recursive_mutex> hold(screen_lock);
        if (!curses_screen || !progress_window) return;
        // Red on red turns the blanks of draw_bar and draw_full_bar into a solid bar, so the pair
        // must be set before either is called.
        init_pair(4, COLOR_RED, COLOR_RED);
        werase(progress_window);
        werase(bar_window);
        bool data_pass = st->flag == progress_kind_detail || st->flag == progress_kind_data;
        bool detail = st->flag == progress_kind_detail;
        if (!done) {
            st->last_time = time(nullptr);
            // What tr returns is used as the format, so it must keep the same conversions in the
            // same order as the text given here.
            mvwprintw(progress_window, 0, 0, tr("Elapsed: %s Remaining: %s "), d.elapsed, d.remaining);
            if (data_pass) mvwprintw(progress_window, 0, 40, tr("Rate: %6.2f%s/%s"), d.rate, d.rate_unit, st->time_unit);
            if (detail)
                mvwprintw(progress_window, 1, 0, tr("Current Block: %llu  Total Block: %llu "),
                          (unsigned long long)current, (unsigned long long)st->total);
            mvwprintw(progress_window, 3, 0, "%s", pass_label(st->flag));
            draw_bar(bar_window, d.percent);
            mvwprintw(progress_window, 4, 52, "%6.2f%%", d.percent);
            if (detail) {
                werase(total_bar_window);
                mvwprintw(progress_window, 6, 0, "%s", tr("Total Block Process:"));
                draw_bar(total_bar_window, d.total_percent);
                mvwprintw(progress_window, 7, 52, "%6.2f%%", d.total_percent);
            }
            // The bars are refreshed after the progress window because they lie over its rows,
            // which its own refresh would otherwise leave on top.
            wrefresh(progress_window);
            wrefresh(bar_window);
            wrefresh(total_bar_window);
            return;
        }
        mvwprintw(progress_window, 0, 0, tr("Total Time: %s Remaining: %s "), d.elapsed, d.remaining);
        if (data_pass) mvwprintw(progress_window, 1, 0, tr("Ave. Rate: %6.2f%s/%s"), d.rate, d.rate_unit, st->time_unit);
        mvwprintw(progress_window, 3, 0, "%s", pass_label(st->flag));
        draw_full_bar(bar_window);
        mvwprintw(progress_window, 4, 52, "100.00%%");
        if (detail) {
            werase(total_bar_window);
            mvwprintw(progress_window, 6, 0, "%s", tr("Total Block Process:"));
            draw_full_bar(total_bar_window);
            mvwprintw(progress_window, 7, 52, "100.00%%");
        }
        wrefresh(progress_window);
        wrefresh(bar_window);
        wrefresh(total_bar_window);
        refresh();
    }
    // The closing words are passed as an argument because they contain a percent sign. The lock is
    // already released here and for the pause that follows.
    log_only(1, 1, "Total Time: %s, Ave. Rate: %6.2f%s/%s, %s\n", d.elapsed, d.rate, d.rate_unit,
             st->time_unit, "100.00% completed!");
    sleep(1);
}
