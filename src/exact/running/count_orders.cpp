// The work is cut into pieces (run_plan.h): for each group of primes, one stream that works out that group for all the
// orders that need it, or, where their working space would outgrow the budget, for a batch of them. The teams of
// workers take the pieces in order, lowest orders first, so that counts arrive in the order they are printed; each
// order's group is marked known as soon as its stream has passed it, and a stream's groups are written to the state
// folder together, in one file, once it has passed them all.
#include "exact/running/count_orders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <ctime>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "common/messages.h"
#include "exact/recurrence/recurrence_count.h"
#include "exact/residue/residue_stream.h"
#include "exact/residue/worker_thread.h"
#include "exact/running/run_plan.h"
#include "exact/storage/state_file_text.h"
#include "exact/storage/stream_files.h"
#include "exact/storage/stream_lock.h"
#include "exact/storage/stream_save.h"

namespace magic_series {

namespace {

// A group of an order, finished.
struct FinishedGroup {
    std::size_t orderIndex;
    long group;
};

// How an order's part of this run is going.
struct OrderTally {
    std::vector<std::size_t> pieces;  // the places in SharedState::pieces of the streams it is in
    std::vector<long> blocksNeeded;   // in each of them
    long groupsLeft = 0;              // guarded by the mutex
};

struct SharedState {
    std::vector<OrderProgress>& orders;
    const CountSettings& settings;
    RunPlan plan{};
    std::vector<long> pieceBlocks{};  // each piece's length, that of its largest order
    std::vector<OrderTally> tallies{};
    std::unique_ptr<std::atomic<long>[]> blocksDone {
    };  // for each piece
    std::atomic<std::size_t> nextPiece{0};
    std::atomic<bool> stopping{false};
    std::mutex mutex{};
    std::condition_variable changed{};
    // All guarded by the mutex.
    std::vector<std::uint8_t> piecesDone{};
    std::vector<FinishedGroup> finished{};  // groups finished and not yet told to the exchange
    bool memoryShort = false;               // a worker ran out of memory: the others stop taking pieces
    std::size_t bytesHeld = 0;              // the working space of the pieces at work
    int workersRunning = 0;
    std::string stateError{};
    std::vector<std::string> notes{};     // lines for CountSettings::note, not yet told
    int untoldSaves = 0;                  // saves made on schedule, not yet told to CountSettings::saved
    bool saveFailureTold = false;         // a save that could not be written has been told of
    std::vector<std::string> unsaved{};   // for CountResult::unsaved
    std::vector<std::size_t> deferred{};  // pieces whose streams another live run holds, to come back to
    bool locksUnsupportedTold = false;
    bool furtherSaveTold = false;
};

void stopWithError(SharedState& state, const std::string& error)
{
    {
        const std::lock_guard<std::mutex> lock(state.mutex);
        if (state.stateError.empty()) {
            state.stateError = error;
        }
    }
    state.stopping = true;
    state.changed.notify_all();
}

// Takes in an order's group from a stream. False when the run stops. The group is written to the state folder with
// the others of its stream, once the stream has handed them all back.
bool finishGroup(SharedState& state, std::size_t orderIndex, long group, const std::vector<Residue>& counts)
{
    OrderProgress& order = state.orders[orderIndex];
    {
        const std::lock_guard<std::mutex> lock(state.mutex);
        if (order.known[static_cast<std::size_t>(group)]) {
            return !state.stopping;  // worked out alone before, when this order's batch did not fit
        }
    }
    const PrimeGroup place = primeGroup(order.plan, group);
    std::copy(counts.begin(), counts.end(), order.residues.begin() + static_cast<long>(place.first));
    {
        const std::lock_guard<std::mutex> lock(state.mutex);
        order.known[static_cast<std::size_t>(group)] = 1;
        --state.tallies[orderIndex].groupsLeft;
        state.finished.push_back({orderIndex, group});
    }
    state.changed.notify_all();
    return !state.stopping;
}

bool stopRequested(const SharedState& state)
{
    return state.settings.stopRequest != nullptr && state.settings.stopRequest->load();
}

// "40 s", "12 min", "3 h 5 min".
std::string timeSpan(long seconds)
{
    if (seconds < 120) {
        return std::to_string(seconds) + " s";
    }
    if (seconds < 7200) {
        return std::to_string(seconds / 60) + " min";
    }
    return std::to_string(seconds / 3600) + " h " + std::to_string(seconds % 3600 / 60) + " min";
}

// Which save a stream goes on from in the next run: the save at `path` (none: "") as it is on the disk now.
std::string goesOnFrom(const std::string& path)
{
    struct stat status {};
    if (path.empty() || stat(path.c_str(), &status) != 0) {
        return "that stream goes on from its start";
    }
    const long age = static_cast<long>(std::time(nullptr) - status.st_mtime);
    return "that stream goes on from its save before, written " + timeSpan(std::max(0L, age)) + " ago";
}

// Whether the stream's save in the folder is further on than `fraction`: then it is another run's of the same stream
// (where the file system takes no locks, two runs of one share can work on one stream), and is kept, once told.
bool furtherOnThere(SharedState& state, const std::string& ownSave, const OrderPlan& largest, double fraction)
{
    if (access(ownSave.c_str(), F_OK) != 0 || savedFraction(ownSave, largest, largest.method) <= fraction) {
        return false;
    }
    const std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.furtherSaveTold) {
        state.furtherSaveTold = true;
        state.notes.push_back("stream save " + shownArgument(ownSave) +
                              " is further on than this run's stream, another run's: it is kept, not replaced");
    }
    return true;
}

// A save made on schedule, told on the calling thread (one made at a stop is told by the stop line).
void countSave(SharedState& state, bool atStop)
{
    if (!atStop) {
        const std::lock_guard<std::mutex> lock(state.mutex);
        ++state.untoldSaves;
    }
}

// A save that could not be written (no room, a quota, a failing disk) ends nothing: the save before stays as it was,
// the stream goes on, and the first such failure of the run is told. One at a stop is told with the stop.
void saveFailed(SharedState& state, const std::string& error, bool atStop, const std::string& saveBefore)
{
    const std::lock_guard<std::mutex> lock(state.mutex);
    if (atStop) {
        state.unsaved.push_back(error + ", and " + goesOnFrom(saveBefore));
    } else if (!state.saveFailureTold) {
        state.notes.push_back(
            error + "; the run goes on, and " +
            (saveBefore.empty() ? "that stream has no save yet" : "that stream's save before is kept") +
            " (no further failed save is told)");
    }
    state.saveFailureTold = true;
}

// One stream: group `group` of the orders at `orderIndices`, each marked known as the stream passes it and all
// written to the state folder at its end, counting its blocks in `blocksDone`. With a state folder, the stream goes on
// from its save there, if there is one, and saves itself every so often and when the run is asked to stop.
StreamEnd runStream(SharedState& state,
                    const std::vector<std::size_t>& orderIndices,
                    long group,
                    std::atomic<long>& blocksDone,
                    const std::function<void()>& onBlock)
{
    std::vector<int> orders;
    for (const std::size_t orderIndex : orderIndices) {
        orders.push_back(state.orders[orderIndex].plan.order);
    }
    // The stream's plan of its largest order, whichever method counts that order's other groups.
    const OrderPlan largest = singleMethodPlan(state.orders[orderIndices.back()].plan.order,
                                               state.orders[orderIndices.back()].plan.dimension);
    // Every order of the stream has the same primes in this group: the largest's.
    const OrderPlan& largestPlan = state.orders[orderIndices.back()].plan;
    GroupResidues primes;
    std::copy_n(
        largestPlan.primes.begin() +
            static_cast<long>(primeGroup(largestPlan, planGroup(largestPlan, CountMethod::stream, group)).first),
        primesPerGroup,
        primes.begin());

    // A save goes on with all its orders, those of other runs' tables too: their groups are not taken in.
    constexpr std::size_t notInThisRun = static_cast<std::size_t>(-1);
    std::vector<std::size_t> indices = orderIndices;
    FoundSave save;
    StreamStateReader reader;
    const StateFolder* const folder = state.settings.stateFolder;
    try {
        if (folder != nullptr && findStreamSave(*folder, group, orders, save)) {
            reader = streamSaveReader(save.path);
            indices.clear();
            for (const int n : save.orders) {
                const auto at = std::find(orders.begin(), orders.end(), n);
                indices.push_back(at == orders.end() ? notInThisRun
                                                     : orderIndices[static_cast<std::size_t>(at - orders.begin())]);
            }
            orders = save.orders;
        }
    } catch (const FileError& error) {
        stopWithError(state, error.what());
        return StreamEnd::stopped;
    }
    // The stream's own save; one of the version before, named otherwise, is removed once it is of no more use.
    const std::string ownSave =
        folder != nullptr ? folder->path + "/" + streamSaveName(group, folder->dimension, orders) : "";
    std::string earlierSave = save.path != ownSave ? save.path : "";
    std::string savedBefore = save.path;  // the save that the next run would go on from

    using Clock = std::chrono::steady_clock;
    const auto every =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(state.settings.saveEverySeconds));
    auto nextSave = Clock::now() + every;
    std::vector<std::uint8_t> handedBack(orders.size());
    std::vector<std::vector<Residue>> handedResidues(orders.size());
    StreamCallbacks callbacks{
        [&](std::size_t k, const GroupResidues& counts) {
            handedBack[k] = 1;
            handedResidues[k].assign(counts.begin(), counts.end());
            if (indices[k] == notInThisRun) {
                return !state.stopping.load();
            }
            const OrderPlan& plan = state.orders[indices[k]].plan;
            return finishGroup(state, indices[k], planGroup(plan, CountMethod::stream, group), handedResidues[k]);
        },
        [&] {
            ++blocksDone;
            if (state.stopping) {
                return false;
            }
            onBlock();
            return true;
        }};
    callbacks.stopNow = [&] {
        return state.stopping || stopRequested(state);
    };
    if (state.settings.stateFolder != nullptr) {
        callbacks.saveDue = [&] {
            return stopRequested(state) || (state.settings.saveEverySeconds > 0 && Clock::now() >= nextSave);
        };
        callbacks.save = [&](long blocks, const StreamStateWriter& writeState) {
            const bool atStop = stopRequested(state);
            try {
                if (furtherOnThere(state,
                                   ownSave,
                                   largest,
                                   static_cast<double>(blocks) / static_cast<double>(blocksPerGroup(largest)))) {
                    nextSave = Clock::now() + every;
                    return !atStop && !stopRequested(state);
                }
                writeStreamSave(*folder, group, orders, writeState);
                savedBefore = ownSave;
                countSave(state, atStop);
            } catch (const FileError& error) {
                saveFailed(state, error.what(), atStop, savedBefore);
            }
            try {
                if (!earlierSave.empty() && savedBefore == ownSave) {
                    removeStreamSave(earlierSave);
                    earlierSave.clear();
                }
            } catch (const FileError& error) {
                stopWithError(state, error.what());
                return false;
            }
            nextSave = Clock::now() + every;
            return !atStop && !stopRequested(state);
        };
    }
    const StreamEnd end = countModuloPrimes(
        orders, largest.dimension, primes, state.plan.streamThreads, callbacks, reader ? &reader : nullptr);
    if (end == StreamEnd::saveRefused) {
        stopWithError(state,
                      "stream save " + shownArgument(save.path) +
                          " does not fit its stream: it holds other primes or values no residue has; remove it to "
                          "work out its stream from the start");
        return StreamEnd::stopped;
    }
    // Once every order has been handed back, the stream's groups are written, and its save is of no more use, also
    // where the run was stopped meanwhile.
    if (state.settings.stateFolder != nullptr &&
        std::all_of(handedBack.begin(), handedBack.end(), [](std::uint8_t handed) { return handed != 0; })) {
        try {
            writeStreamGroups(*state.settings.stateFolder,
                              group,
                              orders,
                              std::vector<Residue>(primes.begin(), primes.end()),
                              handedResidues);
            removeStreamSave(ownSave);
            if (!earlierSave.empty()) {
                removeStreamSave(earlierSave);
            }
        } catch (const FileError& error) {
            stopWithError(state, error.what());
            return StreamEnd::stopped;
        }
    }
    return end;
}

