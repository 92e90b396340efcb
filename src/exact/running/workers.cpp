// The workers of a run: each takes one piece after another, waiting until its working space fits beside the others'
// in the run's memory, and holding the piece's lock in the state folder while it works on it; where another live run
// holds that lock, the piece is come back to, or left to that run.
#include "exact/running/workers.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/messages.h"
#include "exact/recurrence/recurrence_count.h"
#include "exact/running/pieces.h"
#include "exact/storage/state_file_text.h"
#include "exact/storage/stream_files.h"
#include "exact/storage/stream_lock.h"

namespace magic_series {

namespace {

// Takes in the piece's groups where another run has written them since this one read the folder (a second copy of
// the share, which held the stream until it was done). False when they are not all there.
bool takeWrittenElsewhere(SharedState& state, std::size_t index)
{
    const StreamPiece& piece = state.plan.pieces[index];
    const OrderPlan& largest = state.orders[piece.orderIndices.back()].plan;
    const std::string path = groupsFilePath(
        state.settings.stateFolder->path, piece.group, largest.order, largest.dimension, pieceMethod(piece));
    std::string text;
    if (!readStateFile(path, text)) {
        return false;
    }
    GroupCounts groupCounts{largest.dimension, pieceMethod(piece)};
    int shares = 0;
    const auto written = parseGroupsFile(path, text, piece.group, largest.order, groupCounts, shares);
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
        held.name = pieceLockName(piece.group, largest.order, largest.dimension, pieceMethod(piece));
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
    const PieceEnd end =
        piece.method == CountMethod::recurrence
            ? runRecurrence(state, piece.orderIndices.front(), piece.group, state.blocksDone[index], onBlock)
            : runStream(state, piece.orderIndices, piece.group, state.blocksDone[index], onBlock);
    if (end == PieceEnd::outOfMemory) {
        return false;
    }
    if (end == PieceEnd::finished) {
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

// The blocks of a stream up to order `plan`, or the steps of a group of the recurrence.
long workBlocks(const OrderPlan& plan, CountMethod method)
{
    return methodInfo(method).groupSteps(plan.order, plan.dimension);
}

}  // namespace

void Workers::start(int count)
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

void Workers::join()
{
    for (WorkerThread& worker : threads) {
        joinWorkerThread(worker);
    }
    threads.clear();
}

Workers::~Workers()
{
    state.stopping = true;
    state.changed.notify_all();
    join();
}

void planPieces(SharedState& state)
{
    const CountSettings& settings = state.settings;
    // A run counts the series of one dimension.
    StreamCosts costs{.rates = typicalRates,
                      .dimension = state.orders.empty() ? 2 : state.orders.front().plan.dimension};
    state.plan = planRun({.orders = state.orders,
                          .threads = settings.threads,
                          .memoryBytes = settings.memoryBytes,
                          .share = settings.share,
                          .shares = settings.shares,
                          .streamThreads = settings.streamThreads},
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
    // Orders whose primes the recurrence shares among threads, said once each.
    int told = -1;
    for (const StreamPiece& piece : state.plan.pieces) {
        const int n = state.orders[piece.orderIndices.front()].plan.order;
        const int sharing = piece.method == CountMethod::recurrence
                                ? recurrenceThreadsAPrime(n, settings.threads, settings.memoryBytes)
                                : 1;
        if (sharing > 1 && n != told) {
            state.notes.push_back("order " + std::to_string(n) + ": each prime of the recurrence (" +
                                  std::to_string(recurrenceBytes(n) >> 20) + " MiB) on " + std::to_string(sharing) +
                                  " threads, as one a thread would not fit the " +
                                  std::to_string(settings.memoryBytes >> 20) + " MiB of working space");
            told = n;
        }
    }
}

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
            runStream(state, {index}, piece.group, ownBlocks, onBlock) == PieceEnd::outOfMemory) {
            return false;
        }
    }
    return true;
}

}  // namespace magic_series
