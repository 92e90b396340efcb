/*
 * One handler records the first signal and then sets a flag for the run to read. Catching saves
 * the earlier actions, which releasing puts back. Neither atomic is ever cleared, so a stop stays
 * requested.
 */
#include "exact/running/stop_signals.h"

#include <csignal>

namespace magic_series {

namespace {

constexpr int stopSignals[] = {SIGTERM, SIGINT, SIGUSR1};

std::atomic<bool> stopSignalled{false};
std::atomic<int> firstSignal{0};

// What each signal did before the program caught it: a run that saves nothing gives it back.
struct sigaction actionsBefore[3];
bool caught = false;

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "set from a signal handler");

void noteStopSignal(int signal)
{
    int none = 0;
    // Succeeds only while firstSignal is 0: after SIGINT then SIGTERM, the name stays SIGINT.
    firstSignal.compare_exchange_strong(none, signal);
    // Set last, so whoever sees the flag also finds the signal's name.
    stopSignalled.store(true);
}

}  // namespace

void catchStopSignals()
{
    struct sigaction action {};
    action.sa_handler = noteStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int k = 0; k < 3; ++k) {
        // A repeated call must not save noteStopSignal itself as the earlier action.
        sigaction(stopSignals[k], &action, caught ? nullptr : &actionsBefore[k]);
    }
    caught = true;
}

void releaseStopSignals()
{
    if (!caught) {
        return;
    }
    for (int k = 0; k < 3; ++k) {
        sigaction(stopSignals[k], &actionsBefore[k], nullptr);
    }
    caught = false;
    // Raised only after the actions are restored, or the handler would merely note it again.
    if (const int signal = firstSignal.load(); signal != 0) {
        raise(signal);
    }
}

const std::atomic<bool>& stopRequest()
{
    return stopSignalled;
}

const char* stopSignalName()
{
    switch (firstSignal.load()) {
    case SIGTERM:
        return "SIGTERM";
    case SIGINT:
        return "SIGINT";
    case SIGUSR1:
        return "SIGUSR1";
    default:
        return "a signal";
    }
}

}  // namespace magic_series