// The state of a group of the recurrence as its save holds it: the group's primes, the residues of the primes done,
// and where the next stands. Saves of earlier versions held no primes (their groups were four primes below 2^60):
// their first word, the primes done, is below the five primes a group has now, and they are refused.
struct RecurrenceGroupState {
    std::vector<Residue> primes;
    std::vector<Residue> done;
    RecurrenceState next;
};

bool writeRecurrenceGroupState(const RecurrenceGroupState& saved, const StateBytesOut& out)
{
    const std::uint64_t sizes[] = {
        saved.primes.size(), saved.done.size(), static_cast<std::uint64_t>(saved.next.term), saved.next.sum.size()};
    return out(sizes, sizeof sizes) && out(saved.primes.data(), saved.primes.size() * sizeof(Residue)) &&
           out(saved.done.data(), saved.done.size() * sizeof(Residue)) &&
           out(saved.next.sum.data(), saved.next.sum.size() * sizeof(std::uint64_t));
}

enum class SavedGroup { read, otherPrimes, doesNotFit };

// Whether the save holds the state of this group's primes, and fits them (what it holds is checked against the
// primes by the recurrence).
SavedGroup readRecurrenceGroupState(const OrderPlan& plan,
                                    const std::vector<Residue>& primes,
                                    const StateBytesIn& in,
                                    RecurrenceGroupState& saved)
{
    std::uint64_t sizes[4] = {};
    if (!in(sizes, sizeof sizes)) {
        return SavedGroup::doesNotFit;
    }
    if (sizes[0] != primes.size()) {
        return SavedGroup::otherPrimes;
    }
    saved.primes.resize(primes.size());
    if (!in(saved.primes.data(), saved.primes.size() * sizeof(Residue))) {
        return SavedGroup::doesNotFit;
    }
    if (saved.primes != primes) {
        return SavedGroup::otherPrimes;
    }
    if (sizes[1] >= static_cast<std::uint64_t>(recurrencePrimesPerGroup) ||
        sizes[2] > static_cast<std::uint64_t>(plan.order) ||
        sizes[3] > static_cast<std::uint64_t>(recurrenceDegree(plan.order))) {
        return SavedGroup::doesNotFit;
    }
    saved.done.resize(sizes[1]);
    saved.next.term = static_cast<long>(sizes[2]);
    saved.next.sum.resize(sizes[3]);
    return in(saved.done.data(), saved.done.size() * sizeof(Residue)) &&
                   in(saved.next.sum.data(), saved.next.sum.size() * sizeof(std::uint64_t))
               ? SavedGroup::read
               : SavedGroup::doesNotFit;
}

