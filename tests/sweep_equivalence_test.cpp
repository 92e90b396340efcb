// The program's sweep against the plain one-row sweep, cell for cell and bit for bit, level by level.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "counting/count_table.h"
#include "counting/reference_sweep.h"
#include "counting/table_memory.h"

namespace magic_series {
namespace {

struct ReleaseTable {
    void operator()(CountTable* table) const
    {
        releaseCountTable(table);
    }
};
using TablePointer = std::unique_ptr<CountTable, ReleaseTable>;

TEST(TableMemory, BlockStartsOnALargePageBoundary)
{
    const TablePointer table(allocateCountTable());
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(table.get()) % (std::uintptr_t{2} << 20), 0u);
}

// Passes when the two tables agree in every bit of every cell; otherwise names the first cell that differs.
testing::AssertionResult bitIdentical(const CountTable& left, const CountTable& right)
{
    for (int s = 0; s <= maxSum; ++s) {
        if (std::memcmp(left.cells[s], right.cells[s], sizeof left.cells[s]) == 0) {
            continue;
        }
        for (int k = 0; k <= maxElement; ++k) {
            if (std::memcmp(&left.cells[s][k], &right.cells[s][k], sizeof(double)) != 0) {
                return testing::AssertionFailure() << "cell (" << s << ", " << k << ") holds " << left.cells[s][k]
                                                   << " against " << right.cells[s][k];
            }
        }
    }
    return testing::AssertionSuccess();
}

// Both tables start as all bits set, so every cell is a NaN until written: a cell that one sweep writes and the
// other does not, or a read of a row that the level has already rewritten, shows up as a difference.
TEST(SweepEquivalence, EveryLevelLeavesTheTableBitIdenticalToTheOneRowSweep)
{
    const TablePointer swept(allocateCountTable());
    const auto reference = std::make_unique<CountTable>();
    ASSERT_NE(swept, nullptr);
    std::memset(swept.get(), 0xFF, sizeof(CountTable));
    std::memset(reference.get(), 0xFF, sizeof(CountTable));

    OrderBounds bounds;
    computeOrderBounds(bounds);
    seedFirstLevel(*swept, bounds);
    seedFirstLevel(*reference, bounds);
    for (int j = 2; j <= maxOrder; ++j) {
        sweepLevel(*swept, bounds, j);
        referenceSweepLevel(*reference, bounds, j);
        ASSERT_TRUE(bitIdentical(*swept, *reference)) << "after level " << j;
    }
}

}  // namespace
}  // namespace magic_series
