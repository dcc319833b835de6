// Stand-in for the library's thread start (vmfs_thread.cpp): it starts
// threads as the library does, but refuses as many as a test asks.
#pragma once

extern int thread_refusals;  // starts still to refuse
extern int thread_starts;    // threads started