// One group of an order by the recurrence, a prime after another, counting its steps in `blocksDone`: marked known
// and written to the state folder at its end. With a state folder, it goes on from its save there, if there is one,
// and saves itself every so often and when the run is asked to stop.
StreamEnd runRecurrence(SharedState& state,
                        std::size_t orderIndex,
                        long group,
                        std::atomic<long>& blocksDone,
                        const std::function<void()>& onBlock)
{
    // The group is one of the order's own or its witness: its place among the order's groups, and the plan of the
    // recurrence's groups that its save and files follow.
    const OrderPlan& orderPlan = state.orders[orderIndex].plan;
    const long ownGroup = planGroup(orderPlan, CountMethod::recurrence, group);
    const PrimeGroup place = primeGroup(orderPlan, ownGroup);
    const OrderPlan plan = singleMethodPlan(orderPlan.order, orderPlan.dimension, CountMethod::recurrence);
    const std::vector<int> orders = {plan.order};
    const StateFolder* const folder = state.settings.stateFolder;
    const std::vector<Residue> primes(orderPlan.primes.begin() + static_cast<long>(place.first),
                                      orderPlan.primes.begin() + static_cast<long>(place.first) + place.size);
    RecurrenceGroupState saved;
    FoundSave save;
    try {
        if (folder != nullptr && findStreamSave(*folder, group, orders, save, CountMethod::recurrence)) {
            SavedGroup read = SavedGroup::doesNotFit;
            const bool whole = streamSaveReader(save.path)([&](const StateBytesIn& in) {
                read = readRecurrenceGroupState(plan, primes, in, saved);
                return read == SavedGroup::read;
            });
            if (read == SavedGroup::otherPrimes) {
                throw FileError("stream save " + shownArgument(save.path) +
                                " holds the state of other primes than its group's (an earlier version's, below "
                                "2^60): remove it to work out its group from the start");
            }
            if (!whole) {
                throw FileError("stream save " + shownArgument(save.path) +
                                " does not fit its group: it holds more than the group has; remove it to work out "
                                "its group from the start");
            }
        }
    } catch (const FileError& error) {
        stopWithError(state, error.what());
        return StreamEnd::stopped;
    }
    const std::string ownSave =
        folder != nullptr
            ? folder->path + "/" + streamSaveName(group, folder->dimension, orders, CountMethod::recurrence)
            : "";
    std::string savedBefore = save.path;
    const long stepsPerPrime = recurrenceSteps(plan.order, plan.dimension);
    blocksDone += static_cast<long>(saved.done.size()) * stepsPerPrime + saved.next.term;

    using Clock = std::chrono::steady_clock;
    const auto every =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(state.settings.saveEverySeconds));
    auto nextSave = Clock::now() + every;
    std::vector<Residue> residues = saved.done;
    bool resuming = !save.path.empty();
    RecurrenceCallbacks callbacks{[&] {
        ++blocksDone;
        if (state.stopping || (folder == nullptr && stopRequested(state))) {
            return false;
        }
        onBlock();
        return true;
    }};
    if (folder != nullptr) {
        callbacks.saveDue = [&] {
            return stopRequested(state) || (state.settings.saveEverySeconds > 0 && Clock::now() >= nextSave);
        };
        callbacks.save = [&](const RecurrenceState& next) {
            const bool atStop = stopRequested(state);
            const RecurrenceGroupState now{primes, residues, next};
            try {
                const double steps = static_cast<double>(recurrenceSteps(plan.order, plan.dimension));
                if (furtherOnThere(state,
                                   ownSave,
                                   plan,
                                   (static_cast<double>(residues.size()) * steps + static_cast<double>(next.term)) /
                                       (steps * recurrencePrimesPerGroup))) {
                    nextSave = Clock::now() + every;
                    return !atStop && !stopRequested(state);
                }
                writeStreamSave(
                    *folder,
                    group,
                    orders,
                    [&](const StateBytesOut& out) { return writeRecurrenceGroupState(now, out); },
                    CountMethod::recurrence);
                savedBefore = ownSave;
                countSave(state, atStop);
            } catch (const FileError& error) {
                saveFailed(state, error.what(), atStop, savedBefore);
            }
            nextSave = Clock::now() + every;
            return !atStop && !stopRequested(state);
        };
    }
    try {
        while (residues.size() < static_cast<std::size_t>(place.size)) {
            Residue residue = 0;
            const RecurrenceEnd end = recurrenceCount(plan.order,
                                                      plan.dimension,
                                                      orderPlan.primes[place.first + residues.size()],
                                                      callbacks,
                                                      resuming && saved.next.term > 0 ? &saved.next : nullptr,
                                                      residue);
            resuming = false;
            if (end == RecurrenceEnd::stateRefused) {
                stopWithError(state,
                              "stream save " + shownArgument(save.path) +
                                  " does not fit its group: it holds values no residue has; remove it to work out its "
                                  "group from the start");
                return StreamEnd::stopped;
            }
            if (end == RecurrenceEnd::stopped) {
                return StreamEnd::stopped;
            }
            residues.push_back(residue);
        }
    } catch (const std::bad_alloc&) {
        return StreamEnd::outOfMemory;
    }
    finishGroup(state, orderIndex, ownGroup, residues);
    if (folder != nullptr) {
        try {
            writeStreamGroups(*folder, group, orders, primes, {residues}, CountMethod::recurrence);
            removeStreamSave(ownSave);
        } catch (const FileError& error) {
            stopWithError(state, error.what());
            return StreamEnd::stopped;
        }
    }
    return StreamEnd::finished;
}

