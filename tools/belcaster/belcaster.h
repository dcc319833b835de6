// belcaster shows, and with -w rewrites, the geometry fields (sectors per
// track, heads, hidden sectors) of an NTFS boot sector and of its backup in
// the partition's last 512 bytes. Exit status: 0 nothing to do or rewritten,
// 1 a change is needed but -w was not given (and command-line errors), 2 errors.
#pragma once

int belcaster_main(int argc, char **argv);
