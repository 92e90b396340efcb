// The work of all orders is cut into pieces, one per group of primes, and the workers take the pieces in order:
// the lowest order first, so that counts arrive in the order they are printed, and each worker always has a piece
// while any is left.
#include "exact/count_orders.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "exact/state_folder.h"

namespace magic_series {

namespace {

// How an order's part of this run is going.
struct OrderTally {
    long piecesLeft = 0;  // guarded by the mutex
    long pieces = 0;
    bool failed = false;  // guarded by the mutex
    std::atomic<long> blocksDone{0};
};

struct Piece {
    std::size_t orderIndex;
    long group;
};

// Thrown out of a group's work when the run is being stopped.
struct Abandoned {};

struct SharedState {
    std::vector<OrderProgress>& orders;
    const CountSettings& settings;
    std::vector<std::unique_ptr<OrderTally>> tallies;
    std::vector<Piece> pieces;
    std::atomic<std::size_t> nextPiece{0};
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::condition_variable changed;
    // Memory: a worker holds its group's working space only while it is "in"; one that ran out of memory waits
    // until it can be in alone. All guarded by the mutex.
    int workersIn = 0;
    int aloneWanted = 0;
    bool aloneIn = false;
    std::string stateError;
};

void enterShared(SharedState& state)
{
    std::unique_lock<std::mutex> lock(state.mutex);
    state.changed.wait(lock, [&] { return state.aloneWanted == 0; });
    ++state.workersIn;
}

void enterAlone(SharedState& state)
{
    std::unique_lock<std::mutex> lock(state.mutex);
    ++state.aloneWanted;
    state.changed.wait(lock, [&] { return state.workersIn == 0 && !state.aloneIn; });
    state.aloneIn = true;
}

void leave(SharedState& state, bool alone)
{
    {
        const std::lock_guard<std::mutex> lock(state.mutex);
        if (alone) {
            state.aloneIn = false;
            --state.aloneWanted;
        } else {
            --state.workersIn;
        }
    }
    state.changed.notify_all();
}

// One attempt at a piece; false if memory ran out. Throws Abandoned when the run is stopped meanwhile.
bool tryPiece(SharedState& state, const Piece& piece, bool alone)
{
    OrderProgress& order = state.orders[piece.orderIndex];
    OrderTally& tally = *state.tallies[piece.orderIndex];
    alone ? enterAlone(state) : enterShared(state);
    try {
        countGroup(order.plan, piece.group, order.residues, [&] {
            ++tally.blocksDone;
            if (state.stopping) {
                throw Abandoned{};
            }
        });
    } catch (const std::bad_alloc&) {
        leave(state, alone);
        return false;
    } catch (...) {
        leave(state, alone);
        throw;
    }
    leave(state, alone);
    return true;
}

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

void runWorker(SharedState& state)
{
    for (std::size_t taken = state.nextPiece++; taken < state.pieces.size() && !state.stopping;
         taken = state.nextPiece++) {
        const Piece piece = state.pieces[taken];
        OrderProgress& order = state.orders[piece.orderIndex];
        bool counted = false;
        try {
            counted = tryPiece(state, piece, false) || tryPiece(state, piece, true);
            if (counted && !state.settings.stateFolder.empty()) {
                writeFinishedGroup(state.settings.stateFolder, order.plan, piece.group, order.residues);
            }
        } catch (const Abandoned&) {
            return;
        } catch (const StateError& error) {
            stopWithError(state, error.what());
            return;
        } catch (const std::bad_alloc&) {
            stopWithError(state, "not enough memory to write a finished group to the state folder");
            return;
        }
        {
            const std::lock_guard<std::mutex> lock(state.mutex);
            OrderTally& tally = *state.tallies[piece.orderIndex];
            if (counted) {
                order.known[static_cast<std::size_t>(piece.group)] = 1;
            } else {
                tally.failed = true;
            }
            --tally.piecesLeft;
        }
        state.changed.notify_all();
    }
}

// Stops the workers and waits for them, however the run ends.
struct Workers {
    SharedState& state;
    std::vector<std::thread> threads;

    ~Workers()
    {
        state.stopping = true;
        state.changed.notify_all();
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
};

}  // namespace

CountResult countOrders(std::vector<OrderProgress>& orders,
                        const CountSettings& settings,
                        const CountReceiver& receiveCount,
                        const ProgressReceiver& receiveProgress)
{
    SharedState state{orders, settings, {}, {}, {}, {}, {}, {}, 0, 0, false, {}};
    for (std::size_t index = 0; index < orders.size(); ++index) {
        auto tally = std::make_unique<OrderTally>();
        for (long group = 0; group < groupCount(orders[index].plan); ++group) {
            if (!orders[index].known[static_cast<std::size_t>(group)] && group % settings.shares == settings.share) {
                state.pieces.push_back({index, group});
                ++tally->pieces;
            }
        }
        tally->piecesLeft = tally->pieces;
        state.tallies.push_back(std::move(tally));
    }

    Workers workers{state, {}};
    for (int t = 0; t < settings.threads; ++t) {
        try {
            workers.threads.emplace_back(runWorker, std::ref(state));
        } catch (const std::system_error&) {
            break;  // fewer workers than asked for
        }
    }
    if (workers.threads.empty()) {
        runWorker(state);  // no thread could be started: do it all here, before handing anything back
    }

    CountResult result;
    for (std::size_t index = 0; index < orders.size(); ++index) {
        OrderProgress& order = orders[index];
        OrderTally& tally = *state.tallies[index];
        const double totalBlocks = static_cast<double>(tally.pieces * blocksPerGroup(order.plan));
        bool failed = false;
        {
            std::unique_lock<std::mutex> lock(state.mutex);
            while (!state.changed.wait_for(lock, std::chrono::milliseconds(100), [&] {
                return tally.piecesLeft == 0 || tally.failed || !state.stateError.empty();
            })) {
                lock.unlock();
                receiveProgress(order.plan.order, static_cast<double>(tally.blocksDone) / totalBlocks);
                lock.lock();
            }
            if (!state.stateError.empty()) {
                result.outcome = CountOutcome::stateFailed;
                result.error = state.stateError;
                return result;
            }
            failed = tally.failed;
        }
        if (failed) {
            result.outcome = CountOutcome::outOfMemory;
            result.failedOrder = order.plan.order;
            return result;
        }
        if (settings.shares == 1) {
            if (!receiveCount(order.plan.order, joinResidues(order.plan, order.residues))) {
                result.outcome = CountOutcome::stopped;
                return result;
            }
            order.residues = {};
        }
    }
    return result;
}

}  // namespace magic_series