// Takes in the piece's groups where another run has written them since this one read the folder (a second copy of
// the share, which held the stream until it was done). False when they are not all there.
bool takeWrittenElsewhere(SharedState& state, std::size_t index)
{
    const StreamPiece& piece = state.plan.pieces[index];
    const OrderPlan& largest = state.orders[piece.orderIndices.back()].plan;
    const std::string path = streamFilePath(
        state.settings.stateFolder->path, piece.group, largest.order, largest.dimension, pieceMethod(piece));
    std::string text;
    if (!readStateFile(path, text)) {
        return false;
    }
    GroupCounts groupCounts{largest.dimension, pieceMethod(piece)};
    int shares = 0;
    const auto written = parseStreamFile(path, text, piece.group, largest.order, groupCounts, shares);
    for (const std::size_t orderIndex : piece.orderIndices) {
        if (written.count(state.orders[orderIndex].plan.order) == 0) {
            return false;
        }
    }
    for (const std::size_t orderIndex : piece.orderIndices) {
        const long group = pieceGroup(state.orders[orderIndex].plan, piece);
        {
            const std::lock_guard<std::mutex> lock(state.mutex);
            state.orders[orderIndex].sources[static_cast<std::size_t>(group)] = path;  // named if wrong
        }
        finishGroup(state, orderIndex, group, written.at(state.orders[orderIndex].plan.order));
    }
    return true;
}

