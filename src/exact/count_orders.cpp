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

#include "exact/exact_count.h"

namespace magic_series {

namespace {

struct OrderWork {
    OrderPlan plan;
    std::vector<std::uint32_t> residues;
    long groupsLeft = 0;  // guarded by the mutex
    bool failed = false;  // guarded by the mutex
    std::atomic<long> blocksDone{0};
};

struct Piece {
    std::size_t orderIndex;
    long group;
};

struct SharedState {
    std::vector<std::unique_ptr<OrderWork>> work;
    std::vector<Piece> pieces;
    std::atomic<std::size_t> nextPiece{0};
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::condition_variable changed;
};

void runWorker(SharedState& state)
{
    CoefficientSpace space;
    for (std::size_t taken = state.nextPiece++; taken < state.pieces.size() && !state.stopping;
         taken = state.nextPiece++) {
        const Piece piece = state.pieces[taken];
        OrderWork& order = *state.work[piece.orderIndex];
        bool failed = false;
        try {
            countGroup(order.plan, piece.group, space, order.residues, [&order] { ++order.blocksDone; });
        } catch (const std::bad_alloc&) {
            failed = true;
            space = CoefficientSpace();  // give back what a larger order may have left, for the pieces after
        }
        {
            const std::lock_guard<std::mutex> lock(state.mutex);
            order.failed = order.failed || failed;
            --order.groupsLeft;
        }
        state.changed.notify_all();
    }
}

}  // namespace

CountOutcome countOrders(const std::vector<int>& orders,
                         int threads,
                         const CountReceiver& receiveCount,
                         const ProgressReceiver& receiveProgress,
                         int& failedOrder)
{
    SharedState state;
    for (std::size_t index = 0; index < orders.size(); ++index) {
        auto order = std::make_unique<OrderWork>();
        order->plan = planOrder(orders[index]);
        order->residues.resize(order->plan.primes.size());
        order->groupsLeft = groupCount(order->plan);
        for (long group = 0; group < order->groupsLeft; ++group) {
            state.pieces.push_back({index, group});
        }
        state.work.push_back(std::move(order));
    }

    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        try {
            workers.emplace_back(runWorker, std::ref(state));
        } catch (const std::system_error&) {
            break;  // fewer workers than asked for
        }
    }
    if (workers.empty()) {
        runWorker(state);  // no thread could be started: do it all here, before handing anything back
    }

    CountOutcome outcome = CountOutcome::finished;
    for (std::size_t index = 0; index < orders.size() && outcome == CountOutcome::finished; ++index) {
        OrderWork& order = *state.work[index];
        const double totalBlocks = static_cast<double>(groupCount(order.plan) * blocksPerGroup(order.plan));
        bool failed = false;
        {
            std::unique_lock<std::mutex> lock(state.mutex);
            while (
                !state.changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return order.groupsLeft == 0; })) {
                lock.unlock();
                receiveProgress(order.plan.order, static_cast<double>(order.blocksDone) / totalBlocks);
                lock.lock();
            }
            failed = order.failed;
        }
        if (failed) {
            failedOrder = order.plan.order;
            outcome = CountOutcome::outOfMemory;
        } else if (!receiveCount(order.plan.order, joinResidues(order.plan, order.residues))) {
            outcome = CountOutcome::stopped;
        }
        order.residues = {};
    }

    state.stopping = true;
    for (std::thread& worker : workers) {
        worker.join();
    }
    return outcome;
}

}  // namespace magic_series
