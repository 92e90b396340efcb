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
#include "exact/residue_stream.h"

#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <limits>

#include "exact/numerator_terms.h"
#include "exact/residues.h"
#include "exact/worker_thread.h"

namespace magic_series {

namespace {

using GroupValues = Residues<primesPerGroup>;

// Pass i lags i(i-1)/2 behind the block: then c[x - i] has had pass i and not yet pass i+1, and c[x] has had pass
// i-1, exactly as in pass-after-pass order.
Position passLag(int i)
{
    return static_cast<Position>(i) * (i - 1) / 2;
}

// Values at or below blockStart - finalLag(n) have had passes 1 to n: they are P for order n. The first two passes
// are in closed form and lag not at all.
Position finalLag(int n)
{
    return n >= 3 ? passLag(n) : 0;
}

// What a block's passes read below it: pass i reaches passLag(i + 1) below the block.
Position historyLength(int largestOrder)
{
    return passLag(std::max(largestOrder, 2) + 1);
}

// 1 MiB of coefficients. A run of passes finds most of its values where the run before it left them, a block back;
// what it reaches below that was last touched a whole block earlier, and comes from memory at high orders. Longer
// blocks make that a smaller part: at order 3000 the last passes take a third less time than with blocks of 8192.
constexpr Position blockLength = 32768;

// Passes run in runs of this many: a step of a run loads each value once for two passes of it.
constexpr int fusedPasses = 8;

// Passes i to i + count - 1 over one block, on values that hold position x at c[x - base]. At step x, pass i + r
// works on y_r = x - back[r], back[r] = passLag(i + r) - passLag(i), in order of r, reading c[y_r - i - r], which is
// y_(r+1): so c[y_r] has just had pass i + r - 1 at this step, and c[y_(r+1)] had pass i + r at an earlier step
// and gets pass i + r + 1 right after, exactly as in pass-after-pass order. Each step loads count + 1 values and
// stores count, instead of two loads and a store per pass. Steps where some pass of the run falls outside its
// window (at the stream's two ends) check each pass.
template <int lanes, int count>
[[gnu::no_sanitize_address]] void runFusedPasses(
    Residues<lanes>* c, Position base, int i, Position blockStart, Position target, const Residues<lanes>& primes)
{
    Position back[count + 1];
    Position lower[count];  // pass i + r works at the steps lower[r] <= x < upper[r]
    Position upper[count];
    for (int r = 0; r < count; ++r) {
        back[r] = passLag(i + r) - passLag(i);
        lower[r] = std::max(blockStart - passLag(i), i + r + back[r]);
        upper[r] = std::min(blockStart + blockLength - passLag(i), target + 1 + back[r]);
    }
    back[count] = passLag(i + count) - passLag(i);
    const auto checkedSteps = [&](Position from, Position to) {
        for (Position x = from; x < to; ++x) {
            for (int r = 0; r < count; ++r) {
                if (x >= lower[r] && x < upper[r]) {
                    Residues<lanes>& value = c[x - back[r] - base];
                    value = addedModulo(value, c[x - back[r + 1] - base], primes);
                }
            }
        }
    };
    // lower and upper grow with r: every pass works at the steps from lower[count - 1] up to upper[0].
    const Position allFrom = lower[count - 1];
    const Position allTo = std::max(allFrom, upper[0]);
    checkedSteps(lower[0], std::min(allFrom, upper[count - 1]));
    // Two steps at once, as one vector of twice the lanes: pass i + r reads i + r >= 3 coefficients back, so neither
    // step reads what the other writes. The values are copied in and out whole, which keeps them in registers.
    Residues<2 * lanes> twoPrimes;
    std::copy_n(primes.lane, lanes, twoPrimes.lane);
    std::copy_n(primes.lane, lanes, twoPrimes.lane + lanes);
    Position x = allFrom;
    for (; x + 1 < allTo; x += 2) {
        Residues<lanes>* const at = c + (x - base);
        Residues<2 * lanes> value[count + 1];
#pragma GCC unroll 16
        for (int r = 0; r <= count; ++r) {
            std::memcpy(&value[r], at - back[r], sizeof value[r]);
        }
#pragma GCC unroll 16
        for (int r = 0; r < count; ++r) {
            const Residues<2 * lanes> sum = addedModulo(value[r], value[r + 1], twoPrimes);
            std::memcpy(at - back[r], &sum, sizeof sum);
        }
    }
    checkedSteps(x, upper[count - 1]);
}

// Passes `first` to `last` over one block: in fused runs of eight while there are eight, then one run of the rest.
// Under AddressSanitizer, the rest goes in runs of four, two and one: runs of the other lengths are checked there
// through its slow path, which made the sanitized tests seven times as slow.
template <int lanes>
[[gnu::no_sanitize_address]] void runPasses(Residues<lanes>* c,
                                            Position base,
                                            int first,
                                            int last,
                                            Position blockStart,
                                            Position target,
                                            const Residues<lanes>& primes)
{
    int i = first;
    for (; i + fusedPasses - 1 <= last; i += fusedPasses) {
        runFusedPasses<lanes, fusedPasses>(c, base, i, blockStart, target, primes);
    }
    static_assert(fusedPasses == 8, "a run of each shorter length below");
#if defined(__SANITIZE_ADDRESS__)
    for (const int length : {4, 2, 1}) {
        if (i + length - 1 <= last) {
            length == 4   ? runFusedPasses<lanes, 4>(c, base, i, blockStart, target, primes)
            : length == 2 ? runFusedPasses<lanes, 2>(c, base, i, blockStart, target, primes)
                          : runFusedPasses<lanes, 1>(c, base, i, blockStart, target, primes);
            i += length;
        }
    }
#else
    switch (last - i + 1) {
    case 7:
        runFusedPasses<lanes, 7>(c, base, i, blockStart, target, primes);
        break;
    case 6:
        runFusedPasses<lanes, 6>(c, base, i, blockStart, target, primes);
        break;
    case 5:
        runFusedPasses<lanes, 5>(c, base, i, blockStart, target, primes);
        break;
    case 4:
        runFusedPasses<lanes, 4>(c, base, i, blockStart, target, primes);
        break;
    case 3:
        runFusedPasses<lanes, 3>(c, base, i, blockStart, target, primes);
        break;
    case 2:
        runFusedPasses<lanes, 2>(c, base, i, blockStart, target, primes);
        break;
    case 1:
        runFusedPasses<lanes, 1>(c, base, i, blockStart, target, primes);
        break;
    default:
        break;
    }
#endif
}

// The hot loops of a group, each with every loop inlined into it (flatten), so that each of its clones is the loop
// compiled for one vector width, the one the loader picks. Kept apart from the stream's bookkeeping (noinline), which
// would otherwise crowd the loops out of their registers. The passes work on the ring alone, whose bounds the
// address sanitizer cannot see (it is the program's own mapping), so they are not instrumented: checking each
// access there cost a hundredfold and could find nothing.
VECTOR_CLONES [[gnu::flatten]] [[gnu::noinline]] [[gnu::no_sanitize_address]] void runGroupPasses(
    GroupValues* c, Position base, int first, int last, Position blockStart, Position target, const GroupValues& primes)
{
    runPasses(c, base, first, last, blockStart, target, primes);
}

// c[k] = P(blockStart + k) for partitions into ones and twos, k from 0 to length - 1; blockStart is even.
VECTOR_CLONES [[gnu::noinline]] void
startGroupBlock(GroupValues* c, Position blockStart, Position length, const GroupValues& primes)
{
    GroupValues partitions;
    for (int l = 0; l < primesPerGroup; ++l) {
        partitions.lane[l] = static_cast<std::uint32_t>((blockStart / 2) % primes.lane[l]);
    }
    GroupValues ones;
    std::fill_n(ones.lane, primesPerGroup, 1u);
    for (Position k = 0; k < length; ++k) {
        if (k % 2 == 0) {
            partitions = addedModulo(partitions, ones, primes);
        }
        c[k] = partitions;
    }
}

VECTOR_CLONES [[gnu::flatten]] [[gnu::noinline]] void
startGroupNumerator(NumeratorTerms<primesPerGroup>& terms, int n, GroupValues* room, const GroupValues& primes)
{
    terms = startNumerator(n, room, primes);
}

VECTOR_CLONES [[gnu::flatten]] [[gnu::noinline]] void consumeGroupPartitions(NumeratorTerms<primesPerGroup>& terms,
                                                                             const GroupValues* p,
                                                                             Position base,
                                                                             Position from,
                                                                             Position to,
                                                                             const GroupValues& primes)
{
    consumePartitions(terms, p, base, from, to, primes);
}

// The calling thread's CPU time, as a clock.
struct ThreadCpuClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<ThreadCpuClock>;
    static constexpr bool is_steady = true;
    static time_point now()
    {
        timespec spent{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent);
        return time_point(std::chrono::seconds(spent.tv_sec) + std::chrono::nanoseconds(spent.tv_nsec));
    }
};

// The values of P that a stream still needs, in a ring of `length` coefficients mapped twice, back to back: any
// `length` consecutive positions lie at consecutive addresses, wherever they fall in the ring.
struct Ring {
    GroupValues* values = nullptr;  // 2 * length coefficients, the same memory twice
    Position length = 0;
    std::size_t bytes = 0;  // of one copy