// Works out piece `index`. False if memory ran out for the work; true also when the run is being stopped meanwhile,
// and when another live run holds the piece's stream (`busy`: this run comes back to it).
bool runPiece(SharedState& state, std::size_t index, const std::function<void()>& onBlock, bool* busy = nullptr)
{
    const StreamPiece& piece = state.plan.pieces[index];
    // Held until the piece is done with, however that ends.
    struct HeldLock {
        std::string folder;
        std::string name;
        Descriptor lock;
        ~HeldLock()
        {
            unlockStream(folder, name, lock);
        }
    } held;
    if (const StateFolder* folder = state.settings.stateFolder) {
        const OrderPlan& largest = state.orders[piece.orderIndices.back()].plan;
        held.folder = folder->path;
        held.name = streamLockName(piece.group, largest.order, largest.dimension, pieceMethod(piece));
        Descriptor& lock = held.lock;
        const std::string& lockName = held.name;
        try {
            StreamLockState locked = lockStream(folder->path, lockName, lock);
            if (locked == StreamLockState::busy && busy != nullptr) {
                *busy = true;
                return true;
            }
            // Worked out alone (the workers ended): the other run's stream is waited for.
            while (locked == StreamLockState::busy && !stopRequested(state)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                locked = lockStream(folder->path, lockName, lock);
            }
            if (locked == StreamLockState::busy) {
                return true;
            }
            if (locked == StreamLockState::unsupported) {
                const std::lock_guard<std::mutex> guard(state.mutex);
                if (!state.locksUnsupportedTold) {
                    state.locksUnsupportedTold = true;
                    state.notes.push_back("the file system of state folder " + shownArgument(folder->path) +
                                          " takes no locks: two runs of one share at once would work out the same "
                                          "streams");
                }
            }
            if (locked == StreamLockState::held && takeWrittenElsewhere(state, index)) {
                const std::lock_guard<std::mutex> guard(state.mutex);
                state.piecesDone[index] = 1;
                return true;
            }
        } catch (const FileError& error) {
            stopWithError(state, error.what());
            return true;
        }
    }
    const StreamEnd end =
        piece.recurrence
            ? runRecurrence(state, piece.orderIndices.front(), piece.group, state.blocksDone[index], onBlock)
            : runStream(state, piece.orderIndices, piece.group, state.blocksDone[index], onBlock);
    if (end == StreamEnd::outOfMemory) {
        return false;
    }
    if (end == StreamEnd::finished) {
        const std::lock_guard<std::mutex> lock(state.mutex);
        state.piecesDone[index] = 1;
    }
    return true;
}

