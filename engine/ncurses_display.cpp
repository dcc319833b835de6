// Placeholder full-screen display: reports that no screen can be opened, so
// the run falls back to the text display.
#include "display.h"

#include <unistd.h>

int ncurses_open() { return 0; }
void ncurses_close() { sleep(3); }
void ncurses_draw(progress_state *, uint64_t, uint64_t, int) {}
void ncurses_log_print(const char *, int) {}
