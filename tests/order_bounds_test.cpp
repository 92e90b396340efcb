// The per-order row windows: known values, and the properties the in-place sweep relies on.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "counting/count_table.h"

namespace magic_series {
namespace {

OrderBounds filledBounds()
{
    OrderBounds bounds{};
    computeOrderBounds(bounds);
    return bounds;
}

struct BoundsCase {
    int order;
    int magic;
    int rowTop;
    int rowBottom;
};

TEST(OrderBounds, KnownSlots)
{
    const BoundsCase cases[] = {
        // order, magic, rowTop, rowBottom
        {1, 1, 301, 1},
        {2, 5, 603, 3},
        {4, 34, 1210, 10},
        {13, 1105, 3991, 91},
        {14, 1379, 4305, 260},
        {24, 6924, 7500, 6924},
        {25, 7825, 7825, 7825},
    };
    const OrderBounds bounds = filledBounds();
    for (const BoundsCase& expected : cases) {
        SCOPED_TRACE("order " + std::to_string(expected.order));
        EXPECT_EQ(bounds.magic[expected.order], expected.magic);
        EXPECT_EQ(bounds.rowTop[expected.order], expected.rowTop);
        EXPECT_EQ(bounds.rowBottom[expected.order], expected.rowBottom);
    }
}

TEST(OrderBounds, LowestRowIsTheLeastSumUpToOrder13AndTheAnswerRowFrom20)
{
    const OrderBounds bounds = filledBounds();
    for (int i = 1; i <= 13; ++i) {
        EXPECT_EQ(bounds.rowBottom[i], i * (i + 1) / 2) << "order " << i;
    }
    EXPECT_EQ(bounds.rowBottom[19], 3385);
    for (int i = 20; i <= maxOrder; ++i) {
        EXPECT_EQ(bounds.rowBottom[i], bounds.magic[i]) << "order " << i;
    }
}

TEST(OrderBounds, WindowsHoldTheAnswerRowAndNeverShrinkUpward)
{
    const OrderBounds bounds = filledBounds();
    for (int i = 1; i <= maxOrder; ++i) {
        SCOPED_TRACE("order " + std::to_string(i));
        EXPECT_EQ(bounds.magic[i], i * (i * i + 1) / 2);
        EXPECT_LE(bounds.rowBottom[i], bounds.magic[i]);
        EXPECT_LE(bounds.magic[i], bounds.rowTop[i]);
        if (i < maxOrder) {
            EXPECT_LE(bounds.rowTop[i], bounds.rowTop[i + 1]);
            EXPECT_LE(bounds.rowBottom[i], bounds.rowBottom[i + 1]);
        }
    }
}

// Every row that level i+1 reads (s - k for s in its window, k between its column limits) must lie in
// level i's window, or the in-place sweep would read a stale or unwritten row.
TEST(OrderBounds, EachLevelReadsOnlyRowsThePreviousLevelWrote)
{
    const OrderBounds bounds = filledBounds();
    for (int j = 2; j <= maxOrder; ++j) {
        const int minSumBefore = (j - 1) * j / 2;
        for (int s = bounds.rowBottom[j]; s <= bounds.rowTop[j]; ++s) {
            const int lo = std::max(j, (s + minSumBefore + j - 1) / j);
            const int hi = std::min(s - minSumBefore, maxElement);
            ASSERT_LE(lo, hi) << "level " << j << " row " << s;
            const int highestRead = s - lo;
            const int lowestRead = s - hi;
            ASSERT_LE(highestRead, bounds.rowTop[j - 1]) << "level " << j << " row " << s;
            ASSERT_GE(lowestRead, bounds.rowBottom[j - 1]) << "level " << j << " row " << s;
        }
    }
}

}  // namespace
}  // namespace magic_series