// A piece whose stream another live run holds. A share's run (which prints no counts) comes back to it once, after its
// other pieces, and then leaves it to that run with a line saying so; a run that prints the counts waits for it,
// looking again every half second, and takes in the groups the other run writes (or goes on from its saves).
void leaveOrComeBack(SharedState& state, std::size_t index, bool cameBack)
{
    const StreamPiece& piece = state.plan.pieces[index];
    std::unique_lock<std::mutex> lock(state.mutex);
    if (!state.settings.handsBackCounts && cameBack) {
        const OrderPlan& largest = state.orders[piece.orderIndices.back()].plan;
        state.notes.push_back("group " + std::to_string(pieceGroup(largest, piece)) + " of order " +
                              std::to_string(largest.order) +
                              " is being worked out by another run, which holds its lock: left to it");
        state.piecesDone[index] = 1;
        for (const std::size_t orderIndex : piece.orderIndices) {
            --state.tallies[orderIndex].groupsLeft;
        }
        state.changed.notify_all();
        return;
    }
    if (cameBack) {
        state.changed.wait_for(lock, std::chrono::milliseconds(500), [&] { return state.stopping.load(); });
    }
    state.deferred.push_back(index);
}

// One piece after another, until none is left, the run stops, or memory runs short.
void runWorker(SharedState& state)
{
    while (!state.stopping && !stopRequested(state)) {
        {
            const std::lock_guard<std::mutex> lock(state.mutex);
            if (state.memoryShort) {
                break;
            }
        }
        std::size_t taken = state.nextPiece++;
        bool deferred = false;
        if (taken >= state.plan.pieces.size()) {
            // Every piece is taken: those another run held, once more.
            const std::lock_guard<std::mutex> lock(state.mutex);
            if (state.deferred.empty()) {
                break;
            }
            taken = state.deferred.front();
            state.deferred.erase(state.deferred.begin());
            deferred = true;
        }
        // A piece waits until its working space fits beside the others' in the run's memory, unless it would be
        // alone: the recurrence's groups take hundreds of megabytes each, and one for each worker may not fit, nor
        // can their library's allocations fail and be tried again.
        const std::size_t bytes = pieceBytes(state.orders, state.plan.pieces[taken], state.plan.streamThreads);
        {
            std::unique_lock<std::mutex> lock(state.mutex);
            // A stop asked for by a signal is seen within a tenth of a second.
            while (!(state.bytesHeld == 0 || state.bytesHeld + bytes <= state.settings.memoryBytes ||
                     state.stopping.load() || state.memoryShort || stopRequested(state))) {
                state.changed.wait_for(lock, std::chrono::milliseconds(100));
            }
            // Stopped meanwhile: the piece is not begun, so that it leaves no save of its start.
            if (state.stopping || state.memoryShort || stopRequested(state)) {
                break;
            }
            state.bytesHeld += bytes;
        }
        bool busy = false;
        const bool ran = runPiece(
            state, taken, [] {}, &busy);
        {
            const std::lock_guard<std::mutex> lock(state.mutex);
            state.bytesHeld -= bytes;
            state.memoryShort = state.memoryShort || !ran;
        }
        state.changed.notify_all();
        if (!ran) {
            break;
        }
        if (busy) {
            leaveOrComeBack(state, taken, deferred);
        }
    }
    {
        const std::lock_guard<std::mutex> lock(state.mutex);
        --state.workersRunning;
    }
    state.changed.notify_all();
}

void* workerEntry(void* state)
{
    runWorker(*static_cast<SharedState*>(state));
    return nullptr;
}

// The worker threads, joined however the run ends.
struct Workers {
    SharedState& state;
    std::vector<WorkerThread> threads;

    void start(int count)
    {
        for (int t = 0; t < count; ++t) {
            {
                const std::lock_guard<std::mutex> lock(state.mutex);
                ++state.workersRunning;
            }
            WorkerThread worker;
            if (!startWorkerThread(worker, workerEntry, &state)) {
                const std::lock_guard<std::mutex> lock(state.mutex);
                --state.workersRunning;
                break;  // fewer workers than asked for
            }
            threads.push_back(worker);
        }
    }

    // Waits for every worker to end, and gives back its stack.
    void join()
    {
        for (WorkerThread& worker : threads) {
            joinWorkerThread(worker);
        }
        threads.clear();
    }

    ~Workers()
    {
        state.stopping = true;
        state.changed.notify_all();
        join();
    }
};

// The blocks of a stream up to order `plan`, or the steps of a group of the recurrence.
long workBlocks(const OrderPlan& plan, CountMethod method)
{
    return method == CountMethod::stream ? blocksPerGroup(plan)
                                         : recurrenceSteps(plan.order, plan.dimension) * recurrencePrimesPerGroup;
}

