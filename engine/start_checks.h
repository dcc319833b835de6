// Checks made at start-up, before a run opens anything for writing. A
// closed standard descriptor would be taken by the next file opened (the
// log would become descriptor 1 and receive the image), so each closed one
// gets /dev/null first, and "-" naming a stream that was closed is refused.
// A target, log or JSON status file that is the source itself would be
// truncated before a byte of it is read, so that is refused as well.
#pragma once

#include "options.h"

// Gives /dev/null to each of descriptors 0, 1 and 2 that is closed and
// notes which were. Called first, before anything is opened.
void guard_standard_streams();

// Refuses, with its message on the standard error stream and status 1 (the
// log is not open yet and may be the file in question): a "-" source read
// (`reads_source`) or target written (`writes_target`) whose stream was
// closed at start, and a target, log or JSON status file that is the source
// (the same file, or the same block device under another name, or a loop
// device over the source's file, or the file behind a source loop device).
void refuse_unsafe_paths(const tool_options &o, bool reads_source, bool writes_target);
