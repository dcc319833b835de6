// The JSON status file: a small document about the running job, rewritten
// whole through a temporary file and a rename so readers never see half of
// it. Any failure turns the feature off for the rest of the run.
#pragma once

#include <cstdint>
#include <cstddef>

#include "fs_info.h"
#include "options.h"

struct progress_state;

int json_status_init(const char *path, fs_info *facts, tool_options *o);
void json_status_update(progress_state *st, uint64_t copied, uint64_t current, const char *state);
// Writes the document at once (not done); called by no program (unreached.cpp).
void json_status_write(progress_state *st, uint64_t copied, uint64_t current, const char *state);
// Writes the document at once, without the rate limit; done marks the final one.
void json_status_write_now(progress_state *st, uint64_t copied, uint64_t current, const char *state, int done);
void json_status_done(progress_state *st, uint64_t copied, uint64_t current);
// The run has failed: the last document once more, with the state "failed"
// (also after "done"); nothing is written after it. Exits that bypass the
// fatal message write it too, unless the run was done.
void json_status_failed();
// Escapes text into out (of out_bytes); stops while fewer than 8 bytes remain.
void json_escape(const char *text, char *out, size_t out_bytes);