// The pieces of this run's share, and each order's part in them.
void planPieces(SharedState& state)
{
    const CountSettings& settings = state.settings;
    // A run counts the series of one dimension.
    StreamCosts costs{typicalRates, state.orders.empty() ? 2 : state.orders.front().plan.dimension, {}, {}, 1, {}};
    state.plan = planRun(state.orders,
                         settings.threads,
                         settings.memoryBytes,
                         settings.share,
                         settings.shares,
                         settings.streamThreads,
                         costs);
    for (const StreamPiece& piece : state.plan.pieces) {
        state.pieceBlocks.push_back(workBlocks(state.orders[piece.orderIndices.back()].plan, pieceMethod(piece)));
    }
    state.tallies.resize(state.orders.size());
    for (std::size_t p = 0; p < state.plan.pieces.size(); ++p) {
        const StreamPiece& piece = state.plan.pieces[p];
        for (const std::size_t index : piece.orderIndices) {
            state.tallies[index].pieces.push_back(p);
            state.tallies[index].blocksNeeded.push_back(workBlocks(state.orders[index].plan, pieceMethod(piece)));
            ++state.tallies[index].groupsLeft;
        }
    }
    state.piecesDone.resize(state.plan.pieces.size());
    state.blocksDone = std::make_unique<std::atomic<long>[]>(state.plan.pieces.size());
}

// The order's pieces that are not done, worked out on this thread with no worker left. False if memory ran out for
// one of them.
bool runPiecesAlone(SharedState& state, std::size_t index, const std::function<void()>& onBlock)
{
    for (const std::size_t p : state.tallies[index].pieces) {
        if (stopRequested(state)) {
            return true;
        }
        const StreamPiece& piece = state.plan.pieces[p];
        const long group = pieceGroup(state.orders[index].plan, piece);
        if (state.piecesDone[p] || state.orders[index].known[static_cast<std::size_t>(group)] ||
            runPiece(state, p, onBlock)) {
            continue;
        }
        // Where the stream of a batch does not fit, the order's own may: the larger orders beside it must not keep
        // a smaller one from being counted.
        std::atomic<long> ownBlocks{0};
        if (piece.orderIndices.size() == 1 ||
            runStream(state, {index}, piece.group, ownBlocks, onBlock) == StreamEnd::outOfMemory) {
            return false;
        }
    }
    return true;
}

// How far this run's streams have got towards an order, from 0 to 1.
double orderFraction(const SharedState& state, const OrderTally& tally)
{
    long done = 0;
    long needed = 0;
    for (std::size_t k = 0; k < tally.pieces.size(); ++k) {
        done += std::min(state.blocksDone[tally.pieces[k]].load(), tally.blocksNeeded[k]);
        needed += tally.blocksNeeded[k];
    }
    return needed > 0 ? static_cast<double>(done) / static_cast<double>(needed) : 1.0;
}

// How far this run's streams have got altogether, from 0 to 1.
double runFraction(const SharedState& state)
{
    long done = 0;
    long needed = 0;
    for (std::size_t p = 0; p < state.plan.pieces.size(); ++p) {
        done += std::min(state.blocksDone[p].load(), state.pieceBlocks[p]);
        needed += state.pieceBlocks[p];
    }
    return needed > 0 ? static_cast<double>(done) / static_cast<double>(needed) : 1.0;
}

bool allKnown(const OrderProgress& order)
{
    return std::all_of(order.known.begin(), order.known.end(), [](std::uint8_t known) { return known != 0; });
}

// Tells the exchange of the groups finished since it was last told, and takes in its news. Called with the mutex
// held. Returns why the run must stop, or "".
std::string exchangeNews(SharedState& state, const GroupExchange& exchange)
{
    if (exchange.groupFinished) {
        for (const FinishedGroup& finished : state.finished) {
            exchange.groupFinished(finished.orderIndex, finished.group);
        }
    }
    state.finished.clear();
    return exchange.takeNews ? exchange.takeNews() : "";
}

// Tells the lines noted since the last call, and whether a stream saved itself meanwhile, on the calling thread,
// with the mutex not held.
void tellNotes(SharedState& state)
{
    std::vector<std::string> notes;
    int saves = 0;
    {
        const std::lock_guard<std::mutex> lock(state.mutex);
        notes.swap(state.notes);
        std::swap(saves, state.untoldSaves);
    }
    for (const std::string& line : notes) {
        if (state.settings.note) {
            state.settings.note(line);
        }
    }
    if (saves > 0 && state.settings.saved) {
        state.settings.saved();
    }
}

}  // namespace

