// What a run does when it ends before its finish. The run registers with
// the log the hooks a fatal exit runs (the display stops drawing, the run's
// threads are stopped and joined, the JSON status is marked failed, the
// display is closed), and a run stopped by SIGINT or SIGTERM runs the same
// hooks before it ends by that signal (status 130 or 143 to a shell).
#pragma once

// Called once at start-up, after the standard descriptors are guarded and
// before anything that may fail.
void prepare_run_exit();
