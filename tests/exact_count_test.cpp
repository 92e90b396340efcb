// The residue method of magic-series-exact against direct enumeration and against the plain product.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exact/count_orders.h"
#include "exact/exact_count.h"
#include "exact/plain_product.h"

namespace magic_series {
namespace {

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

TEST(ExactSeriesCount, SmallOrdersMatchEveryMagicSeriesEnumerated)
{
    for (int n = 0; n <= 6; ++n) {
        const long long enumerated = enumerateSets(n, 1, n * n, n * (n * n + 1) / 2);
        EXPECT_EQ(exactSeriesCount(n).get_str(), std::to_string(enumerated)) << "order " << n;
    }
}

// From order 34 on the count needs more than one group of primes; order 60 takes 16 primes.
TEST(ExactSeriesCount, MatchesThePlainProduct)
{
    std::vector<int> orders;
    for (int n = 0; n <= 40; ++n) {
        orders.push_back(n);
    }
    orders.push_back(60);
    for (const int n : orders) {
        EXPECT_EQ(exactSeriesCount(n), plainProductCount(n)) << "order " << n;
    }
}

TEST(ExactSeriesCount, OrdersPlanEnoughPrimesForTheLargestCount)
{
    for (const int n : {0, 1, 25, 100, maxExactOrder}) {
        const OrderPlan plan = planOrder(n);
        mpz_class product = 1;
        for (const std::uint32_t prime : plan.primes) {
            product *= prime;
        }
        mpz_class allSets;
        mpz_bin_uiui(allSets.get_mpz_t(), static_cast<unsigned long>(n) * n, static_cast<unsigned long>(n));
        EXPECT_GT(product, allSets) << "order " << n;
        EXPECT_EQ(plan.primes.size() % primesPerGroup, 0u) << "order " << n;
    }
}

struct Received {
    std::vector<int> orders;
    std::vector<mpz_class> counts;
    std::vector<double> fractions;
};

// Two workers on orders whose groups of primes interleave: every count arrives once, in the list's order.
TEST(CountOrders, HandsBackEachCountInOrder)
{
    const std::vector<int> orders = {0, 2, 35, 36, 50, 51};
    Received received;
    int failedOrder = -1;
    const CountOutcome outcome = countOrders(
        orders,
        2,
        [&](int order, const mpz_class& count) {
            received.orders.push_back(order);
            received.counts.push_back(count);
            return true;
        },
        [&](int, double fraction) { received.fractions.push_back(fraction); },
        failedOrder);

    EXPECT_EQ(outcome, CountOutcome::finished);
    EXPECT_EQ(received.orders, orders);
    for (std::size_t index = 0; index < orders.size() && index < received.counts.size(); ++index) {
        EXPECT_EQ(received.counts[index], plainProductCount(orders[index])) << "order " << orders[index];
    }
    for (const double fraction : received.fractions) {
        EXPECT_GE(fraction, 0.0);
        EXPECT_LE(fraction, 1.0);
    }
}

TEST(CountOrders, StopsWhenTheReceiverSaysSo)
{
    std::vector<int> handedBack;
    int failedOrder = -1;
    const CountOutcome outcome = countOrders(
        {3, 4, 5, 6},
        2,
        [&](int order, const mpz_class&) {
            handedBack.push_back(order);
            return order < 4;
        },
        [](int, double) {},
        failedOrder);
    EXPECT_EQ(outcome, CountOutcome::stopped);
    EXPECT_EQ(handedBack, (std::vector<int>{3, 4}));
}

}  // namespace
}  // namespace magic_series