CountResult countOrders(std::vector<OrderProgress>& orders,
                        const CountSettings& settings,
                        const CountReceiver& receiveCount,
                        const ProgressReceiver& receiveProgress,
                        const GroupExchange& exchange)
{
    if (settings.handsBackCounts && settings.shares > 1 && !exchange.takeNews) {
        throw std::invalid_argument("a share hands back counts only where other processes send their groups");
    }
    SharedState state{.orders = orders, .settings = settings};
    planPieces(state);
    Workers workers{state, {}};
    workers.start(static_cast<int>(std::min(static_cast<std::size_t>(state.plan.teams), state.plan.pieces.size())));

    CountResult result;
    for (std::size_t index = 0; index < orders.size(); ++index) {
        OrderProgress& order = orders[index];
        OrderTally& tally = state.tallies[index];
        const auto showProgress = [&] {
            receiveProgress(order.plan.order, orderFraction(state, tally), runFraction(state));
        };
        // Done when this run's pieces of the order are, and, where it hands back counts, when every group of the
        // order is known, wherever it was worked out.
        const auto settled = [&] {
            return (tally.groupsLeft == 0 && (!settings.handsBackCounts || allKnown(order))) ||
                   !state.stateError.empty() ||
                   (tally.groupsLeft > 0 && (state.memoryShort || state.workersRunning == 0)) ||
                   (stopRequested(state) && state.workersRunning == 0);
        };
        for (;;) {
            bool alone = false;
            {
                std::unique_lock<std::mutex> lock(state.mutex);
                for (;;) {
                    result.error = exchangeNews(state, exchange);
                    if (!result.error.empty()) {
                        result.outcome = CountOutcome::stoppedElsewhere;
                        return result;
                    }
                    if (settled()) {
                        break;
                    }
                    const auto newsOrSettled = [&] {
                        return settled() || !state.finished.empty();
                    };
                    if (!state.changed.wait_for(lock, std::chrono::milliseconds(100), newsOrSettled)) {
                        lock.unlock();
                        tellNotes(state);
                        showProgress();
                        lock.lock();
                    }
                }
                alone = tally.groupsLeft > 0 && state.stateError.empty() && !stopRequested(state);
            }
            if (!alone) {
                break;
            }
            // The workers finish what they are doing and end; what is left, this thread does without them.
            workers.join();
            auto lastShown = std::chrono::steady_clock::now();
            const bool counted = runPiecesAlone(state, index, [&] {
                const auto now = std::chrono::steady_clock::now();
                if (now - lastShown >= std::chrono::milliseconds(100)) {
                    lastShown = now;
                    showProgress();
                }
            });
            if (state.stateError.empty() && !counted) {
                result.outcome = CountOutcome::outOfMemory;
                result.failedOrder = order.plan.order;
                return result;
            }
        }
        if (!state.stateError.empty()) {
            result.outcome = CountOutcome::stateFailed;
            result.error = state.stateError;
            return result;
        }
        if (tally.groupsLeft > 0 || (settings.handsBackCounts && !allKnown(order))) {
            // Every worker has ended: each stream at work has saved, or said why it could not.
            tellNotes(state);
            result.outcome = CountOutcome::interrupted;
            const std::lock_guard<std::mutex> lock(state.mutex);
            result.unsaved = state.unsaved;
            return result;
        }
        if (settings.handsBackCounts) {
            const ProvenCount proven = proveCount(order.plan, order.residues);
            if (!proven.proven) {
                result.outcome = CountOutcome::unproven;
                result.failedOrder = order.plan.order;
                result.wrongGroup = proven.wrongGroup;
                return result;
            }
            if (!receiveCount(order.plan.order, proven.count)) {
                result.outcome = CountOutcome::stopped;
                return result;
            }
        }
    }
    // The workers write their streams' groups once each stream has handed them all back: the run is done when
    // they are written.
    state.stopping = true;
    state.changed.notify_all();
    workers.join();
    tellNotes(state);
    const std::lock_guard<std::mutex> lock(state.mutex);
    exchangeNews(state, exchange);  // the last groups finished
    if (!state.stateError.empty()) {
        result.outcome = CountOutcome::stateFailed;
        result.error = state.stateError;
    }
    return result;
}

double savedFraction(const std::string& path, const OrderPlan& plan, CountMethod method)
{
    double fraction = -1;
    readSaveStart(path, [&](const StateBytesIn& in) {
        if (method == CountMethod::stream) {
            long blocks = 0;
            if (readStreamPosition(in, blocks)) {
                fraction = static_cast<double>(blocks) / static_cast<double>(std::max(1L, blocksPerGroup(plan)));
            }
            return true;
        }
        // As writeRecurrenceGroupState writes them: the group's primes, the primes done, the next's step.
        std::uint64_t sizes[4] = {};
        if (in(sizes, sizeof sizes) && sizes[0] == static_cast<std::uint64_t>(recurrencePrimesPerGroup)) {
            const double steps = static_cast<double>(recurrenceSteps(plan.order, plan.dimension));
            fraction = (static_cast<double>(sizes[1]) * steps + static_cast<double>(sizes[2])) /
                       (steps * recurrencePrimesPerGroup);
        }
        return true;
    });
    return std::clamp(fraction, -1.0, 1.0);
}

}  // namespace magic_series
