// Console prompts of the JFS disk helpers, for interactive tools built on
// them: one question answered by a line, and a "more" pager stop.
#include "jfs_disk.h"

int ujfs_prompt(const char *text) {
    fputs(text, stdout);
    fflush(stdout);
    char line[81];
    if (!fgets(line, sizeof line, stdin)) return 0;
    return line[0];
}

int ujfs_more() {
    fputs("- hit Enter to continue, e[x]it -", stdout);
    fflush(stdout);
    char line[80];
    if (!fgets(line, sizeof line, stdin)) return 0;
    return line[0] == 'x' ? 1 : 0;
}
