// The work is cut into pieces (run_plan.h): for each group of primes, one stream that works out that group for all the
// orders that need it, or, where their working space would outgrow the budget, for a batch of them, and each group
// of the recurrence's orders. The teams of workers (workers.h) take the pieces in order, lowest orders first, so that
// counts arrive in the order they are printed; each order's group is marked known as soon as its piece has passed
// it, and a piece's groups are written to the state folder together, in one file, once it has passed them all. This
// thread waits for each order in turn, and proves and hands back its count.
#include "exact/running/count_orders.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "exact/running/shared_state.h"
#include "exact/running/workers.h"

namespace magic_series {

namespace {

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

// What the wait for an order ended with: it is settled (its groups known, or the run can get no further with it), the
// workers have ended and left it for this thread, or another process stopped the run.
enum class OrderWait { settled, workAlone, stoppedElsewhere };

// Waits for the order at `index`, telling the exchange of finished groups and taking in its news meanwhile, and the
// notes and the progress every tenth of a second. `error` gets why another process stopped the run.
OrderWait waitForOrder(SharedState& state,
                       std::size_t index,
                       const GroupExchange& exchange,
                       const std::function<void()>& showProgress,
                       std::string& error)
{
    const OrderProgress& order = state.orders[index];
    const OrderTally& tally = state.tallies[index];
    // Done when this run's pieces of the order are, and, where it hands back counts, when every group of the order
    // is known, wherever it was worked out.
    const auto settled = [&] {
        return (tally.groupsLeft == 0 && (!state.settings.handsBackCounts || allKnown(order))) ||
               !state.stateError.empty() ||
               (tally.groupsLeft > 0 && (state.memoryShort || state.workersRunning == 0)) ||
               (stopRequested(state) && state.workersRunning == 0);
    };
    std::unique_lock<std::mutex> lock(state.mutex);
    for (;;) {
        error = exchangeNews(state, exchange);
        if (!error.empty()) {
            return OrderWait::stoppedElsewhere;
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
    const bool alone = tally.groupsLeft > 0 && state.stateError.empty() && !stopRequested(state);
    return alone ? OrderWait::workAlone : OrderWait::settled;
}

// The workers finish what they are doing and end; what is left of the order, this thread does without them. False
// when memory runs out for it.
bool workAlone(SharedState& state, Workers& workers, std::size_t index, const std::function<void()>& showProgress)
{
    workers.join();
    auto lastShown = std::chrono::steady_clock::now();
    const bool counted = runPiecesAlone(state, index, [&] {
        const auto now = std::chrono::steady_clock::now();
        if (now - lastShown >= std::chrono::milliseconds(100)) {
            lastShown = now;
            showProgress();
        }
    });
    return counted || !state.stateError.empty();
}

// A settled order: its count proven and handed back where the run hands back counts. False, with `result` saying why,
// where the run ends at it.
bool handBackOrder(SharedState& state, std::size_t index, const CountReceiver& receiveCount, CountResult& result)
{
    const OrderProgress& order = state.orders[index];
    if (!state.stateError.empty()) {
        result.outcome = CountOutcome::stateFailed;
        result.error = state.stateError;
        return false;
    }
    if (state.tallies[index].groupsLeft > 0 || (state.settings.handsBackCounts && !allKnown(order))) {
        // Every worker has ended: each stream at work has saved, or said why it could not.
        tellNotes(state);
        result.outcome = CountOutcome::interrupted;
        const std::lock_guard<std::mutex> lock(state.mutex);
        result.unsaved = state.unsaved;
        return false;
    }
    if (!state.settings.handsBackCounts) {
        return true;
    }
    const ProvenCount proven = proveCount(order.plan, order.residues);
    if (!proven.proven) {
        result.outcome = CountOutcome::unproven;
        result.failedOrder = order.plan.order;
        result.wrongGroup = proven.wrongGroup;
        return false;
    }
    if (!receiveCount(order.plan.order, proven.count)) {
        result.outcome = CountOutcome::stopped;
        return false;
    }
    return true;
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
    Workers workers{state};
    workers.start(static_cast<int>(std::min(static_cast<std::size_t>(state.plan.teams), state.plan.pieces.size())));

    CountResult result;
    for (std::size_t index = 0; index < orders.size(); ++index) {
        const auto showProgress = [&] {
            receiveProgress(orders[index].plan.order, orderFraction(state, state.tallies[index]), runFraction(state));
        };
        for (;;) {
            const OrderWait wait = waitForOrder(state, index, exchange, showProgress, result.error);
            if (wait == OrderWait::stoppedElsewhere) {
                result.outcome = CountOutcome::stoppedElsewhere;
                return result;
            }
            if (wait == OrderWait::settled) {
                break;
            }
            if (!workAlone(state, workers, index, showProgress)) {
                result.outcome = CountOutcome::outOfMemory;
                result.failedOrder = orders[index].plan.order;
                return result;
            }
        }
        if (!handBackOrder(state, index, receiveCount, result)) {
            return result;
        }
    }
    // The workers write their pieces' groups once each has handed them all back: the run is done when they are
    // written.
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

}  // namespace magic_series
