#include "exact/residue/stream_timing.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <vector>

#include "common/hypercube.h"
#include "exact/residue/passes.h"
#include "exact/residue/stream_memory.h"

namespace magic_series {

namespace {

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

}  // namespace

PassesTimed timePasses(int largestOrder, long blocks, int passesPerRun)
{
    const int largest = std::max(largestOrder, 3);
    Ring ring;
    if (!mapRing(ring, ringLength(largest, squareDimension, 1))) {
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
        const int runLength = passesPerRun > 0 ? passesPerRun : largest;
        for (int first = 3; first <= largest; first += runLength) {
            const int last = std::min(first + runLength - 1, largest);
            runGroupPasses(
                ring.values, ring.baseFor(blockStart - passLag(last + 1)), first, last, blockStart, noEnd, primes);
        }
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
    if (!mapRing(ring, ringLength(largest, squareDimension, 1))) {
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
    const BinomialRooms room(binomialRoom(termsOrder, squareDimension));
    if (room.values == nullptr) {
        return false;
    }
    NumeratorTerms<primesPerGroup> terms{};
    double stepped = 0;
    const auto steppingStart = Clock::now();
    do {
        startGroupNumerator(terms, termsOrder, squareDimension, room.values, primes);
        stepped += binomialSteps(termsOrder, squareDimension) / 2;  // the steps up: the count holds those down too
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
    // What a position costs beyond its passes, timed only where it is all of a stream (order 2), is taken as typical:
    // the passes of a short stream, timed, say little of it.
    rates.positionStep = typicalRates(largestOrder).positionStep;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    cpuShare = wall > 0 ? std::min(1.0, since(cpuStart) / wall) : 1.0;
    return true;
}

}  // namespace magic_series
