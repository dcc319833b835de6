// Progress passes: a block range with a start time. The copy roads and the
// filesystem modules (while they build the bitmap) open one with
// progress_start and report into it with progress_refresh, which redraws at
// most once per refresh interval.
#pragma once

#include <cstdint>

enum progress_kind { progress_kind_bitmap = 1, progress_kind_detail = 2, progress_kind_data = 3 };

struct progress_state {
    int32_t start;
    uint64_t stop;
    uint64_t total;
    int32_t block_size;
    int64_t start_time;
    int64_t last_time;
    int64_t interval;
    float unit;
    float total_unit;
    int32_t ui_mode;  // 0 text, 1 ncurses
    int32_t flag;     // progress_kind
    int32_t binary_prefix;
    int32_t prog_second;
    char time_unit[4];
};

struct progress_data {
    char elapsed[13];
    char remaining[13];
    float percent;
    float total_percent;
    float rate;
    char rate_unit[5];
    int64_t elapsed_sec;
    int64_t remaining_sec;
    uint64_t bytes_per_sec;
};

// Opens the display: 1 when the ncurses display is open, 0 for text.
int open_ui(int mode, int64_t interval);
void close_ui(int mode);

void progress_start(progress_state *st, int start, uint64_t stop, uint64_t total, int flag,
                    int block_size);
void progress_refresh(progress_state *st, uint64_t copied, uint64_t current, int done);
// Ends all drawing for the rest of the run (a fatal message is about to end
// it): no progress pass draws again, and the lines that follow begin below
// what the text display has drawn, instead of over it.
void progress_stop_drawing();
void calc_progress(progress_state *st, uint64_t copied, uint64_t current, int done,
                   progress_data *out);
