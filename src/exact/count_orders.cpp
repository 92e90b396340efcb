// The work of all orders is cut into pieces, one per group of primes, and the workers take the pieces in order:
// the lowest order first, so that counts arrive in the order they are printed, and each worker always has a piece
// while any is left.
#include "exact/count_orders.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace magic_series {

namespace {

struct Piece {
    std::size_t orderIndex;
    long group;
};

// How an order's part of this run is going.
struct OrderTally {
    std::vector<std::size_t> pieces;  // its pieces' places in SharedState::pieces
    long piecesLeft = 0;              // guarded by the mutex
    std::atomic<long> blocksDone{0};
};

// Thrown out of a piece's work when the run is being stopped.
struct Abandoned {};

struct SharedState {
    std::vector<OrderProgress>& orders;
    const CountSettings& settings;
    std::vector<Piece> pieces;
    std::vector<std::unique_ptr<OrderTally>> tallies;
    std::atomic<std::size_t> nextPiece{0};
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::condition_variable changed;
    // All guarded by the mutex.
    std::vector<std::uint8_t> piecesDone;
    std::vector<Piece> finished;  // groups finished and not yet told to the exchange
    bool memoryShort = false;     // a worker ran out of memory: the others stop taking pieces
    int workersRunning = 0;
    std::string stateError;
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

// Works out piece `index` and writes its group to the state folder. False if memory ran out for the work. Throws
// Abandoned when the run is stopped meanwhile, StateError when the group cannot be written.
bool runPiece(SharedState& state, std::size_t index, const std::function<void()>& onBlock)
{
    const Piece& piece = state.pieces[index];
    OrderProgress& order = state.orders[piece.orderIndex];
    OrderTally& tally = *state.tallies[piece.orderIndex];
    const bool counted = countGroup(order.plan, piece.group, order.residues, [&] {
        ++tally.blocksDone;
        if (state.stopping) {
            throw Abandoned{};
        }
        onBlock();
    });
    if (!counted) {
        return false;
    }
    if (state.settings.stateFolder != nullptr) {
        writeFinishedGroup(*state.settings.stateFolder, order.plan, piece.group, order.residues);
    }
    {
        const std::lock_guard<std::mutex> lock(state.mutex);
        state.piecesDone[index] = 1;
        --tally.piecesLeft;
        order.known[static_cast<std::size_t>(piece.group)] = 1;
        state.finished.push_back(piece);
    }
    state.changed.notify_all();
    return true;
}

// One piece after another, until none is left, the run stops, or memory runs short.
void runWorker(SharedState& state)
{
    try {
        while (!state.stopping) {
            {
                const std::lock_guard<std::mutex> lock(state.mutex);
                if (state.memoryShort) {
                    break;
                }
            }
            const std::size_t taken = state.nextPiece++;
            if (taken >= state.pieces.size()) {
                break;
            }
            if (!runPiece(state, taken, [] {})) {
                const std::lock_guard<std::mutex> lock(state.mutex);
                state.memoryShort = true;
                break;
            }
        }
    } catch (const Abandoned&) {
    } catch (const StateError& error) {
        stopWithError(state, error.what());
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

// A worker's stack: the program's own mapping, unmapped when the worker is joined. The C library keeps the stacks
// it makes for threads that have ended, and where address space is limited, that kept stack could be what a group
// worked out alone needs.
constexpr std::size_t workerStackSize = std::size_t{4} << 20;

struct WorkerThread {
    pthread_t id{};
    void* mapping = nullptr;
    std::size_t mapped = 0;
};

bool startWorker(WorkerThread& worker, SharedState& state)
{
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    worker.mapped = workerStackSize + page;
    worker.mapping =
        mmap(nullptr, worker.mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (worker.mapping == MAP_FAILED) {
        return false;
    }
    mprotect(worker.mapping, page, PROT_NONE);  // an overflow meets this page, not other memory
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstack(&attributes, static_cast<char*>(worker.mapping) + page, workerStackSize);
    const int error = pthread_create(&worker.id, &attributes, workerEntry, &state);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        munmap(worker.mapping, worker.mapped);
        return false;
    }
    return true;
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
            if (!startWorker(worker, state)) {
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
            pthread_join(worker.id, nullptr);
            munmap(worker.mapping, worker.mapped);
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

// The pieces of this run's share, lowest order first.
void planPieces(SharedState& state)
{
    const CountSettings& settings = state.settings;
    for (std::size_t index = 0; index < state.orders.size(); ++index) {
        const OrderProgress& order = state.orders[index];
        auto tally = std::make_unique<OrderTally>();
        for (long group = 0; group < groupCount(order.plan); ++group) {
            if (!order.known[static_cast<std::size_t>(group)] && group % settings.shares == settings.share) {
                tally->pieces.push_back(state.pieces.size());
                state.pieces.push_back({index, group});
            }
        }
        tally->piecesLeft = static_cast<long>(tally->pieces.size());
        state.tallies.push_back(std::move(tally));
    }
    state.piecesDone.resize(state.pieces.size());
}

// The order's pieces that are not done, worked out on this thread with no worker left. False if memory ran out for
// one of them.
bool runPiecesAlone(SharedState& state, std::size_t index, const std::function<void()>& onBlock)
{
    for (const std::size_t p : state.tallies[index]->pieces) {
        if (!state.piecesDone[p] && !runPiece(state, p, onBlock)) {
            return false;
        }
    }
    return true;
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
        for (const Piece& piece : state.finished) {
            exchange.groupFinished(piece.orderIndex, piece.group);
        }
    }
    state.finished.clear();
    return exchange.takeNews ? exchange.takeNews() : "";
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
    SharedState state{orders, settings, {}, {}, {}, {}, {}, {}, {}, {}, false, 0, {}};
    planPieces(state);
    Workers workers{state, {}};
    workers.start(static_cast<int>(std::min(static_cast<std::size_t>(settings.threads), state.pieces.size())));

    CountResult result;
    for (std::size_t index = 0; index < orders.size(); ++index) {
        OrderProgress& order = orders[index];
        OrderTally& tally = *state.tallies[index];
        const double totalBlocks = static_cast<double>(tally.pieces.size() * blocksPerGroup(order.plan));
        const auto showProgress = [&] {
            receiveProgress(order.plan.order, std::min(1.0, static_cast<double>(tally.blocksDone) / totalBlocks));
        };
        // Done when this run's pieces of the order are, and, where it hands back counts, when every group of the
        // order is known, wherever it was worked out.
        const auto settled = [&] {
            return (tally.piecesLeft == 0 && (!settings.handsBackCounts || allKnown(order))) ||
                   !state.stateError.empty() ||
                   (tally.piecesLeft > 0 && (state.memoryShort || state.workersRunning == 0));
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
                        showProgress();
                        lock.lock();
                    }
                }
                alone = tally.piecesLeft > 0 && state.stateError.empty();
            }
            if (!alone) {
                break;
            }
            // The workers finish what they are doing and end; what is left, this thread does without them.
            workers.join();
            auto lastShown = std::chrono::steady_clock::now();
            bool counted = true;
            try {
                counted = runPiecesAlone(state, index, [&] {
                    const auto now = std::chrono::steady_clock::now();
                    if (now - lastShown >= std::chrono::milliseconds(100)) {
                        lastShown = now;
                        showProgress();
                    }
                });
            } catch (const StateError& error) {
                stopWithError(state, error.what());
            }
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
    const std::lock_guard<std::mutex> lock(state.mutex);
    exchangeNews(state, exchange);  // the last groups finished
    return result;
}

}  // namespace magic_series
