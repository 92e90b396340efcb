/*
 * Turns SIGTERM, SIGINT and SIGUSR1 into a flag that callers can poll through a reference, and
 * keeps the first signal's number to name it later.
 */
#include "exact/stop_signals.h"

#include <csignal>

namespace magic_series {

namespace {

std::atomic<bool> stopSignalled{false};
std::atomic<int> firstSignal{0};

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "set from a signal handler");

void noteStopSignal(int signal)
{
    int none = 0;
    // Only the first signal replaces the 0, so later ones do not change the name. Stored before
    // the flag: whoever sees the flag set finds the number there.
    firstSignal.compare_exchange_strong(none, signal);
    stopSignalled.store(true);
}

}  // namespace

void catchStopSignals()
{
    struct sigaction action {};
    action.sa_handler = noteStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGUSR1}) {
        sigaction(signal, &action, nullptr);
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
