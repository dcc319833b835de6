// The threads beside the main thread during a run: the progress thread of
// the copy roads (display and JSON status every -f seconds), a road's
// read-ahead thread (prefetch.h) and a module's bitmap-pass progress thread
// (module_services.h). A fatal message ends the process from the main
// thread while they may run; stop_run_threads stops and joins each first,
// so none is left running, or ended and unjoined, at the exit.
#pragma once

// Starts the progress thread (fatal "%s, %i, thread create error\n").
void progress_thread_start();
// Ends it: sets copy_done, wakes it and joins it. Harmless when it never
// started or was already stopped.
void progress_thread_stop();
// Stops every thread of the run that is alive; called by the fatal exit.
void stop_run_threads();