    Ring() = default;
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;
    ~Ring()
    {
        if (values != nullptr) {
            munmap(values, 2 * bytes);
        }
    }

    // The base for loops that reach from position `lowest` up to fewer than `length` positions beyond it:
    // values + (x - base) then lies within the mapping.
    Position baseFor(Position lowest) const
    {
        lowest = std::max<Position>(lowest, 0);
        return lowest - lowest % length;
    }
};

// Coefficients in a page of memory, which the ring's length is a multiple of.
Position pageCoefficients()
{
    const long page = sysconf(_SC_PAGESIZE);
    return std::max<Position>(1, page / static_cast<Position>(sizeof(GroupValues)));
}

// The blocks stage 0 may run ahead of the last stage: enough that no stage waits for the one before it while that
// one is no slower.
long leadBlocks(int stages)
{
    return stages > 1 ? 2L * stages : 0;
}

Position ringLength(int largestOrder, int stages)
{
    const Position wanted = historyLength(largestOrder) + (leadBlocks(stages) + 1) * blockLength;
    const Position page = pageCoefficients();
    return (wanted + page - 1) / page * page;
}

// Maps the ring and takes its memory now, so that memory that is not there shows before the stream starts rather
// than hours into it. False when it cannot be had. The second view is made by mremap, which maps the pages of a
// shared mapping a second time when asked to move none of them; a file of its own would be subject to file-size
// limits (ulimit -f).
bool mapRing(Ring& ring, Position length)
{
    const std::size_t bytes = static_cast<std::size_t>(length) * sizeof(GroupValues);
    void* const area = mmap(nullptr, 2 * bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (area == MAP_FAILED) {
        return false;
    }
    char* const first = static_cast<char*>(area);
    const bool mapped =
        mmap(first, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == first &&
        mremap(first, 0, bytes, MREMAP_MAYMOVE | MREMAP_FIXED, first + bytes) == first + bytes;
    if (!mapped) {
        munmap(area, 2 * bytes);
        return false;
    }
    std::memset(first, 0, bytes);
    ring.values = static_cast<GroupValues*>(area);
    ring.length = length;
    ring.bytes = bytes;
    return true;
}

// The orders' binomial coefficients, taken from the system directly, so that running short of them is an answer
// (the stream is tried again alone, or its order declared out of memory) rather than an exception.
struct BinomialRooms {
    GroupValues* values = nullptr;

    explicit BinomialRooms(Position count)
    {
        const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(GroupValues);
        values = static_cast<GroupValues*>(std::aligned_alloc(alignof(GroupValues), bytes));
        if (values != nullptr) {
            std::memset(static_cast<void*>(values), 0, bytes);
        }
    }
    ~BinomialRooms()
    {
        std::free(values);
    }
    BinomialRooms(const BinomialRooms&) = delete;
    BinomialRooms& operator=(const BinomialRooms&) = delete;
};

// One order of a stream: its terms take in the values of P as pass `order` makes them final.
struct StreamOrder {
    int order;
    GroupValues* room;
    NumeratorTerms<primesPerGroup> terms;

    // Whether the values made final in the block from blockStart reach the window of the order's next term.
    bool needsBlock(Position blockStart) const
    {
        return !terms.done() && blockStart + blockLength - finalLag(order) - 1 >= terms.top() - terms.binomial.degree();
    }
};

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
    const std::vector<int>& orders;
    GroupValues primes;
    Position target;  // the largest order's
    long blocks;      // until the largest order is known
    const StreamCallbacks& callbacks;
    Ring ring;
    std::vector<StreamOrder> streamOrders;
    std::vector<Stage> stages;
    // Written by the first stage alone, each before the block it begins with; read by the others once the stage
    // before them has finished that block.
    std::vector<Boundaries> boundaries;
    std::atomic<std::size_t> boundariesSet{0};
    std::atomic<long> ordersStarted{0};  // orders whose terms are ready, by whichever stage started them
    std::atomic<bool> stopping{false};
    long firstBlock = 0;  // where the stream begins: after the blocks of the save it goes on from

    Stream(const std::vector<int>& orderList,
           const GroupResidues& groupPrimes,
           int stageCount,
           const StreamCallbacks& streamCallbacks)
        : orders(orderList), target(orderTarget(orderList.back())),
          blocks((target + finalLag(orderList.back())) / blockLength + 1), callbacks(streamCallbacks),
          stages(static_cast<std::size_t>(stageCount)), boundaries(mostBoundaries)
    {
        std::copy(groupPrimes.begin(), groupPrimes.end(), primes.lane);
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
    const int largest = std::max(stream.orders.back(), 2);
    const StreamRates rates = typicalRates(largest);
    std::vector<double> work(static_cast<std::size_t>(largest) + 1, 0.0);
    for (int i = 3; i <= largest; ++i) {
        work[static_cast<std::size_t>(i)] = passSteps(largest, i) * passStepSeconds(rates, i);
    }
    for (const int n : stream.orders) {
        work[static_cast<std::size_t>(std::max(n, 2))] += orderTermsSeconds(n, rates);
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

// A save holds, in this machine's byte order (told apart by its first word): the orders, the primes and the blocks
// done; for each order its binomial coefficients' place t, the sum of its term in progress, the total of its
// finished terms and the lower half of its coefficients; then the values of P below the next block that the
// passes still read, pass by pass as far as each has got.
constexpr std::uint32_t byteOrderMark = 0x01020304;

// The coefficients an order's terms keep at place t: the lower half, none once its last term is done.
Position keptCoefficients(int n, int t)
{
    return t >= 0 ? static_cast<Position>(t) * (n - t) / 2 + 1 : 0;
}

// The positions of the values that blocks from `block` on read below it.
Position historyFrom(const Stream& stream, long block)
{
    return std::max<Position>(0, block * blockLength - historyLength(stream.orders.back()));
}

bool writeStreamState(const Stream& stream, long block, const StateBytesOut& out)
{
    const auto orderCount = static_cast<std::uint32_t>(stream.orders.size());
    const std::int64_t blocksDone = block;
    bool written = out(&byteOrderMark, sizeof byteOrderMark) && out(&orderCount, sizeof orderCount) &&
                   out(stream.orders.data(), orderCount * sizeof(int)) &&
                   out(stream.primes.lane, sizeof stream.primes.lane) && out(&blocksDone, sizeof blocksDone);
    for (const StreamOrder& order : stream.streamOrders) {
        const std::int32_t t = order.terms.binomial.t;
        written = written && out(&t, sizeof t) && out(order.terms.sum.lane, sizeof order.terms.sum.lane) &&
                  out(order.terms.total.lane, sizeof order.terms.total.lane) &&
                  out(order.room, static_cast<std::size_t>(keptCoefficients(order.order, t)) * sizeof(GroupValues));
    }
    const Position from = historyFrom(stream, block);
    const Position to = block * blockLength;
    return written && out(stream.ring.values + (from - stream.ring.baseFor(from)),
                          static_cast<std::size_t>(to - from) * sizeof(GroupValues));
}

// Every value below its prime: what a sound save holds, and what the passes rely on.
bool belowPrimes(const GroupValues* values, Position count, const GroupValues& primes)
{
    for (Position k = 0; k < count; ++k) {
        for (int l = 0; l < primesPerGroup; ++l) {
            if (values[k].lane[l] >= primes.lane[l]) {
                return false;
            }
        }
    }
    return true;
}

// Takes in a save written by writeStreamState for the same orders and primes. False when it is not one, or does
// not fit this stream.
bool readStreamState(Stream& stream, const StateBytesIn& in)
{
    std::uint32_t mark = 0;
    std::uint32_t orderCount = 0;
    if (!in(&mark, sizeof mark) || mark != byteOrderMark || !in(&orderCount, sizeof orderCount) ||
        orderCount != stream.orders.size()) {
        return false;
    }
    std::vector<int> orders(orderCount);
    GroupValues primes;
    std::int64_t blocksDone = 0;
    if (!in(orders.data(), orderCount * sizeof(int)) || orders != stream.orders ||
        !in(primes.lane, sizeof primes.lane) ||
        !std::equal(primes.lane, primes.lane + primesPerGroup, stream.primes.lane) ||
        !in(&blocksDone, sizeof blocksDone) || blocksDone < 0 || blocksDone > stream.blocks) {
        return false;
    }
    for (StreamOrder& order : stream.streamOrders) {
        std::int32_t t = 0;
        NumeratorTerms<primesPerGroup>& terms = order.terms;
        terms = {static_cast<Position>(order.order) * order.order - order.order,
                 orderTarget(order.order),
                 {order.order, 0, order.room},
                 {},
                 {}};
        if (!in(&t, sizeof t) || t < -1 || t > largestTerm(order.order) || !in(terms.sum.lane, sizeof terms.sum.lane) ||
            !in(terms.total.lane, sizeof terms.total.lane) || !belowPrimes(&terms.total, 1, stream.primes)) {
            return false;
        }
        terms.binomial.t = t;
        const Position kept = keptCoefficients(order.order, t);
        if (!in(order.room, static_cast<std::size_t>(kept) * sizeof(GroupValues)) ||
            !belowPrimes(order.room, kept, stream.primes)) {
            return false;
        }
    }
    const Position from = historyFrom(stream, blocksDone);
    const Position count = blocksDone * blockLength - from;
    GroupValues* const history = stream.ring.values + (from - stream.ring.baseFor(from));
    if (!in(history, static_cast<std::size_t>(count) * sizeof(GroupValues)) ||
        !belowPrimes(history, count, stream.primes)) {
        return false;
    }
    stream.firstBlock = blocksDone;
    for (Stage& stage : stream.stages) {
        stage.blocksDone = blocksDone;
    }
    stream.ordersStarted = static_cast<long>(stream.streamOrders.size());
    return true;
}

// Saves the stream before `block`, once every stage has finished the blocks before it (the others begin no block
// until this one has). False when the stream is to stop.
bool saveStream(Stream& stream, long block)
{
    waitAbove(stream, stream.stages.back().blocksDone, block - 1);
    if (stream.stopping) {
        return false;
    }
    return stream.callbacks.save(block, [&](const StateBytesOut& out) { return writeStreamState(stream, block, out); });
}

// The first two passes in closed form: there are x/2 + 1 partitions of x into ones and twos (for n < 2 only x = 0
// is ever read, and it holds 1). One division per block, then a step up at every other x.
void startBlock(Stream& stream, Position blockStart)
{
    const Position base = stream.ring.baseFor(blockStart);
    const Position end = std::min(blockStart + blockLength, stream.target + 1);
    startGroupBlock(stream.ring.values + (blockStart - base), blockStart, end - blockStart, stream.primes);
}

// Passes `first` to `last` of one block, on the ring.
void runBlockPasses(Stream& stream, int first, int last, Position blockStart)
{
    if (first > last) {
        return;
    }
    const Position lowest = blockStart - passLag(last + 1);
    runGroupPasses(
        stream.ring.values, stream.ring.baseFor(lowest), first, last, blockStart, stream.target, stream.primes);
}

// The stage's share of the orders' terms to start, about equal in work (n^3 each) with every other stage's.
void startOrders(Stream& stream, std::size_t s)
{
    std::vector<double> work(stream.stages.size(), 0.0);
    for (std::size_t k = stream.streamOrders.size(); k-- > 0;) {
        const auto least = static_cast<std::size_t>(std::min_element(work.begin(), work.end()) - work.begin());
        const double n = stream.streamOrders[k].order;
        work[least] += n * n * n + 1;
        if (least == s) {
            if (stream.stopping || (stream.callbacks.stopNow && stream.callbacks.stopNow())) {
                stopStream(stream);
                return;
            }
            StreamOrder& order = stream.streamOrders[k];
            startGroupNumerator(order.terms, order.order, order.room, stream.primes);
            stream.ordersStarted.fetch_add(1, std::memory_order_acq_rel);
            stream.ordersStarted.notify_all();
        }
    }
}

// One stage, block after block: its passes, stopping after the pass of each of its orders that needs the block, and
// that order's terms.
void runStage(Stream& stream, std::size_t s)
{
    using Clock = std::chrono::steady_clock;
    Stage& stage = stream.stages[s];
    const bool first = s == 0;
    const bool last = s + 1 == stream.stages.size();
    if (stream.firstBlock == 0) {
        startOrders(stream, s);
    }
    waitAbove(stream, stream.ordersStarted, static_cast<long>(stream.streamOrders.size()) - 1);
    std::size_t epoch = 0;
    std::vector<long> busyBefore(stream.stages.size(), 0);
    for (long block = stream.firstBlock; block < stream.blocks && !stream.stopping; ++block) {
        if (first && stream.callbacks.saveDue && stream.callbacks.saveDue() && !saveStream(stream, block)) {
            stopStream(stream);
            return;
        }
        if (!first) {
            waitAbove(stream, stream.stages[s - 1].blocksDone, block);
        } else if (!last) {
            // The ring holds the last stage's values: stage 0 may not write over those it still needs.
            waitAbove(stream,
                      stream.stages.back().blocksDone,
                      block - leadBlocks(static_cast<int>(stream.stages.size())) - 1);
            if (block % blocksBetweenBalancing == 0 && block > 0) {
                balanceStages(stream, block, busyBefore);
            }
        }
        if (stream.stopping) {
            break;
        }
        const std::size_t set = stream.boundariesSet.load(std::memory_order_acquire);
        while (epoch + 1 < set && stream.boundaries[epoch + 1].firstBlock <= block) {
            ++epoch;
        }
        const std::vector<int>& lastPass = stream.boundaries[epoch].lastPass;
        const int firstPass = first ? 1 : lastPass[s - 1] + 1;
        if (epoch > 0 && stream.boundaries[epoch].firstBlock == block && !last &&
            lastPass[s] > stream.boundaries[epoch - 1].lastPass[s]) {
            // This stage now takes passes that the next one was doing: they reach below this block into values the
            // next stage may still be working on in the block before.
            waitAbove(stream, stream.stages[s + 1].blocksDone, block - 1);
        }
        const auto start = Clock::now();
        const Position blockStart = block * blockLength;
        int passesDone = firstPass - 1;
        if (first) {
            startBlock(stream, blockStart);
            passesDone = 2;
        }
        const auto ordersFrom = static_cast<std::size_t>(
            std::lower_bound(stream.orders.begin(), stream.orders.end(), first ? 0 : firstPass) -
            stream.orders.begin());
        for (std::size_t k = ordersFrom; k < stream.orders.size() && stream.orders[k] <= lastPass[s]; ++k) {
            StreamOrder& order = stream.streamOrders[k];
            if (!order.needsBlock(blockStart)) {
                continue;
            }
            if (order.order > passesDone) {
                runBlockPasses(stream, passesDone + 1, order.order, blockStart);
                passesDone = order.order;
            }
            const Position lag = finalLag(order.order);
            const Position finalFrom = std::max<Position>(0, blockStart - lag);
            const Position finalTo = std::min(orderTarget(order.order), blockStart + blockLength - lag - 1);
            consumeGroupPartitions(
                order.terms, stream.ring.values, stream.ring.baseFor(finalFrom), finalFrom, finalTo, stream.primes);
            if (order.terms.done()) {
                GroupResidues counts;
                std::copy_n(order.terms.total.lane, primesPerGroup, counts.begin());
                if (!stream.callbacks.orderDone(k, counts)) {
                    stopStream(stream);
                    return;
                }
            }
        }
        runBlockPasses(stream, passesDone + 1, lastPass[s], blockStart);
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
                    const GroupResidues& primes,
                    int stages,
                    const StreamCallbacks& callbacks,
                    const StreamStateReader* savedState,
                    bool& threadsShort)
{
    Stream stream(orders, primes, stages, callbacks);
    planStages(stream);
    Position roomLength = 0;
    for (const int n : orders) {
        roomLength += binomialRoom(n);
    }
    const BinomialRooms rooms(roomLength);
    if (rooms.values == nullptr || !mapRing(stream.ring, ringLength(orders.back(), stages))) {
        return StreamEnd::outOfMemory;
    }
    GroupValues* room = rooms.values;
    for (const int n : orders) {
        stream.streamOrders.push_back({n, room, {}});
        room += binomialRoom(n);
    }
    if (savedState != nullptr) {
        if (!(*savedState)([&](const StateBytesIn& in) { return readStreamState(stream, in); })) {
            return StreamEnd::saveRefused;
        }
        // The orders the save had finished are handed back again: they may have been lost since, with the run
        // that took them.
        for (std::size_t k = 0; k < stream.streamOrders.size(); ++k) {
            const NumeratorTerms<primesPerGroup>& terms = stream.streamOrders[k].terms;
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
                            const GroupResidues& primes,
                            int threads,
                            const StreamCallbacks& callbacks,
                            const StreamStateReader* savedState)
{
    const int stages = std::clamp(threads, 1, mostStreamThreads(orders.back()));
    bool threadsShort = false;
    const StreamEnd end = runStream(orders, primes, stages, callbacks, savedState, threadsShort);
    // Stages are only a way to go faster: without the threads, or the room for the blocks in flight between them,
    // the stream runs on this thread alone.
    if (stages > 1 && (threadsShort || end == StreamEnd::outOfMemory)) {
        return runStream(orders, primes, 1, callbacks, savedState, threadsShort);
    }
    return end;
}

std::size_t streamBufferBytes(int largestOrder, int threads)
{
    const int stages = std::clamp(threads, 1, mostStreamThreads(largestOrder));
    return static_cast<std::size_t>(ringLength(largestOrder, stages)) * sizeof(GroupValues);
}

std::size_t streamOrderBytes(int n)
{
    // Worked out once for every order: plans of large tables ask for them again and again.
    static const std::vector<std::size_t> bytes = [] {
        std::vector<std::size_t> all(static_cast<std::size_t>(maxExactOrder) + 1);
        for (int k = 0; k <= maxExactOrder; ++k) {
            all[static_cast<std::size_t>(k)] = static_cast<std::size_t>(binomialRoom(k)) * sizeof(GroupValues);
        }
        return all;
    }();
    return bytes[static_cast<std::size_t>(n)];
}

long blocksPerGroup(const OrderPlan& plan)
{
    return streamBlocks(plan.order);
}

long streamBlocks(int largestOrder)
{
    return (orderTarget(largestOrder) + finalLag(largestOrder)) / blockLength + 1;
}

PassesTimed timePasses(int largestOrder, long blocks)
{
    const int largest = std::max(largestOrder, 3);
    Ring ring;
    if (!mapRing(ring, ringLength(largest, 1))) {
        return {};
    }
    const std::vector<std::uint32_t> groupPrimes = largestPrimes(primesPerGroup);
    GroupValues primes;
    std::copy(groupPrimes.begin(), groupPrimes.end(), primes.lane);
    const Position noEnd = std::numeric_limits<Position>::max() / 4;
    Position blockStart = (historyLength(largest) / blockLength + 1) * blockLength;
    std::chrono::steady_clock::time_point start;
    for (long block = -1; block < blocks; ++block) {
        if (block == 0) {
            start = std::chrono::steady_clock::now();
        }
        runGroupPasses(
            ring.values, ring.baseFor(blockStart - passLag(largest + 1)), 3, largest, blockStart, noEnd, primes);
        blockStart += blockLength;
    }
    return {static_cast<double>(blocks) * blockLength * (largest - 2),
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
}

bool measureStreamRates(int largestOrder, double seconds, StreamRates& rates, double& cpuShare)
{
    // Each step is timed on the thread's CPU clock: what the work costs, whatever else the machine is doing.
    using Clock = ThreadCpuClock;
    const auto since = [](Clock::time_point start) {
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    const auto wallStart = std::chrono::steady_clock::now();
    const auto cpuStart = Clock::now();
    const std::vector<std::uint32_t> groupPrimes = largestPrimes(primesPerGroup);
    GroupValues primes;
    std::copy(groupPrimes.begin(), groupPrimes.end(), primes.lane);

    // The passes over blocks amid a stream of `largest`, where every pass is at work. What the ring holds does not
    // matter: a modular addition takes the same time whatever it adds.
    const int largest = std::max(largestOrder, 2 + fusedPasses);
    Ring ring;
    if (!mapRing(ring, ringLength(largest, 1))) {
        return false;
    }
    const Position noEnd = std::numeric_limits<Position>::max() / 4;
    const int runs = (largest - 2 + fusedPasses - 1) / fusedPasses;
    const int samples = std::min(runs, 8);
    std::vector<double> spent(static_cast<std::size_t>(samples));
    std::vector<double> steps(static_cast<std::size_t>(samples));
    Position blockStart = (historyLength(largest) / blockLength + 1) * blockLength;
    const auto runBlock = [&](bool measured) {
        for (int run = 0; run < runs; ++run) {
            const int first = 3 + run * fusedPasses;
            const int last = std::min(first + fusedPasses - 1, largest);
            const auto start = Clock::now();
            runGroupPasses(
                ring.values, ring.baseFor(blockStart - passLag(last + 1)), first, last, blockStart, noEnd, primes);
            if (measured) {
                const auto sample = static_cast<std::size_t>(run * samples / runs);
                spent[sample] += since(start);
                steps[sample] += static_cast<double>(last - first + 1) * blockLength;
            }
        }
        blockStart += blockLength;
    };
    // One block unmeasured, so that the caches hold what a stream's would; then as many as the time allows.
    const auto firstBlock = Clock::now();
    runBlock(false);
    const long blocks = std::clamp(static_cast<long>(0.7 * seconds / std::max(since(firstBlock), 1e-6)), 2L, 64L);
    for (long block = 0; block < blocks; ++block) {
        runBlock(true);
    }
    rates.passes.clear();
    rates.passStep.clear();
    for (int sample = 0; sample < samples; ++sample) {
        const int firstRun = (sample * runs + samples - 1) / samples;
        const int endRun = ((sample + 1) * runs + samples - 1) / samples;
        rates.passes.push_back(3 + (firstRun + endRun) * fusedPasses / 2);
        rates.passStep.push_back(spent[static_cast<std::size_t>(sample)] / steps[static_cast<std::size_t>(sample)]);
    }

    // The terms of an order of a few hundred: its binomial coefficients stepped up, then products over part of its
    // first window, each repeated for about a tenth of the time.
    constexpr int termsOrder = 300;
    const BinomialRooms room(binomialRoom(termsOrder));
    if (room.values == nullptr) {
        return false;
    }
    NumeratorTerms<primesPerGroup> terms{};
    double stepped = 0;
    const auto steppingStart = Clock::now();
    do {
        startGroupNumerator(terms, termsOrder, room.values, primes);
        stepped += binomialSteps(termsOrder) / 2;  // the steps up: the count holds those down as well
    } while (since(steppingStart) < 0.1 * seconds);
    rates.binomialStep = since(steppingStart) / stepped;
    const Position windowFrom = std::max<Position>(0, terms.top() - terms.binomial.degree());
    const Position windowLength = std::min<Position>(terms.top() - windowFrom, 1 << 16);
    const std::vector<GroupValues> values(static_cast<std::size_t>(windowLength));
    double multiplied = 0;
    const auto productsStart = Clock::now();
    do {
        consumeGroupPartitions(terms, values.data(), windowFrom, windowFrom, windowFrom + windowLength - 1, primes);
        multiplied += static_cast<double>(windowLength);
    } while (since(productsStart) < 0.1 * seconds);
    rates.product = since(productsStart) / multiplied;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    cpuShare = wall > 0 ? std::min(1.0, since(cpuStart) / wall) : 1.0;
    return true;
}

}  // namespace magic_series
