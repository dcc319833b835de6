// The full-screen ncurses display on the standard error stream. Every curses
// call goes through these functions, which hold one lock: curses is not
// thread-safe and both the main thread and progress threads draw.
#pragma once

#include <cstdint>

struct progress_state;

int ncurses_open();
// Pauses 3 seconds, then removes the display if one is open (harmless when
// none was ever opened: every fatal exit calls it, text mode included).
void ncurses_close();
// Removes the display at once, without the pause (a run ended by a signal).
void ncurses_end();
void ncurses_draw(progress_state *st, uint64_t copied, uint64_t current, int done);
// Prints a screen message into the log window; a fatal one in standout,
// followed by a 3-second pause.
void ncurses_log_print(const char *text, int fatal);
