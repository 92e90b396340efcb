// P(x), the partitions of x into parts of at most n, comes from n passes c[x] += c[x - i], i = 1 .. n, over the
// coefficients c of 1, run block by block as a stream over x. Pass i lags i(i-1)/2 behind the block, so every value
// it reads is final for pass i and not yet touched by pass i+1, and the values a block still needs lie at most
// passLag(n + 1) below it: a ring of about n*n/2 coefficients holds them all, mapped twice back to back so that any
// stretch of it lies at consecutive addresses and nothing is ever moved. Memory grows as n*n, not as the target.
//
// A stream runs the passes of its largest order; wherever a block holds values that a smaller order's window
// needs, the run of passes stops after that order's pass for it to take them.
//
// The passes of a stream can be cut into stages, each on a thread of its own: stage s works out its passes on a
// block once stage s-1 has finished the block, and pass i needs only pass i-1 at the same positions and its own
// values i back, so the stages work on different blocks at once, one behind the other.
#include "exact/residue/residue_stream.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <map>
#include <mutex>

#include "common/hypercube.h"
#include "exact/residue/numerator_terms.h"
#include "exact/residue/passes.h"
#include "exact/residue/stream_memory.h"
#include "exact/residue/worker_thread.h"

namespace magic_series {

namespace {

// A range of a stream's passes, on a thread of its own. Which passes is set by the stream's boundaries.
struct Stage {
    std::atomic<long> blocksDone{0};
    std::atomic<long> busyNanoseconds{0};  // at work on blocks, not waiting, since the stream began
};

// Where the stages' ranges of passes end from block `firstBlock` on: stage s ends with pass lastPass[s], the next
// begins after it, and the first begins with pass 1. Orders go with their passes: order n's values are taken by the
// stage whose range holds pass n (orders 0 to 2 by the first).
struct Boundaries {
    long firstBlock = 0;
    std::vector<int> lastPass;
};

// Every so many blocks the first stage moves the boundaries towards equal work, as the stages' times so far show
// it: in a table the work of the smaller orders' terms comes early in the stream, that of the larger ones late.
constexpr long blocksBetweenBalancing = 32;
constexpr std::size_t mostBoundaries = 4096;  // beyond that many moves the boundaries stay where they are

struct Stream {
    StreamState state;  // all that a save holds
    Position target;    // the largest order's
    const StreamCallbacks& callbacks;
    std::vector<Stage> stages;
    // Written by the first stage alone, each before the block it begins with; read by the others once the stage
    // before them has finished that block.
    std::vector<Boundaries> boundaries;
    std::atomic<std::size_t> boundariesSet{0};
    std::atomic<long> ordersStarted{0};  // orders whose terms are ready, by whichever stage started them
    std::atomic<bool> stopping{false};
    long firstBlock = 0;  // where the stream begins: after the blocks of the save it goes on from
    // Whether the stages start the orders' terms: not when they come from a save, even one made before block 0,
    // whose orders were started already (and may since have consumed that block, on the first stage).
    bool startsOrders = true;

