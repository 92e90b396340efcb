// The sweep's count for every order against exact big-integer counts computed in two other ways.
#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>

#include "common/hypercube.h"
#include "console/report_format.h"
#include "counting/count_table.h"
#include "exact/residue/exact_count.h"
#include "exact/residue/plain_product.h"

namespace magic_series {
namespace {

// Magic series of orders 0 to 12 as published in the OEIS, sequence A052456. They confirm that the
// big-integer counts below are the right reference before anything is compared with them.
TEST(PlainProductCount, MatchesPublishedCounts)
{
    const char* const published[] = {
        "1",
        "1",
        "2",
        "8",
        "86",
        "1394",
        "32134",
        "957332",
        "35154340",
        "1537408202",
        "78132541528",
        "4528684996756",
        "295011186006282",
    };
    for (int n = 0; n <= 12; ++n) {
        EXPECT_EQ(plainProductCount(n).get_str(), published[n]) << "order " << n;
    }
}

// Fifteen significant digits and the decimal exponent of the first, as the report shows them.
struct FifteenDigits {
    std::string digits;
    int exponent;
    bool operator==(const FifteenDigits&) const = default;
};

std::ostream& operator<<(std::ostream& out, const FifteenDigits& number)
{
    return out << number.digits << "e" << number.exponent;
}

// The exact integer rounded to nearest at fifteen significant digits.
FifteenDigits roundedToFifteen(const mpz_class& exact)
{
    const int exponent = static_cast<int>(exact.get_str().size()) - 1;
    mpz_class unit;
    mpz_ui_pow_ui(unit.get_mpz_t(), 10, static_cast<unsigned long>(exponent - 14));
    const mpz_class rounded = (exact + unit / 2) / unit;
    const std::string digits = rounded.get_str();
    // Rounding up 999... gains a digit and raises the exponent.
    return {digits.substr(0, 15), exponent + static_cast<int>(digits.size()) - 15};
}

// Reads "d.ddddddddddddddE+xxx" (or e+xx).
FifteenDigits parseScientific(const std::string& scientific)
{
    const std::size_t mark = scientific.find_first_of("eE");
    return {scientific.substr(0, 1) + scientific.substr(2, mark - 2), std::stoi(scientific.substr(mark + 1))};
}

// The double rounded once, to nearest, at fifteen significant digits.
FifteenDigits singleRounding(double value)
{
    char text[64];
    const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific, 14);
    return parseScientific(std::string(text, written.ptr));
}

// Runs the whole sweep, as the report does, on a fresh table whose every byte is the test's parameter, and keeps
// each order's count when its level is done.
class SweepCounts : public testing::TestWithParam<unsigned char> {
protected:
    void SetUp() override
    {
        table = std::make_unique<CountTable>();
        std::memset(table.get(), GetParam(), sizeof(CountTable));
        computeOrderBounds(bounds);
        seedFirstLevel(*table, bounds);
        for (int j = 2; j <= maxOrder; ++j) {
            sweepLevel(*table, bounds, j);
            counts[j] = seriesCount(*table, bounds, j);
        }
    }

    std::unique_ptr<CountTable> table;
    OrderBounds bounds{};
    std::array<double, maxOrder + 1> counts{};
};

// The exact methods: the plain product, and the stream and the recurrence of magic-series-exact. The report's counts
// must agree with each.
struct ExactMethod {
    const char* name;
    mpz_class (*count)(int order, int dimension);
};
const ExactMethod exactMethods[] = {{"plain product", plainProductCount},
                                    {"stream",
                                     [](int order, int dimension) {
                                         return exactSeriesCount(order, dimension, CountMethod::stream);
                                     }},
                                    {"recurrence", [](int order, int dimension) {
                                         return exactSeriesCount(order, dimension, CountMethod::recurrence);
                                     }}};

TEST_P(SweepCounts, OrdersUpTo12AreExact)
{
    for (const ExactMethod& method : exactMethods) {
        for (int j = 2; j <= 12; ++j) {
            EXPECT_EQ(cmp(method.count(j, squareDimension), counts[j]), 0)
                << method.name << ", order " << j << ": exact " << method.count(j, squareDimension) << ", swept "
                << counts[j];
        }
    }
}

TEST_P(SweepCounts, OrdersFrom13AgreeWithTheExactCountsToFifteenDigits)
{
    for (const ExactMethod& method : exactMethods) {
        for (int j = 13; j <= maxOrder; ++j) {
            EXPECT_EQ(singleRounding(counts[j]), roundedToFifteen(method.count(j, squareDimension)))
                << method.name << ", order " << j;
        }
    }
}

// The report's two roundings print the same fifteen digits, but for order 22: its double is
// 3.949340927008224964...e34, which the first rounding turns into ...2250, so it prints one unit higher.
TEST_P(SweepCounts, PrintedDigitsFrom13AreTheExactCountsRoundedExceptOrder22)
{
    for (const ExactMethod& method : exactMethods) {
        for (int j = 13; j <= maxOrder; ++j) {
            if (j != 22) {
                EXPECT_EQ(parseScientific(formatScientific(counts[j])),
                          roundedToFifteen(method.count(j, squareDimension)))
                    << method.name << ", order " << j;
            }
        }
        EXPECT_EQ(roundedToFifteen(method.count(22, squareDimension)), (FifteenDigits{"394934092700822", 34}))
            << method.name;
    }
    EXPECT_EQ(formatScientific(counts[22]), "3.94934092700823E+034");
}

TEST_P(SweepCounts, RowZeroAndColumnZeroAreNeverTouched)
{
    const auto untouched = [&](double cell) {
        unsigned char bytes[sizeof cell];
        std::memcpy(bytes, &cell, sizeof cell);
        for (unsigned char byte : bytes) {
            if (byte != GetParam()) {
                return false;
            }
        }
        return true;
    };
    for (int k = 0; k <= maxElement; ++k) {
        ASSERT_TRUE(untouched(table->cells[0][k])) << "cell (0, " << k << ")";
    }
    for (int s = 0; s <= maxSum; ++s) {
        ASSERT_TRUE(untouched(table->cells[s][0])) << "cell (" << s << ", 0)";
    }
}

// All bits set makes every cell a NaN, which would reach a count if any unwritten cell were read.
INSTANTIATE_TEST_SUITE_P(FreshTable,
                         SweepCounts,
                         testing::Values(0x00, 0xFF),
                         [](const testing::TestParamInfo<unsigned char>& info) {
                             return info.param == 0 ? std::string("Zeroed") : std::string("AllBitsSet");
                         });

}  // namespace
}  // namespace magic_series
