// The residue method of magic-series-exact against direct enumeration and against the plain product.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "common/hypercube.h"
#include "exact/residue/exact_count.h"
#include "exact/residue/numerator_terms.h"
#include "exact/residue/passes.h"
#include "exact/residue/plain_product.h"
#include "exact/residue/residue_stream.h"
#include "exact/residue/stream_cost.h"
#include "exact/running/count_orders.h"
#include "exact/running/run_plan.h"

namespace magic_series {
namespace {

// A stream's seconds, its passes worked out in closed form between the rates' passes, are the sum of every pass's
// steps times its step's cost: for rates flat and with passes to interpolate between, for streams shorter and longer
// than the rates' passes reach, and for targets below the passes (dimension 1, whose target is 0).
TEST(StreamCost, ThePassesInClosedFormAreTheSumOverEachPass)
{
    StreamRates measured = typicalRates(1000);
    measured.passes = {40, 41, 300, 900};
    measured.passStep = {1e-9, 3e-9, 2e-9, 5e-9};
    const struct {
        int largest;
        int dimension;
        StreamRates rates;
    } cases[] = {
        {3, 2, typicalRates(3)},
        {25, 2, typicalRates(25)},
        {3000, 2, typicalRates(3000)},
        {10000, 2, typicalRates(10000)},
        {20, 2, measured},
        {600, 2, measured},
        {2000, 2, measured},
        {60, 3, measured},
        {500, 1, measured},
        {2, 12, measured},
    };
    for (const auto& stream : cases) {
        double seconds = static_cast<double>(orderTarget(stream.largest, stream.dimension)) * stream.rates.positionStep;
        for (int i = 3; i <= stream.largest; ++i) {
            seconds += passSteps(stream.largest, stream.dimension, i) * passStepSeconds(stream.rates, i);
        }
        seconds += orderTermsSeconds(stream.largest, stream.dimension, stream.rates);
        EXPECT_NEAR(streamSeconds({stream.largest}, stream.dimension, stream.rates), seconds, 1e-12 * seconds + 1e-15)
            << "order " << stream.largest << ", dimension " << stream.dimension;
    }
}

// The number of sets of `size` distinct integers from `smallest` to `largest` with sum `sum`, by trying them.
long long enumerateSets(int size, int smallest, int largest, int sum)
{
    if (size == 0) {
        return sum == 0 ? 1 : 0;
    }
    long long found = 0;
    // The rest must fit above `first`: at least size-1 more numbers, each larger than the last.
    for (int first = smallest; first <= largest && first * size + size * (size - 1) / 2 <= sum; ++first) {
        found += enumerateSets(size - 1, first + 1, largest, sum - first);
    }
    return found;
}

// n^D, by repeated multiplication.
long power(int n, int dimension)
{
    long all = 1;
    for (int d = 0; d < dimension; ++d) {
        all *= n;
    }
    return all;
}

// Squares to order 6, and the series of hypercubes of dimensions 1 to 5 as far as they are enumerated in moments.
TEST(ExactSeriesCount, SmallOrdersMatchEveryMagicSeriesEnumerated)
{
    for (const auto& [dimension, largest] :
         {std::pair{2, 6}, std::pair{1, 8}, std::pair{3, 4}, std::pair{4, 3}, std::pair{5, 3}}) {
        for (int n = 0; n <= largest; ++n) {
            const long all = power(n, dimension);
            const long long enumerated =
                enumerateSets(n, 1, static_cast<int>(all), static_cast<int>(n * (all + 1) / 2));
            EXPECT_EQ(exactSeriesCount(n, dimension).get_str(), std::to_string(enumerated))
                << "order " << n << ", dimension " << dimension;
        }
    }
}

// Hypercubes against the plain product with n^D in place of n^2: dimensions 1 and 3 to 7 at small orders, among them
// dimension 6 order 5 and dimension 5 order 7, which the table of 2005 left unknown.
TEST(ExactSeriesCount, HypercubesMatchThePlainProduct)
{
    for (const auto& [dimension, largest] :
         {std::pair{1, 12}, std::pair{3, 10}, std::pair{4, 6}, std::pair{5, 7}, std::pair{6, 5}, std::pair{7, 4}}) {
        for (int n = 0; n <= largest; ++n) {
            EXPECT_EQ(exactSeriesCount(n, dimension), plainProductCount(n, dimension))
                << "order " << n << ", dimension " << dimension;
        }
    }
}

// Larger cubes against the plain product modulo three primes of their plan, one 64-bit residue a coefficient.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int largerCubes[] = {25, 30};
#else
constexpr int largerCubes[] = {40, 60};
#endif
TEST(ExactSeriesCount, LargerCubesMatchThePlainProductModuloPrimes)
{
    for (const int n : largerCubes) {
        const mpz_class count = exactSeriesCount(n, 3);
        const OrderPlan plan = planOrder(n, 3);
        for (const std::size_t j : {std::size_t{0}, std::size_t{13}, plan.primes.size() - 1}) {
            EXPECT_EQ(mpz_fdiv_ui(count.get_mpz_t(), plan.primes[j]), plainProductResidue(n, 3, plan.primes[j]))
                << "cube of order " << n << " modulo " << plan.primes[j];
        }
    }
}

// Up to order 33 the primes are two half groups; from order 34 on, whole groups, and where their number is odd
// (order 70, for one) two half groups at the end. Order 60 takes 16 primes.
TEST(ExactSeriesCount, MatchesThePlainProduct)
{
    std::vector<int> orders;
    for (int n = 0; n <= 40; ++n) {
        orders.push_back(n);
    }
    orders.push_back(60);
    orders.push_back(70);
    for (const int n : orders) {
        EXPECT_EQ(exactSeriesCount(n, squareDimension), plainProductCount(n)) << "order " << n;
    }
}

mpz_class productOfPrimes(const OrderPlan& plan, long leftOut)
{
    mpz_class product = 1;
    for (long group = 0; group < groupCount(plan); ++group) {
        const PrimeGroup place = primeGroup(plan, group);
        for (int l = 0; l < place.size && group != leftOut; ++l) {
            product *= plan.primes[place.first + static_cast<std::size_t>(l)];
        }
    }
    return product;
}

// Whole groups, one more than the count needs: without any one group the others still exceed every possible count,
// and with one group fewer of the order's own method they would not. Where the other method's group takes part (the
// witness), it is the last, group 0 of that method. Orders 373 and 1674 are where the primes of the fewest groups
// that exceed the bound do so by about one bit; at order 8643 their logarithms and the bound's are within a
// hundredth of a bit, where the plan compares the numbers themselves.
TEST(ExactSeriesCount, OrdersPlanOneGroupOfPrimesMoreThanTheirCountNeeds)
{
    std::vector<std::pair<int, int>> orders;
    for (const int n : {0, 1, 25, 70, 100, 373, 1674, 8643, maxExactOrder}) {
        orders.push_back({n, squareDimension});
    }
    // And hypercubes: the cubes' largest order, a dimension's of 30, and order 2 of the largest dimension.
    orders.insert(orders.end(), {{1992, 3}, {30, 10}, {2, 59}});
    for (const auto& [n, dimension] : orders) {
        for (const CountMethod method : {CountMethod::stream, CountMethod::recurrence}) {
            const OrderPlan plan = planOrder(n, dimension, method);
            const std::string name = "order " + std::to_string(n) + " of dimension " + std::to_string(dimension) +
                                     " by the " + methodName(method);
            mpz_class allSets;
            mpz_bin_uiui(
                allSets.get_mpz_t(), static_cast<unsigned long>(power(n, dimension)), static_cast<unsigned long>(n));
            const long own = groupCount(plan) - (plan.witnessed ? 1 : 0);
            for (long group = 0; group < groupCount(plan); ++group) {
                EXPECT_GT(productOfPrimes(plan, group), allSets) << name << " without group " << group;
                EXPECT_EQ(groupMethod(plan, group), group < own ? method : otherMethod(method)) << name;
                EXPECT_EQ(methodGroup(plan, group), group < own ? group : 0) << name;
                EXPECT_EQ(planGroup(plan, groupMethod(plan, group), methodGroup(plan, group)), group) << name;
            }
            const std::vector<Residue> ownPrimes = singleMethodPlan(n, dimension, method).primes;
            EXPECT_TRUE(
                std::equal(plan.primes.begin(), plan.primes.begin() + primeGroup(plan, own).first, ownPrimes.begin()))
                << name << ": its own groups are its method's first";
            OrderPlan shorter = plan;
            if (own >= 2) {
                const PrimeGroup last = primeGroup(plan, own - 1);
                shorter.primes.erase(shorter.primes.begin() + static_cast<long>(last.first),
                                     shorter.primes.begin() + static_cast<long>(last.first) + last.size);
            } else {
                shorter.primes.resize(primeGroup(plan, 1).first);
                shorter.witnessed = false;
            }
            EXPECT_LE(productOfPrimes(shorter, 0), allSets) << name << " takes more groups than it needs";
        }
    }
}

// Where the stream's cost grows as n^D, a group of it costs little beside the recurrence's count of the squares and
// much beside a cube's; the recurrence's group little beside a cube's stream and much beside what a square adds to
// the stream's table. So the squares that the recurrence counts, and the cubes that the stream counts, are witnessed
// by the other method, and the stream's squares and the recurrence's cubes past small orders are not.
TEST(ExactSeriesCount, TheOtherMethodWitnessesAnOrderWhereItsGroupCostsLittle)
{
    const struct {
        int order;
        int dimension;
        CountMethod method;
        bool witnessed;
    } cases[] = {
        {10, 2, CountMethod::stream, true},
        {10, 2, CountMethod::recurrence, true},
        {1000, 2, CountMethod::stream, false},
        {1000, 2, CountMethod::recurrence, true},
        {4000, 2, CountMethod::recurrence, true},
        {300, 3, CountMethod::stream, true},
        {300, 3, CountMethod::recurrence, false},
        {1, 2, CountMethod::stream, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(planOrder(c.order, c.dimension, c.method).witnessed, c.witnessed)
            << "order " << c.order << " of dimension " << c.dimension << " by the " << methodName(c.method);
    }
}

// An error that one method makes alike for every prime (a count off by the same integer) agrees with itself in every
// group of that method; the other method's group does not agree with it, so the count is not proven.
TEST(ExactSeriesCount, ACountWrongAlikeInEveryPrimeOfItsMethodIsNotProven)
{
    for (const auto& [order, dimension, method] : {std::tuple{12, 2, CountMethod::stream},
                                                   std::tuple{12, 2, CountMethod::recurrence},
                                                   std::tuple{60, 2, CountMethod::recurrence},
                                                   std::tuple{20, 3, CountMethod::stream}}) {
        const OrderPlan plan = planOrder(order, dimension, method);
        ASSERT_TRUE(plan.witnessed) << "order " << order;
        std::vector<Residue> residues(plan.primes.size());
        for (long group = 0; group < groupCount(plan); ++group) {
            countGroup(plan, group, residues, [] {});
        }
        ASSERT_TRUE(proveCount(plan, residues).proven) << "order " << order;
        for (const Residue error : {Residue{1}, Residue{1} << 40, Residue{987654321}}) {
            std::vector<Residue> wrong = residues;
            for (long group = 0; group < groupCount(plan); ++group) {
                const PrimeGroup place = primeGroup(plan, group);
                for (int l = 0; l < place.size && groupMethod(plan, group) == method; ++l) {
                    const std::size_t j = place.first + static_cast<std::size_t>(l);
                    wrong[j] = (wrong[j] + error % plan.primes[j]) % plan.primes[j];
                }
            }
            const ProvenCount proven = proveCount(plan, wrong);
            EXPECT_FALSE(proven.proven) << "order " << order << " off by " << error;
            // Never one of the method's own groups: with two groups in all, neither is named.
            EXPECT_EQ(proven.wrongGroup, groupCount(plan) > 2 ? groupCount(plan) - 1 : -1)
                << "order " << order << " off by " << error;
        }
    }
}

// The residues of order 100 of the squares (five groups) and of order 40 of the cubes (three) as worked out, then
// with one group or two made wrong.
TEST(ExactSeriesCount, ResiduesWithAWrongGroupProveNoCountAndNameTheGroup)
{
    for (const auto& [order, dimension, method] : {std::tuple{100, 2, CountMethod::stream},
                                                   std::tuple{40, 3, CountMethod::stream},
                                                   std::tuple{100, 2, CountMethod::recurrence},
                                                   std::tuple{30, 3, CountMethod::recurrence}}) {
        const OrderPlan plan = planOrder(order, dimension, method);
        std::vector<Residue> right(plan.primes.size());
        for (long group = 0; group < groupCount(plan); ++group) {
            countGroup(plan, group, right, [] {});
        }
        const ProvenCount proven = proveCount(plan, right);
        ASSERT_TRUE(proven.proven);
        EXPECT_EQ(proven.count, plainProductCount(order, dimension));

        std::mt19937 random(static_cast<unsigned>(order));
        const auto garbled = [&](std::vector<Residue> residues, std::vector<long> groups) {
            for (const long group : groups) {
                for (int l = 0; l < groupSize(plan, group); ++l) {
                    const std::size_t j = primeGroup(plan, group).first + static_cast<std::size_t>(l);
                    residues[j] = (static_cast<Residue>(random()) << 32 | random()) % plan.primes[j];
                }
            }
            return residues;
        };
        std::vector<Residue> oneResidueOff = right;
        const std::size_t off = primeGroup(plan, 1).first + static_cast<std::size_t>(groupSize(plan, 1) / 2);
        oneResidueOff[off] = (oneResidueOff[off] + 1) % plan.primes[off];
        const struct {
            const char* name;
            std::vector<Residue> residues;
            long wrongGroup;
        } cases[] = {
            {"one residue off by one", oneResidueOff, 1},
            {"the first group garbled", garbled(right, {0}), 0},
            {"the last group garbled", garbled(right, {groupCount(plan) - 1}), groupCount(plan) - 1},
            {"two groups garbled", garbled(right, {1, groupCount(plan) - 1}), -1},
        };
        for (const auto& wrong : cases) {
            const ProvenCount result = proveCount(plan, wrong.residues);
            EXPECT_FALSE(result.proven) << wrong.name << ", dimension " << dimension;
            EXPECT_EQ(result.wrongGroup, wrong.wrongGroup) << wrong.name << ", dimension " << dimension;
        }
    }
}

// Above order 2048 the stream's positions pass 2^32: its target, the top of each term's window and its length in
// blocks, against the same worked out with GMP.
TEST(ExactSeriesCount, PositionsPast32BitsAreWorkedOutWhole)
{
    for (const int n : {2049, 3000, 5000, maxExactOrder}) {
        const mpz_class order = n;
        const mpz_class target = order * order * (order - 1) / 2;
        EXPECT_EQ(mpz_class(std::to_string(orderTarget(n, squareDimension))), target) << "order " << n;
        EXPECT_GT(target, mpz_class("4294967296")) << "order " << n;
        // The largest term has a window (its top is at least 0) and the next has none.
        const int t = largestTerm(n, squareDimension);
        const auto top = [&](long terms) -> mpz_class {
            return target - terms * (order * order - order) - terms * (terms + 1) / 2;
        };
        EXPECT_GE(top(t), 0) << "order " << n;
        EXPECT_LT(top(t + 1), 0) << "order " << n;
        EXPECT_EQ(mpz_class(std::to_string(blocksPerGroup(planOrder(n, squareDimension)))),
                  (target + order * (order - 1) / 2) / 32768 + 1)
            << "order " << n;
    }
}

// The stream's arithmetic where its positions pass 2^31, 2^32, 2^33 and 2^34 (the squares' targets from orders 1626,
// 2049, 2581 and 3251 on), held against plain sums on random values: a block of passes 3 to 40, the target at its
// end or within it, against the passes one after the other; and a term's window of 200 choose 40, its top at such a
// position, against the sum of its products. Run once for each kernel this processor runs.
TEST(ExactSeriesCount, PassesAndWindowsPastEveryPowerOfTwoOfTheirPositionsMatchPlainSums)
{
    const OrderPlan plan = planOrder(100, squareDimension);
    GroupValues primes;
    std::copy_n(plan.primes.begin(), primesPerGroup, primes.lane);
    std::mt19937_64 random(46);
    const auto randomValues = [&](Position count) {
        std::vector<GroupValues> values(static_cast<std::size_t>(count));
        for (GroupValues& value : values) {
            for (int l = 0; l < primesPerGroup; ++l) {
                value.lane[l] = static_cast<std::uint32_t>(random() % primes.lane[l]);
            }
        }
        return values;
    };
    const Position powers[] = {Position{1} << 31, Position{1} << 32, Position{1} << 33, Position{1} << 34};
    constexpr int lastPass = 40;
    for (const Position power : powers) {
        // Blocks that end just below the power, hold it, and start at it; the target beyond them or inside.
        for (const Position blockStart : {power - blockLength, power - blockLength / 2, power}) {
            for (const Position target : {power + 4 * blockLength, blockStart + blockLength / 3}) {
                const Position lowest = blockStart - passLag(lastPass + 1);
                const Position count = blockStart + blockLength - lowest;
                std::vector<GroupValues> values = randomValues(count);
                std::vector<GroupValues> plain = values;
                runGroupPasses(values.data(), lowest, 3, lastPass, blockStart, target, primes);
                for (int i = 3; i <= lastPass; ++i) {
                    for (Position y = blockStart - passLag(i); y < blockStart + blockLength - passLag(i) && y <= target;
                         ++y) {
                        addResidues(plain[static_cast<std::size_t>(y - lowest)],
                                    plain[static_cast<std::size_t>(y - i - lowest)],
                                    primes);
                    }
                }
                EXPECT_TRUE(std::memcmp(values.data(), plain.data(), values.size() * sizeof(GroupValues)) == 0)
                    << "passes over the block from " << blockStart << ", target " << target;
            }
        }
        // [200 choose 40] from the terms of order 200, stepped down from its largest term.
        constexpr int n = 200;
        constexpr int t = 40;
        std::vector<GroupValues> room(static_cast<std::size_t>(binomialRoom(n, squareDimension)));
        NumeratorTerms<primesPerGroup> terms{};
        startGroupNumerator(terms, n, squareDimension, room.data(), primes);
        while (terms.binomial.t > t) {
            stepDown(terms.binomial, primes);
        }
        const std::vector<GroupValues> binomial = room;
        const Position degree = terms.binomial.degree();
        for (const Position top : {power - 1, power + degree / 2, power + degree}) {
            NumeratorTerms<primesPerGroup> term = terms;
            term.target = top + t * term.largestPart + t * (t + 1) / 2;
            ASSERT_EQ(term.top(), top);
            std::copy(binomial.begin(), binomial.end(), room.begin());
            const std::vector<GroupValues> values = randomValues(degree + 1);
            // Taken in two pieces, split where the block holding the power would end.
            const Position bottom = top - degree;
            const Position split = std::clamp(power - 1, bottom, top);
            consumeGroupPartitions(term, values.data(), bottom, bottom, split, primes);
            consumeGroupPartitions(term, values.data(), bottom, split + 1, top, primes);
            for (int l = 0; l < primesPerGroup; ++l) {
                std::uint64_t sum = 0;
                for (Position x = bottom; x <= top; ++x) {
                    const Position j = std::min(top - x, degree - (top - x));  // b(j) = b(degree - j)
                    sum = (sum + std::uint64_t{binomial[static_cast<std::size_t>(j)].lane[l]} *
                                     values[static_cast<std::size_t>(x - bottom)].lane[l]) %
                          primes.lane[l];
                }
                const std::uint64_t signedSum = t % 2 == 0 ? sum : (primes.lane[l] - sum) % primes.lane[l];
                EXPECT_EQ(term.total.lane[l], signedSum) << "the window up to " << top << ", prime " << l;
            }
        }
    }
}

// A table of orders cuts a block's passes wherever one of its orders ends, and each kernel runs a fused run of each
// length its own way (AVX-512 once went lane by lane for a run of one): passes 3 to 40 over a block in runs of each
// length from one to nine, in the stream's first block and amid it, the target past the block or within it, held
// against the passes one after the other on random values. Run once for each kernel this processor runs.
TEST(ExactSeriesCount, PassesInRunsOfEveryLengthMatchThePassesOneAfterTheOther)
{
    const OrderPlan plan = planOrder(100, squareDimension);
    GroupValues primes;
    std::copy_n(plan.primes.begin(), primesPerGroup, primes.lane);
    std::mt19937_64 random(47);
    constexpr int lastPass = 40;
    for (const Position blockStart : {Position{0}, 3 * blockLength}) {
        for (const Position target : {blockStart + 4 * blockLength, blockStart + blockLength / 3}) {
            const Position lowest = blockStart - passLag(lastPass + 1);
            std::vector<GroupValues> start(static_cast<std::size_t>(blockStart + blockLength - lowest));
            for (GroupValues& value : start) {
                for (int l = 0; l < primesPerGroup; ++l) {
                    value.lane[l] = static_cast<std::uint32_t>(random() % primes.lane[l]);
                }
            }
            std::vector<GroupValues> plain = start;
            for (int i = 3; i <= lastPass; ++i) {
                for (Position y = std::max<Position>(blockStart - passLag(i), i);
                     y < blockStart + blockLength - passLag(i) && y <= target;
                     ++y) {
                    addResidues(plain[static_cast<std::size_t>(y - lowest)],
                                plain[static_cast<std::size_t>(y - i - lowest)],
                                primes);
                }
            }
            for (int runLength = 1; runLength <= fusedPasses + 1; ++runLength) {
                std::vector<GroupValues> values = start;
                for (int first = 3; first <= lastPass; first += runLength) {
                    const int last = std::min(first + runLength - 1, lastPass);
                    runGroupPasses(values.data(), lowest, first, last, blockStart, target, primes);
                }
                EXPECT_TRUE(std::memcmp(values.data(), plain.data(), values.size() * sizeof(GroupValues)) == 0)
                    << "passes in runs of " << runLength << " over the block from " << blockStart << ", target "
                    << target;
            }
        }
    }
}

// Order 5000, past the record, is taken, and its first group's stream starts: its first block passes, and the
// stream stops where it is told to. Under the sanitizers, which take minutes over order 5000's binomial
// coefficients alone, order 2049, the first whose positions pass 2^32.
TEST(ExactSeriesCount, StreamsPastTheRecordStart)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const int order = 2049;
#else
    const int order = 5000;
#endif
    const OrderPlan plan = planOrder(order, squareDimension);
    GroupResidues primes;
    std::copy_n(plan.primes.begin(), primesPerGroup, primes.begin());
    long blocks = 0;
    const StreamEnd end = countModuloPrimes({order},
                                            squareDimension,
                                            primes,
                                            1,
                                            {[](std::size_t, const GroupResidues&) { return true; },
                                             [&] {
                                                 ++blocks;
                                                 return false;
                                             }});
    EXPECT_EQ(end, StreamEnd::stopped);
    EXPECT_EQ(blocks, 1);
}

// What a stream hands back: each order's residues by its place in the stream's list.
using StreamCounts = std::map<std::size_t, GroupResidues>;

// Every 32 blocks the first stage moves the stages' boundaries half way to equal work, by the stages' times. An
// order whose count pauses its stage (its orderDone) makes that stage look slow, and the boundaries jump: a stage
// may then take passes and orders beyond the whole range of the next, from a stage still at work on the block
// before. Such a stream, on 15 threads with a pause of 30 ms at every tenth order, gives what one thread gives; a
// stage that waited only for the next one gave other residues in 5 runs of 5.
TEST(ExactSeriesCount, AStreamWhoseStagesAreRebalancedByJumpsCountsAsOneThreadDoes)
{
    std::vector<int> orders;
    for (int n = 60; n <= 300; n += 5) {
        orders.push_back(n);
    }
    const OrderPlan plan = planOrder(orders.back(), squareDimension);
    GroupResidues primes;
    std::copy_n(plan.primes.begin(), primesPerGroup, primes.begin());
    const auto run = [&](int threads, std::chrono::milliseconds pause) {
        StreamCounts counts;
        const StreamEnd end = countModuloPrimes(orders,
                                                squareDimension,
                                                primes,
                                                threads,
                                                {[&](std::size_t k, const GroupResidues& residues) {
                                                     counts.emplace(k, residues);
                                                     if (orders[k] % 10 == 0) {
                                                         std::this_thread::sleep_for(pause);
                                                     }
                                                     return true;
                                                 },
                                                 [] {
                                                     return true;
                                                 }});
        EXPECT_EQ(end, StreamEnd::finished);
        return counts;
    };
    const StreamCounts oneThread = run(1, std::chrono::milliseconds(0));
    ASSERT_EQ(oneThread.size(), orders.size());
    for (int trial = 0; trial < 3; ++trial) {
        EXPECT_TRUE(run(15, std::chrono::milliseconds(30)) == oneThread) << "trial " << trial;
    }
}

// Runs a stream, from `saved` when it is not empty, until it ends or, with a block to stop at, until it has saved
// itself there into `saved`.
StreamEnd runSavedStream(const std::vector<int>& orders,
                         const GroupResidues& primes,
                         int threads,
                         long saveAtBlock,
                         std::string& saved,
                         StreamCounts& counts)
{
    const std::string from = saved;
    const StreamStateReader reader = [&](const std::function<bool(const StateBytesIn&)>& take) {
        std::size_t at = 0;
        return take([&](void* bytes, std::size_t count) {
            if (count > from.size() - at) {
                return false;
            }
            std::memcpy(bytes, from.data() + at, count);
            at += count;
            return true;
        });
    };
    long blocksDone = -1;
    StreamCallbacks callbacks{[&](std::size_t k, const GroupResidues& residues) {
                                  counts.emplace(k, residues);
                                  return true;
                              },
                              [] {
                                  return true;
                              }};
    callbacks.saveDue = [&] {
        return ++blocksDone == saveAtBlock;
    };
    callbacks.save = [&](long block, const StreamStateWriter& write) {
        EXPECT_GE(block, saveAtBlock);
        saved.clear();
        EXPECT_TRUE(write([&](const void* bytes, std::size_t count) {
            saved.append(static_cast<const char*>(bytes), count);
            return true;
        }));
        return false;
    };
    return countModuloPrimes(orders, squareDimension, primes, threads, callbacks, from.empty() ? nullptr : &reader);
}

// A stream saved between blocks, with its orders' terms at every stage of their work, and taken up again, on as
// many threads as before or others, ends with every order's residues what a stream run through gives; a save
// that does not fit the stream's orders and primes, or holds a value no residue can have, is refused.
TEST(ExactSeriesCount, AStreamSavedAndTakenUpAgainEndsWhereOneRunThroughDoes)
{
    const std::vector<int> orders = {0, 5, 30, 60, 90};
    GroupResidues primes;
    const OrderPlan plan = planOrder(orders.back(), squareDimension);
    std::copy_n(plan.primes.begin(), primesPerGroup, primes.begin());
    std::string none;
    StreamCounts whole;
    ASSERT_EQ(runSavedStream(orders, primes, 1, -1, none, whole), StreamEnd::finished);
    ASSERT_EQ(whole.size(), orders.size());
    const long blocks = streamBlocks(orders.back(), squareDimension);
    for (const long saveAt : {0L, 1L, blocks / 2, blocks - 1}) {
        for (const auto& [before, after] : {std::pair{1, 1}, std::pair{3, 1}, std::pair{1, 2}, std::pair{2, 3}}) {
            std::string saved;
            StreamCounts counts;
            ASSERT_EQ(runSavedStream(orders, primes, before, saveAt, saved, counts), StreamEnd::stopped);
            // Taken up, saved again two blocks on, and taken up once more.
            ASSERT_EQ(runSavedStream(orders, primes, after, 2, saved, counts),
                      saveAt + 2 < blocks ? StreamEnd::stopped : StreamEnd::finished);
            EXPECT_EQ(runSavedStream(orders, primes, before, -1, saved, counts), StreamEnd::finished);
            EXPECT_EQ(counts, whole) << "saved before block " << saveAt << ", " << before << " then " << after
                                     << " threads";
        }
    }

    std::string saved;
    StreamCounts counts;
    ASSERT_EQ(runSavedStream(orders, primes, 1, blocks / 2, saved, counts), StreamEnd::stopped);
    std::vector<int> otherOrders = orders;
    otherOrders[1] = 6;
    GroupResidues otherPrimes = primes;
    otherPrimes[7] = plan.primes[8];
    std::string beyondPrime = saved;
    beyondPrime.replace(beyondPrime.size() - 4, 4, "\xff\xff\xff\xff");
    const std::string cut = saved.substr(0, saved.size() - 1);
    EXPECT_EQ(runSavedStream(otherOrders, primes, 1, -1, saved, counts), StreamEnd::saveRefused);
    EXPECT_EQ(runSavedStream(orders, otherPrimes, 1, -1, saved, counts), StreamEnd::saveRefused);
    for (std::string refused : {beyondPrime, cut}) {
        EXPECT_EQ(runSavedStream(orders, primes, 1, -1, refused, counts), StreamEnd::saveRefused);
    }
}

// A save made before the first block already holds every order's terms started. A stream taken up from it on more
// threads must start none of them again: the stages that would (one for each share of the orders) race the first
// stage, which is already consuming blocks, and set an order back to its start or tear it. Its save two blocks on is
// then the save that one stream run through from the start makes there, byte for byte.
TEST(ExactSeriesCount, AStreamTakenUpFromASaveBeforeItsFirstBlockStartsNoOrderAgain)
{
    const std::vector<int> orders = {0, 5, 30, 60, 90};
    GroupResidues primes;
    const OrderPlan plan = planOrder(orders.back(), squareDimension);
    std::copy_n(plan.primes.begin(), primesPerGroup, primes.begin());
    std::string straight;
    StreamCounts counts;
    ASSERT_EQ(runSavedStream(orders, primes, 1, 2, straight, counts), StreamEnd::stopped);
    for (const int threads : {2, 3}) {
        for (int trial = 0; trial < 10; ++trial) {
            std::string saved;
            StreamCounts resumedCounts;
            ASSERT_EQ(runSavedStream(orders, primes, 1, 0, saved, resumedCounts), StreamEnd::stopped);
            ASSERT_EQ(runSavedStream(orders, primes, threads, 2, saved, resumedCounts), StreamEnd::stopped);
            EXPECT_TRUE(saved == straight) << "taken up on " << threads << " threads from a save before block 0, "
                                           << "trial " << trial << ": its save two blocks on differs";
        }
    }
}

}  // namespace
}  // namespace magic_series