    Stream(const std::vector<int>& orders,
           int dimension,
           const GroupResidues& groupPrimes,
           int stageCount,
           const StreamCallbacks& streamCallbacks)
        : target(orderTarget(orders.back(), dimension)), callbacks(streamCallbacks),
          stages(static_cast<std::size_t>(stageCount)), boundaries(mostBoundaries)
    {
        state.orders = orders;
        state.dimension = dimension;
        std::copy(groupPrimes.begin(), groupPrimes.end(), state.primes.lane);
        state.blocks = streamBlocks(orders.back(), dimension);
    }
};

// Ends the stages' ranges where each reaches its share of the work, `work[i]` being that of pass i (and of the
// orders it makes final). The first stage holds passes 1 to 3 at least, and every stage one pass at least.
std::vector<int> equalShares(const std::vector<double>& work, int stages)
{
    const int largest = static_cast<int>(work.size()) - 1;
    double total = 0;
    for (const double w : work) {
        total += w;
    }
    std::vector<int> lastPass(static_cast<std::size_t>(stages), largest);
    double done = work[0] + work[1] + work[2];
    int end = 2;
    for (int s = 0; s + 1 < stages; ++s) {
        const int latestEnd = largest - (stages - 1 - s);
        const double share = total * (s + 1) / stages;
        done += work[static_cast<std::size_t>(++end)];
        while (end < latestEnd && done + work[static_cast<std::size_t>(end) + 1] / 2 <= share) {
            done += work[static_cast<std::size_t>(++end)];
        }
        lastPass[static_cast<std::size_t>(s)] = end;
    }
    return lastPass;
}

// The first boundaries, from typical rates: each pass's steps over the stream, and for each order its terms' work,
// with its pass.
void planStages(Stream& stream)
{
    const int largest = std::max(stream.state.orders.back(), 2);
    const StreamRates rates = typicalRates(largest);
    std::vector<double> work(static_cast<std::size_t>(largest) + 1, 0.0);
    for (int i = 3; i <= largest; ++i) {
        work[static_cast<std::size_t>(i)] = passSteps(largest, stream.state.dimension, i) * passStepSeconds(rates, i);
    }
    for (const int n : stream.state.orders) {
        work[static_cast<std::size_t>(std::max(n, 2))] += orderTermsSeconds(n, stream.state.dimension, rates);
    }
    stream.boundaries[0] = {0, equalShares(work, static_cast<int>(stream.stages.size()))};
    stream.boundariesSet = 1;
}

// New boundaries from block `block` on, when the stages' times since the last balancing differ by more than a few
// per cent: each stage's time spread evenly over its passes, cut again into equal shares, and the boundaries moved
// half way there, so that one uneven stretch of blocks does not throw them about.
void balanceStages(Stream& stream, long block, std::vector<long>& busyBefore)
{
    const std::size_t count = stream.stages.size();
    std::vector<double> busy(count);
    double most = 0;
    double sum = 0;
    for (std::size_t s = 0; s < count; ++s) {
        const long now = stream.stages[s].busyNanoseconds.load(std::memory_order_relaxed);
        busy[s] = static_cast<double>(now - busyBefore[s]);
        busyBefore[s] = now;
        most = std::max(most, busy[s]);
        sum += busy[s];
    }
    if (most <= 1.03 * sum / static_cast<double>(count)) {
        return;
    }
    const std::size_t set = stream.boundariesSet.load(std::memory_order_relaxed);
    if (set == stream.boundaries.size()) {
        return;
    }
    const std::vector<int>& old = stream.boundaries[set - 1].lastPass;
    std::vector<double> work(static_cast<std::size_t>(old.back()) + 1, 0.0);
    int first = 3;
    for (std::size_t s = 0; s < count; ++s) {
        for (int i = first; i <= old[s]; ++i) {
            work[static_cast<std::size_t>(i)] = busy[s] / (old[s] - first + 1);
        }
        first = old[s] + 1;
    }
    std::vector<int> lastPass = equalShares(work, static_cast<int>(count));
    for (std::size_t s = 0; s + 1 < count; ++s) {
        lastPass[s] = old[s] + (lastPass[s] - old[s]) / 2;
    }
    if (lastPass != old) {
        stream.boundaries[set] = {block, lastPass};
        stream.boundariesSet.store(set + 1, std::memory_order_release);
    }
}

// A moment's pause in a loop that waits for another thread, which lets that thread's core run on.
void pauseBriefly()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Every stage ends after the block it is at, and one waiting for another wakes: each counter it may wait on changes.
void stopStream(Stream& stream)
{
    stream.stopping = true;
    for (Stage& stage : stream.stages) {
        stage.blocksDone.store(LONG_MAX, std::memory_order_release);
        stage.blocksDone.notify_all();
    }
    stream.ordersStarted.store(LONG_MAX, std::memory_order_release);
    stream.ordersStarted.notify_all();
}

// Waits until `counter` is above `value`, or the stream stops. Stages of equal work hand each other blocks at about
// the same moment, so the wait is first spent looking, for some tens of microseconds: waking a thread that has
// gone to sleep takes about as long, block after block.
void waitAbove(const Stream& stream, const std::atomic<long>& counter, long value)
{
    constexpr int looks = 4096;
    for (int look = 0; look < looks && counter.load(std::memory_order_acquire) <= value && !stream.stopping; ++look) {
        pauseBriefly();
    }
    for (long seen = counter.load(std::memory_order_acquire); seen <= value && !stream.stopping;
         seen = counter.load(std::memory_order_acquire)) {
        counter.wait(seen, std::memory_order_acquire);
    }
}

// Saves the stream before `block`, once every stage has finished the blocks before it (the others begin no block
// until this one has). False when the stream is to stop.
bool saveStream(Stream& stream, long block)
{
    waitAbove(stream, stream.stages.back().blocksDone, block - 1);
    if (stream.stopping) {
        return false;
    }
    return stream.callbacks.save(block,
                                 [&](const StateBytesOut& out) { return writeStreamState(stream.state, block, out); });
}

// The first two passes in closed form: there are x/2 + 1 partitions of x into ones and twos (for n < 2 only x = 0
// is ever read, and it holds 1). One division per block, then a step up at every other x.
void startBlock(Stream& stream, Position blockStart)
{
    const Position base = stream.state.ring.baseFor(blockStart);
    const Position end = std::min(blockStart + blockLength, stream.target + 1);
    startGroupBlock(stream.state.ring.values + (blockStart - base), blockStart, end - blockStart, stream.state.primes);
}

// Passes `first` to `last` of one block, on the ring.
void runBlockPasses(Stream& stream, int first, int last, Position blockStart)
{
    if (first > last) {
        return;
    }
    const Position lowest = blockStart - passLag(last + 1);
    runGroupPasses(stream.state.ring.values,
                   stream.state.ring.baseFor(lowest),
                   first,
                   last,
                   blockStart,
                   stream.target,
                   stream.state.primes);
}

// The stage's share of the orders' terms to start, about equal in work (n^3 each) with every other stage's.
void startOrders(Stream& stream, std::size_t s)
{
    std::vector<double> work(stream.stages.size(), 0.0);
    for (std::size_t k = stream.state.streamOrders.size(); k-- > 0;) {
        const auto least = static_cast<std::size_t>(std::min_element(work.begin(), work.end()) - work.begin());
        const double n = stream.state.streamOrders[k].order;
        work[least] += n * n * n + 1;
        if (least == s) {
            if (stream.stopping || (stream.callbacks.stopNow && stream.callbacks.stopNow())) {
                stopStream(stream);
                return;
            }
            StreamOrder& order = stream.state.streamOrders[k];
            startGroupNumerator(order.terms, order.order, stream.state.dimension, order.room, stream.state.primes);
            stream.ordersStarted.fetch_add(1, std::memory_order_acq_rel);
            stream.ordersStarted.notify_all();
        }
    }
}

// Waits until stage `s` may work on `block`: the stage before it has finished it, or, for the first stage, the last
// one is far enough behind (the first stage also moves the boundaries every so often). False when the stream stops.
bool waitForBlock(Stream& stream, std::size_t s, long block, std::vector<long>& busyBefore)
{
    const bool first = s == 0;
    const bool last = s + 1 == stream.stages.size();
    if (!first) {
        waitAbove(stream, stream.stages[s - 1].blocksDone, block);
    } else if (!last) {
        // The ring holds the last stage's values: stage 0 may not write over those it still needs.
        waitAbove(
            stream, stream.stages.back().blocksDone, block - leadBlocks(static_cast<int>(stream.stages.size())) - 1);
        if (block % blocksBetweenBalancing == 0 && block > 0) {
            balanceStages(stream, block, busyBefore);
        }
    }
    return !stream.stopping;
}

// The last pass of each stage for `block`, by the boundaries set up to it (`epoch`, the set in force, moves on).
// Where this stage now takes passes that later stages were doing, they are waited for first.
const std::vector<int>& blockBoundaries(Stream& stream, std::size_t s, long block, std::size_t& epoch)
{
    const std::size_t set = stream.boundariesSet.load(std::memory_order_acquire);
    while (epoch + 1 < set && stream.boundaries[epoch + 1].firstBlock <= block) {
        ++epoch;
    }
    const std::vector<int>& lastPass = stream.boundaries[epoch].lastPass;
    if (epoch > 0 && stream.boundaries[epoch].firstBlock == block && s + 1 < stream.stages.size() &&
        lastPass[s] > stream.boundaries[epoch - 1].lastPass[s]) {
        // The passes taken over, and their orders, reach below this block into values those stages may still be
        // working on in the block before. Not only the next stage's: a boundary moved half way to equal shares can
        // pass the whole range of the next and reach beyond it, so every later stage is waited for, that is the last
        // (each begins a block only once the one before it has finished it, and none of them needs this stage's
        // next block).
        waitAbove(stream, stream.stages.back().blocksDone, block - 1);
    }
    return lastPass;
}

// The block's passes from `firstPass` to `lastPass` on this stage, stopping after the pass of each of its orders that
// needs the block for that order's terms, handing back each order that is done. False when the stream stops.
bool runBlock(Stream& stream, bool first, long block, int firstPass, int lastPass)
{
    const Position blockStart = block * blockLength;
    int passesDone = firstPass - 1;
    if (first) {
        startBlock(stream, blockStart);
        passesDone = 2;
    }
    const auto ordersFrom = static_cast<std::size_t>(
        std::lower_bound(stream.state.orders.begin(), stream.state.orders.end(), first ? 0 : firstPass) -
        stream.state.orders.begin());
    for (std::size_t k = ordersFrom; k < stream.state.orders.size() && stream.state.orders[k] <= lastPass; ++k) {
        StreamOrder& order = stream.state.streamOrders[k];
        if (!order.needsBlock(blockStart)) {
            continue;
        }
        if (order.order > passesDone) {
            runBlockPasses(stream, passesDone + 1, order.order, blockStart);
            passesDone = order.order;
        }
        const Position lag = finalLag(order.order);
        const Position finalFrom = std::max<Position>(0, blockStart - lag);
        const Position finalTo =
            std::min(orderTarget(order.order, stream.state.dimension), blockStart + blockLength - lag - 1);
        consumeGroupPartitions(order.terms,
                               stream.state.ring.values,
                               stream.state.ring.baseFor(finalFrom),
                               finalFrom,
                               finalTo,
                               stream.state.primes);
        if (order.terms.done()) {
            GroupResidues counts;
            std::copy_n(order.terms.total.lane, primesPerGroup, counts.begin());
            if (!stream.callbacks.orderDone(k, counts)) {
                return false;
            }
        }
    }
    runBlockPasses(stream, passesDone + 1, lastPass, blockStart);
    return true;
}

// One stage, block after block: its passes, and its orders' terms.
void runStage(Stream& stream, std::size_t s)
{
    using Clock = std::chrono::steady_clock;
    Stage& stage = stream.stages[s];
    const bool first = s == 0;
    const bool last = s + 1 == stream.stages.size();
    if (stream.startsOrders) {
        startOrders(stream, s);
    }
    waitAbove(stream, stream.ordersStarted, static_cast<long>(stream.state.streamOrders.size()) - 1);
    std::size_t epoch = 0;
    std::vector<long> busyBefore(stream.stages.size(), 0);
    for (long block = stream.firstBlock; block < stream.state.blocks && !stream.stopping; ++block) {
        if (first && stream.callbacks.saveDue && stream.callbacks.saveDue() && !saveStream(stream, block)) {
            stopStream(stream);
            return;
        }
        if (!waitForBlock(stream, s, block, busyBefore)) {
            break;
        }
        const std::vector<int>& lastPass = blockBoundaries(stream, s, block, epoch);
        const int firstPass = first ? 1 : lastPass[s - 1] + 1;
        const auto start = Clock::now();
        if (!runBlock(stream, first, block, firstPass, lastPass[s])) {
            stopStream(stream);
            return;
        }
        stage.busyNanoseconds.fetch_add(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count(),
            std::memory_order_relaxed);
        if (last && !stream.callbacks.blockDone()) {
            stopStream(stream);
            return;
        }
        stage.blocksDone.store(block + 1, std::memory_order_release);
        stage.blocksDone.notify_all();
    }
}

struct StageThread {
    Stream* stream;
    std::size_t stage;
    WorkerThread thread;
};

void* stageEntry(void* argument)
{
    const auto* const stageThread = static_cast<StageThread*>(argument);
    runStage(*stageThread->stream, stageThread->stage);
    return nullptr;
}

// Runs the stream with `stages` stages: the first on this thread, each other one on a thread of its own. False when
// a thread could not be had (nothing has then been worked out).
StreamEnd runStream(const std::vector<int>& orders,
                    int dimension,
                    const GroupResidues& primes,
                    int stages,
                    const StreamCallbacks& callbacks,
                    const StreamStateReader* savedState,
                    bool& threadsShort)
{
    Stream stream(orders, dimension, primes, stages, callbacks);
    planStages(stream);
    // The ring first: its mapping is had whole or not at all, so a stream that cannot have it never holds the rooms
    // meanwhile, which other workers' small allocations may need (under ulimit -v).
    if (!mapRing(stream.state.ring, ringLength(orders.back(), dimension, stages))) {
        return StreamEnd::outOfMemory;
    }
    Position roomLength = 0;
    for (const int n : orders) {
        roomLength += binomialRoom(n, dimension);
    }
    const BinomialRooms rooms(roomLength);
    if (rooms.values == nullptr) {
        return StreamEnd::outOfMemory;
    }
    GroupValues* room = rooms.values;
    for (const int n : orders) {
        stream.state.streamOrders.push_back({n, room, {}});
        room += binomialRoom(n, dimension);
    }
    if (savedState != nullptr) {
        long blocksDone = 0;
        if (!(*savedState)([&](const StateBytesIn& in) { return readStreamState(stream.state, in, blocksDone); })) {
            return StreamEnd::saveRefused;
        }
        stream.firstBlock = blocksDone;
        stream.startsOrders = false;
        for (Stage& stage : stream.stages) {
            stage.blocksDone = blocksDone;
        }
        stream.ordersStarted = static_cast<long>(stream.state.streamOrders.size());
        // The orders the save had finished are handed back again: they may have been lost since, with the run
        // that took them.
        for (std::size_t k = 0; k < stream.state.streamOrders.size(); ++k) {
            const NumeratorTerms<primesPerGroup>& terms = stream.state.streamOrders[k].terms;
            GroupResidues counts;
            std::copy_n(terms.total.lane, primesPerGroup, counts.begin());
            if (terms.done() && !callbacks.orderDone(k, counts)) {
                return StreamEnd::stopped;
            }
        }
    }
    std::vector<StageThread> threads(static_cast<std::size_t>(stages));
    std::size_t started = 1;
    for (; started < threads.size(); ++started) {
        threads[started].stream = &stream;
        threads[started].stage = started;
        if (!startWorkerThread(threads[started].thread, stageEntry, &threads[started])) {
            stopStream(stream);
            threadsShort = true;
            break;
        }
    }
    if (!threadsShort) {
        runStage(stream, 0);
    }
    for (std::size_t t = 1; t < started; ++t) {
        joinWorkerThread(threads[t].thread);
    }
    return stream.stopping ? StreamEnd::stopped : StreamEnd::finished;
}

}  // namespace

int mostStreamThreads(int largestOrder)
{
    constexpr int leastPassesPerStage = 16;
    return std::max(1, (largestOrder - 2) / leastPassesPerStage);
}

StreamEnd countModuloPrimes(const std::vector<int>& orders,
                            int dimension,
                            const GroupResidues& primes,
                            int threads,
                            const StreamCallbacks& callbacks,
                            const StreamStateReader* savedState)
{
    const int stages = std::clamp(threads, 1, mostStreamThreads(orders.back()));
    bool threadsShort = false;
    const StreamEnd end = runStream(orders, dimension, primes, stages, callbacks, savedState, threadsShort);
    // Stages are only a way to go faster: without the threads, or the room for the blocks in flight between them,
    // the stream runs on this thread alone.
    if (stages > 1 && (threadsShort || end == StreamEnd::outOfMemory)) {
        return runStream(orders, dimension, primes, 1, callbacks, savedState, threadsShort);
    }
    return end;
}

std::size_t streamBufferBytes(int largestOrder, int dimension, int threads)
{
    const int stages = std::clamp(threads, 1, mostStreamThreads(largestOrder));
    return static_cast<std::size_t>(ringLength(largestOrder, dimension, stages)) * sizeof(GroupValues);
}

std::size_t streamOrderBytes(int n, int dimension)
{
    // Worked out once for every order of a dimension: plans of large tables ask for them again and again.
    static std::mutex mutex;
    static std::map<int, std::vector<std::size_t>> byDimension;
    const std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::size_t>& bytes = byDimension[dimension];
    if (bytes.empty()) {
        bytes.resize(static_cast<std::size_t>(largestOrder(dimension)) + 1);
        for (int k = 0; k < static_cast<int>(bytes.size()); ++k) {
            bytes[static_cast<std::size_t>(k)] =
                static_cast<std::size_t>(binomialRoom(k, dimension)) * sizeof(GroupValues);
        }
    }
    return bytes.at(static_cast<std::size_t>(n));
}

long blocksPerGroup(const OrderPlan& plan)
{
    return streamBlocks(plan.order, plan.dimension);
}

long streamBlocks(int largestOrder, int dimension)
{
    return (orderTarget(largestOrder, dimension) + finalLag(largestOrder)) / blockLength + 1;
}

}  // namespace magic_series
