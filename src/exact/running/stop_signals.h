// SIGTERM, SIGINT and SIGUSR1 as a request to stop: a run with a state folder saves its streams and ends, to be
// run again later (a batch scheduler's time limit, a preemption, a Ctrl-C).
#pragma once

#include <atomic>

namespace magic_series {

// The exit status of a run that stopped when asked to, its streams saved: running the same command again goes on.
inline constexpr int stoppedToGoOnStatus = 75;

// From now on the three signals set the flag that stopRequest() returns, instead of ending the process. Called first
// thing in main, so that a stop that comes while a run starts up (planning a table, reading its state folder) is
// not lost either.
void catchStopSignals();

// For a run that has nothing to save: the three signals act again as they did when the program started, and one that
// came meanwhile does now what it would have done then.
void releaseStopSignals();

// Set once one of the signals has come.
const std::atomic<bool>& stopRequest();

// The name of the signal that came first, such as "SIGTERM".
const char* stopSignalName();

}  // namespace magic_series
