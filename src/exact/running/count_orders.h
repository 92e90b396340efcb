// Counts a list of orders on worker threads, and hands each count back, in the list's order, as soon as it and all
// the counts before it are known and proven. The work is streams, each of a group of primes for many orders at once;
// the workers form teams, each of which works on one stream at a time, its threads on consecutive ranges of passes.
#pragma once

#include <gmpxx.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "exact/residue/exact_count.h"
#include "exact/storage/state_folder.h"

namespace magic_series {

struct CountSettings {
    int threads = 1;                           // worker threads, at least one
    const StateFolder* stateFolder = nullptr;  // where each finished group is written; none: nothing is written
    int share = 0;                             // this run works out only the groups g with g % shares == share
    int shares = 1;
    bool handsBackCounts = true;  // each order's count once all its groups are known; else only this share's work
    // The most working space all streams take at once: orders beyond a stream's part of it are cut into batches,
    // each a stream of its own.
    std::size_t memoryBytes = std::size_t{768} << 20;
    // The threads of each stream, each on a range of its passes; 0: as many as make the run end soonest.
    int streamThreads = 0;
    // With a state folder: how often each stream saves itself there, in seconds; 0 only when the run is stopped.
    double saveEverySeconds = 1800;
    // Set, by a signal handler say, when the run is to stop: each stream saves itself and ends, and no new one
    // begins. None: the run stops only when it is done or fails.
    const std::atomic<bool>* stopRequest = nullptr;
    // Given, on the calling thread, a line worth telling that does not stop the run: the first save that could not
    // be written. None: such lines are not told.
    std::function<void(const std::string& line)> note = {};
    // Called on the calling thread after one or more streams saved themselves on their schedule.
    std::function<void()> saved = {};
};

// How a run that is one process of several hears of the groups the others work out, and tells them of its own. A
// single run needs neither; each is called on the calling thread only.
struct GroupExchange {
    // Told of each group this run has worked out.
    std::function<void(std::size_t orderIndex, long group)> groupFinished;
    // Called while the run waits, every tenth of a second or so: takes in what the other processes have sent,
    // marking their groups known. Returns a line saying why the run must stop (another process failed), or "".
    std::function<std::string()> takeNews;
};

// Given each order and its count. Returns false to stop: no further count is handed back.
using CountReceiver = std::function<bool(int order, const mpz_class& count)>;

// Told, every tenth of a second or so while the next order is still being worked on, how far this run's part of
// it has got, and how far this run's work as a whole, each from 0 to 1.
using ProgressReceiver = std::function<void(int order, double orderFraction, double runFraction)>;

// interrupted: stopped through CountSettings::stopRequest, every stream at work saved.
enum class CountOutcome { finished, stopped, outOfMemory, stateFailed, unproven, stoppedElsewhere, interrupted };

struct CountResult {
    CountOutcome outcome = CountOutcome::finished;
    int failedOrder = -1;  // with outOfMemory and unproven: the order that could not be counted
    long wrongGroup = -1;  // with unproven: the group without which the others agree, or -1 when no one group does
    std::string error;     // with stateFailed and stoppedElsewhere: what went wrong, in one line
    // With interrupted: for each stream whose save at the stop could not be written, why, and which save the next
    // run goes on from.
    std::vector<std::string> unsaved;
};

// Works out every group of `orders` that is not known yet and falls in this run's share, writing each stream's
// groups to the state folder once the stream has finished them all (and saving streams in progress there). Where the
// run hands back counts, each order's count is proven and handed back in turn as soon as all its groups are known, from
// this run or through `exchange`; otherwise nothing is handed back, and `orders` holds every group this run knows when
// it returns.
//
// Memory: a stream that runs out of it stops the workers; once they have finished what they were doing and ended,
// this thread works out the rest alone, one stream at a time, and an order whose batch does not fit in a stream of
// its own. Only a group that cannot be worked out even then, with nothing else held, makes its order out of memory. The
// receivers are called on the calling thread; if one throws, the workers are stopped and joined first.
CountResult countOrders(std::vector<OrderProgress>& orders,
                        const CountSettings& settings,
                        const CountReceiver& receiveCount,
                        const ProgressReceiver& receiveProgress,
                        const GroupExchange& exchange = {});

}  // namespace magic_series
