// The running of magic-series-exact's work: workers, teams, batches and shares, each count handed back in turn and
// equal to the plain product's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/hypercube.h"
#include "exact/recurrence/recurrence_count.h"
#include "exact/residue/exact_count.h"
#include "exact/residue/numerator_terms.h"
#include "exact/residue/plain_product.h"
#include "exact/residue/residue_stream.h"
#include "exact/running/count_orders.h"
#include "exact/running/method_choice.h"
#include "exact/running/run_plan.h"

namespace magic_series {
namespace {

std::vector<OrderProgress> startOrders(const std::vector<int>& ns)
{
    std::vector<OrderProgress> orders;
    for (const int n : ns) {
        orders.push_back(startOrder(n, squareDimension));
    }
    return orders;
}

struct Received {
    std::vector<int> orders;
    std::vector<mpz_class> counts;
    std::vector<double> fractions;
};

CountResult countInto(std::vector<OrderProgress>& orders, const CountSettings& settings, Received& received)
{
    return countOrders(
        orders,
        settings,
        [&](int order, const mpz_class& count) {
            received.orders.push_back(order);
            received.counts.push_back(count);
            return true;
        },
        [&](int, double fraction, double) { received.fractions.push_back(fraction); });
}

CountSettings twoThreads()
{
    CountSettings settings;
    settings.threads = 2;
    return settings;
}

// Workers on orders whose groups of primes interleave: every count arrives once, in the list's order.
TEST(CountOrders, HandsBackEachCountInOrder)
{
    const std::vector<int> ns = {0, 2, 35, 36, 50, 51, 60};
    for (const int threads : {1, 2, 3, 4}) {
        std::vector<OrderProgress> orders = startOrders(ns);
        CountSettings settings;
        settings.threads = threads;
        Received received;
        EXPECT_EQ(countInto(orders, settings, received).outcome, CountOutcome::finished) << threads << " threads";
        EXPECT_EQ(received.orders, ns) << threads << " threads";
        for (std::size_t index = 0; index < ns.size() && index < received.counts.size(); ++index) {
            EXPECT_EQ(received.counts[index], plainProductCount(ns[index]))
                << "order " << ns[index] << ", " << threads << " threads";
        }
        for (const double fraction : received.fractions) {
            EXPECT_GE(fraction, 0.0);
            EXPECT_LE(fraction, 1.0);
        }
    }
}

// The working space of streams of `streamThreads` threads that hold every one of these orders.
std::size_t streamsBytes(const std::vector<int>& ns, int streamThreads)
{
    std::size_t bytes = streamBufferBytes(ns.back(), squareDimension, streamThreads);
    for (const int n : ns) {
        bytes += streamOrderBytes(n, squareDimension);
    }
    return bytes;
}

// A table whose streams are cut into batches by a small budget: orders 0 to 45 and a few larger ones, from two
// groups of primes to five; each stream on one thread, and its passes cut over two and over three. Each count
// arrives in turn, and each is that of the plain product.
TEST(CountOrders, ATableInBatchesCountsEveryOrder)
{
    std::vector<int> ns;
    for (int n = 0; n <= 45; ++n) {
        ns.push_back(n);
    }
    ns.insert(ns.end(), {60, 70, 100});
    for (const int streamThreads : {1, 2, 3}) {
        CountSettings settings;
        settings.threads = std::max(2, streamThreads);
        settings.streamThreads = streamThreads;
        const int teams = settings.threads / streamThreads;
        settings.memoryBytes = static_cast<std::size_t>(teams) * streamsBytes({60, 70, 100}, streamThreads);
        ASSERT_LT(settings.memoryBytes / static_cast<std::size_t>(teams), streamsBytes(ns, streamThreads))
            << "the budget leaves the table whole";
        std::vector<OrderProgress> orders = startOrders(ns);
        Received received;
        EXPECT_EQ(countInto(orders, settings, received).outcome, CountOutcome::finished);
        ASSERT_EQ(received.orders, ns) << streamThreads << " threads a stream";
        for (std::size_t index = 0; index < ns.size(); ++index) {
            EXPECT_EQ(received.counts[index], plainProductCount(ns[index]))
                << "order " << ns[index] << ", " << streamThreads << " threads a stream";
        }
    }
}

// Shares of a run take disjoint groups that together are every group; joined, they give the counts of one plain
// evaluation. Order 100 has five groups, so the shares' boundaries fall inside it; the budget puts orders 60 and 100
// in one stream and order 3 in another.
TEST(CountOrders, SharesAreDisjointAndJoinIntoTheCounts)
{
    const std::vector<int> ns = {3, 60, 100};
    constexpr int shares = 3;
    std::vector<OrderProgress> joined = startOrders(ns);
    for (int share = 0; share < shares; ++share) {
        std::vector<OrderProgress> part = startOrders(ns);
        CountSettings settings = twoThreads();
        settings.streamThreads = 1;
        settings.memoryBytes = 2 * streamsBytes({60, 100}, 1);
        settings.share = share;
        settings.shares = shares;
        settings.handsBackCounts = false;
        Received received;
        EXPECT_EQ(countInto(part, settings, received).outcome, CountOutcome::finished);
        EXPECT_TRUE(received.orders.empty()) << "a share hands back no counts";
        for (std::size_t index = 0; index < ns.size(); ++index) {
            for (std::size_t group = 0; group < part[index].known.size(); ++group) {
                if (!part[index].known[group]) {
                    continue;
                }
                EXPECT_FALSE(joined[index].known[group]) << "order " << ns[index] << ", group " << group << " twice";
                joined[index].known[group] = 1;
                const PrimeGroup primes = primeGroup(part[index].plan, static_cast<long>(group));
                std::copy_n(&part[index].residues[primes.first], primes.size, &joined[index].residues[primes.first]);
            }
        }
    }
    EXPECT_GT(groupCount(joined.back().plan), shares);
    Received received;
    EXPECT_EQ(countInto(joined, CountSettings{}, received).outcome, CountOutcome::finished);
    ASSERT_EQ(received.orders, ns);
    for (std::size_t index = 0; index < ns.size(); ++index) {
        EXPECT_EQ(received.counts[index], exactSeriesCount(ns[index], squareDimension)) << "order " << ns[index];
    }
}

// Workers beyond the groups of primes share a group's passes: order 1000's 47 groups on 64 workers go to teams of
// several threads, with more threads at work than there are groups; on two workers, every worker is in a team.
TEST(CountOrders, WorkersBeyondTheGroupsShareAGroupsPasses)
{
    const std::vector<OrderProgress> orders = startOrders({1000});
    const long groups = groupCount(orders[0].plan);
    StreamCosts costs{.rates = typicalRates, .dimension = squareDimension};
    const RunPlan many = planRun({.orders = orders, .threads = 64, .memoryBytes = std::size_t{48} << 30}, costs);
    EXPECT_GT(many.streamThreads, 1);
    EXPECT_GT(many.streamThreads * std::min<long>(many.teams, groups), groups);
    EXPECT_LE(many.streamThreads * many.teams, 64);
    const RunPlan two = planRun({.orders = orders, .threads = 2, .memoryBytes = std::size_t{1536} << 20}, costs);
    EXPECT_EQ(two.streamThreads * two.teams, 2);
}

// A prime of the recurrence is shared by threads where a worker's part of the run's memory would not hold it, by
// as many as leave no worker idle among the primes the memory holds at once, and by one where each worker's part
// holds one (or under NTL's products, which run on one thread).
TEST(CountOrders, ARecurrencePrimeGetsThreadsWhereAWorkersMemoryWouldNotHoldIt)
{
    const int n = 600;
    const std::size_t prime = recurrenceBytes(n);
    struct Case {
        int workers;
        std::size_t memory;
        int threads;
    };
    const Case cases[] = {
        {4, 4 * prime, 1},   // a prime for each worker
        {4, 8 * prime, 1},   //
        {4, 2 * prime, 2},   // two at once, two threads each
        {4, prime + 1, 4},   // one at a time, on all four
        {16, 3 * prime, 6},  // a sixth of the run's memory a prime: three at once, on six threads each
        {8, prime / 2, 8},   // not even one: one at a time on every worker
        {1, prime / 2, 1},   // one worker alone
    };
    for (const Case& c : cases) {
        EXPECT_EQ(recurrenceThreadsAPrime(n, c.workers, c.memory), recurrenceSharesPrimes() ? c.threads : 1)
            << c.workers << " workers in " << c.memory << " bytes, a prime " << prime;
    }
}

// A run in a small memory counts the recurrence's orders on threads that share each prime, says so, and hands back
// the counts of the plain product.
TEST(CountOrders, ARunInASmallMemorySharesEachPrimeAmongThreads)
{
    std::vector<OrderProgress> orders;
    for (const int n : {90, 120}) {
        orders.push_back(startOrder(n, squareDimension, CountMethod::recurrence));
    }
    CountSettings settings;
    settings.threads = 3;
    settings.memoryBytes = recurrenceBytes(120) + recurrenceBytes(120) / 2;
    std::vector<std::string> notes;
    settings.note = [&](const std::string& line) {
        notes.push_back(line);
    };
    Received received;
    countInto(orders, settings, received);
    ASSERT_EQ(received.orders, (std::vector<int>{90, 120}));
    EXPECT_EQ(received.counts[0], plainProductCount(90, squareDimension));
    EXPECT_EQ(received.counts[1], plainProductCount(120, squareDimension));
    if (recurrenceSharesPrimes()) {
        const auto said = [&](int n) {
            return std::any_of(notes.begin(), notes.end(), [&](const std::string& line) {
                return line.starts_with("order " + std::to_string(n) + ": each prime of the recurrence");
            });
        };
        EXPECT_TRUE(said(90)) << "a prime of order 90 on 3 threads";
        EXPECT_TRUE(said(120)) << "a prime of order 120 on 3 threads";
    }
}

TEST(CountOrders, StopsWhenTheReceiverSaysSo)
{
    std::vector<OrderProgress> orders = startOrders({3, 4, 5, 6});
    std::vector<int> handedBack;
    const CountResult result = countOrders(
        orders,
        twoThreads(),
        [&](int order, const mpz_class&) {
            handedBack.push_back(order);
            return order < 4;
        },
        [](int, double, double) {});
    EXPECT_EQ(result.outcome, CountOutcome::stopped);
    EXPECT_EQ(handedBack, (std::vector<int>{3, 4}));
}

// A receiver that throws while the workers still have groups to do: they are stopped and joined before the
// exception leaves, so it can be caught.
TEST(CountOrders, AThrowingReceiverStopsTheWorkersFirst)
{
    std::vector<OrderProgress> orders = startOrders({2, 150, 151});
    const auto throwing = [](int, const mpz_class&) -> bool {
        throw std::runtime_error("receiver failed");
    };
    EXPECT_THROW(countOrders(orders, twoThreads(), throwing, [](int, double, double) {}), std::runtime_error);
}

// What a plan comes to, summed up from the table's sums (planTotals), is what the plan made in full comes to (planRun
// with its threads a stream given): on tables whose orders have witnesses or not, of one method or both, the
// stream's in runs where an order has fewer groups of its own than the one before it (the cubes from 181 on), for the
// whole work and for shares; and the threads a stream it chooses are those the full plans of each number choose.
TEST(RunPlan, TheTablesSumsComeToTheFullPlansTotals)
{
    struct Table {
        int dimension;
        int first;
        int last;
        int firstByRecurrence;  // beyond the last: none
        bool alternating;       // the recurrence counts the odd orders instead
        int threads;
    };
    const std::vector<Table> tables = {
        {squareDimension, 0, 60, 61, false, 4},     // the stream's orders to 44 witnessed by the recurrence
        {squareDimension, 45, 400, 401, false, 3},  // none witnessed
        {squareDimension, 0, 80, 0, false, 5},      // the recurrence's, each witnessed by the stream
        {squareDimension, 0, 90, 31, false, 4},     // both methods, both witnessed
        {squareDimension, 0, 120, 121, true, 6},    // the methods in turn
        {3, 0, 200, 201, false, 4},                 // the stream's own groups fall from 13 to 12 at 181
        {3, 0, 160, 24, false, 3},                  // as an estimate of the cubes chooses
        {3, 170, 200, 201, false, 2},
    };
    for (const Table& table : tables) {
        std::vector<OrderProgress> orders;
        long groups = 0;
        std::size_t wholeBytes = 0;  // every stream order in one batch on one thread
        for (int n = table.first; n <= table.last; ++n) {
            const bool byRecurrence = table.alternating ? n % 2 == 1 : n >= table.firstByRecurrence;
            orders.push_back(
                startOrder(n, table.dimension, byRecurrence ? CountMethod::recurrence : CountMethod::stream));
            groups = std::max(groups, groupCount(orders.back().plan));
            wholeBytes += streamOrderBytes(n, table.dimension);
        }
        wholeBytes += streamBufferBytes(table.last, table.dimension, 1);
        StreamCosts costs{typicalRates, table.dimension, {}, {}, 1, {}};
        std::vector<std::pair<int, int>> shares = {{0, 1}, {0, 3}, {1, 3}, {2, 3}, {4, 7}};
        for (int share = 0; share < groups; ++share) {
            shares.emplace_back(share, static_cast<int>(groups));
        }
        const int mostThreads = std::min(table.threads, mostStreamThreads(table.last));
        long mostBatchesSeen = 0;
        for (const std::size_t memoryBytes : {std::size_t{1} << 40, wholeBytes * 2 / 5}) {
            for (const auto& [share, of] : shares) {
                RunPlan chosen;
                for (int streamThreads = 1; streamThreads <= mostThreads; ++streamThreads) {
                    const std::string named = "dimension " + std::to_string(table.dimension) + ", orders " +
                                              std::to_string(table.first) + " to " + std::to_string(table.last) + ", " +
                                              std::to_string(memoryBytes) + " bytes, share " +
                                              std::to_string(share + 1) + "/" + std::to_string(of) + ", " +
                                              std::to_string(streamThreads) + " threads a stream";
                    const PlanRequest request{.orders = orders,
                                              .threads = table.threads,
                                              .memoryBytes = memoryBytes,
                                              .share = share,
                                              .shares = of,
                                              .streamThreads = streamThreads};
                    const RunPlan full = planRun(request, costs);
                    const PlanTotals summed = planTotals(request, costs);
                    double threadSeconds = 0;
                    for (const double seconds : full.pieceSeconds) {
                        threadSeconds += seconds * streamThreads;
                    }
                    EXPECT_EQ(summed.streamThreads, streamThreads) << named;
                    EXPECT_NEAR(summed.seconds, full.seconds, 1e-12 * full.seconds) << named;
                    EXPECT_NEAR(summed.cpuSeconds, full.cpuSeconds, 1e-12 * full.cpuSeconds) << named;
                    EXPECT_NEAR(summed.threadSeconds, threadSeconds, 1e-12 * threadSeconds) << named;
                    EXPECT_EQ(summed.batches, mostBatches(full)) << named;
                    EXPECT_EQ(summed.peakBytes, peakBytes(orders, full)) << named;
                    mostBatchesSeen = std::max(mostBatchesSeen, mostBatches(full));
                    // The fewer threads a stream, unless more end the run more than 1 % sooner.
                    if (streamThreads == 1 || full.seconds < chosen.seconds * 0.99) {
                        chosen = full;
                    }
                }
                const PlanTotals best = planTotals({.orders = orders,
                                                    .threads = table.threads,
                                                    .memoryBytes = memoryBytes,
                                                    .share = share,
                                                    .shares = of},
                                                   costs);
                EXPECT_EQ(best.streamThreads, chosen.streamThreads)
                    << "dimension " << table.dimension << ", orders " << table.first << " to " << table.last
                    << ", share " << share + 1 << "/" << of;
                EXPECT_NEAR(best.seconds, chosen.seconds, 1e-12 * chosen.seconds);
            }
        }
        EXPECT_GT(mostBatchesSeen, 1) << "dimension " << table.dimension << ", orders " << table.first << " to "
                                      << table.last << ": the smaller memory cuts no batches";
    }
}

// The stream that memory cuts into batches pays each batch's passes: a table of orders 0 to 3000, which the stream
// counts whole in one batch at the typical rates, goes in part to the recurrence in 64 MiB (the stream in one batch
// cost four times the recurrence there, and was chosen all the same), and the choice moves no order the other way.
TEST(MethodChoice, TheStreamsBatchesInTheMemoryGivenAreWeighed)
{
    std::vector<int> orders;
    for (int n = 0; n <= 3000; ++n) {
        orders.push_back(n);
    }
    const auto recurrenceFrom = [&](std::size_t memoryBytes) {
        const std::vector<CountMethod> methods =
            chooseMethods(orders, squareDimension, MethodChoice::automatic, {}, memoryBytes);
        const auto first = std::find(methods.begin(), methods.end(), CountMethod::recurrence);
        EXPECT_TRUE(std::all_of(first, methods.end(), [](CountMethod m) { return m == CountMethod::recurrence; }));
        return first - methods.begin();
    };
    EXPECT_EQ(recurrenceFrom(0), 3001);
    const long inLittleMemory = recurrenceFrom(std::size_t{64} << 20);
    EXPECT_LT(inLittleMemory, 3001);
    EXPECT_GT(inLittleMemory, 1000);
}

}  // namespace
}  // namespace magic_series
