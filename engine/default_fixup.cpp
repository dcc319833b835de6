// The engine's default target fix-up: nothing to do. A module that must
// adjust the written target defines its own post_clone_fixup, which takes
// precedence over this weak definition.
#include "module.h"

__attribute__((weak)) int post_clone_fixup(int *, fs_info, tool_options) { return 0; }
