// Placeholder JSON status writer: off.
#include "json_status.h"

int json_status_init(const char *, fs_info *, tool_options *) { return -1; }
void json_status_update(progress_state *, uint64_t, uint64_t, const char *) {}
void json_status_write(progress_state *, uint64_t, uint64_t, const char *) {}
void json_status_done(progress_state *, uint64_t, uint64_t) {}
void json_escape(const char *, char *out, size_t out_bytes) {
    if (out_bytes) out[0] = 0;
}
