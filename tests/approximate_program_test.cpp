// --approximate: each count's leading digits from the expansion at its centre, held against exact counts that share
// nothing with it (the plain product of the generating function, and the cubes' table), as far as it vouches.
#include <gtest/gtest.h>

#include <gmpxx.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "exact/residue/plain_product.h"
#include "run_program.h"

namespace {

using magic_series::plainProductCount;

// The exact count rounded to `digits` significant digits, "d.ddd...eE", as the program prints it.
std::string rounded(const std::string& exact, std::size_t digits)
{
    std::string kept = exact.substr(0, digits);
    long exponent = static_cast<long>(exact.size()) - 1;
    if (exact.size() > digits && exact[digits] >= '5') {
        std::size_t at = kept.size();
        while (at > 0 && kept[at - 1] == '9') {
            kept[--at] = '0';
        }
        if (at == 0) {
            kept.insert(kept.begin(), '1');
            kept.pop_back();
            ++exponent;
        } else {
            ++kept[at - 1];
        }
    }
    std::string text = kept.substr(0, 1);
    if (kept.size() > 1) {
        text += '.';
        text += kept.substr(1);
    }
    text += 'e';
    text += std::to_string(exponent);
    return text;
}

// The count of order `n` in the cubes' table.
std::string cubesTableCount(int n)
{
    std::ifstream table(std::string(MAGIC_SERIES_TABLES) + "/cubes-0-200.txt");
    for (std::string line; std::getline(table, line);) {
        std::istringstream words(line);
        int order = 0;
        std::string count;
        if (line[0] != '#' && words >> order >> count && order == n) {
            return count;
        }
    }
    return "";
}

// magic-series-exact --approximate of one order, to the 30 digits it gives without --digits.
Outcome runApproximate(int dimension, int order)
{
    const Outcome outcome =
        runProgram(MAGIC_SERIES_EXACT_PROGRAM,
                   {"--approximate", "--dimension", std::to_string(dimension), std::to_string(order)},
                   Output::pipe);
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
    return outcome;
}

// The count of its line "ORDER COUNT", as printed ("4.5287e12"); empty where the line is not that order's.
std::string shownCount(const Outcome& outcome, int order)
{
    const std::string start = std::to_string(order) + " ";
    if (outcome.out.size() <= start.size() || outcome.out.compare(0, start.size(), start) != 0) {
        return "";
    }
    return outcome.out.substr(start.size(), outcome.out.size() - start.size() - 1);
}

// How many significant digits a count such as "4.5287e12" shows.
std::size_t shownDigits(const std::string& shown)
{
    return shown.find('e') - (shown.find('.') == std::string::npos ? 0 : 1);
}

// Every digit the expansion prints is the exact count's, rounded; it prints as many as asked for (30) where it vouches
// for them, and fewer, with a note, below: order 20 of the squares gets fewer than order 80.
TEST(ApproximateProgram, PrintsTheExactCountsLeadingDigitsAsFarAsItVouches)
{
    const struct {
        int dimension;
        int order;
        std::string exact;
    } cases[] = {
        {2, 20, plainProductCount(20).get_str()},
        {2, 50, plainProductCount(50).get_str()},
        {2, 80, plainProductCount(80).get_str()},
        {3, 20, cubesTableCount(20)},
        {3, 100, cubesTableCount(100)},
        {3, 200, cubesTableCount(200)},
    };
    std::size_t squares20 = 0;
    std::size_t squares80 = 0;
    for (const auto& [dimension, order, exact] : cases) {
        ASSERT_FALSE(exact.empty()) << order;
        const Outcome outcome = runApproximate(dimension, order);
        const std::string shown = shownCount(outcome, order);
        ASSERT_FALSE(shown.empty()) << outcome.out;
        const std::size_t digits = shownDigits(shown);
        EXPECT_GE(digits, 10u) << shown;
        EXPECT_LE(digits, 30u) << shown;
        EXPECT_EQ(shown, rounded(exact, digits)) << "dimension " << dimension << ", order " << order;
        EXPECT_EQ(outcome.err.empty(), digits == 30) << outcome.err;
        squares20 = dimension == 2 && order == 20 ? digits : squares20;
        squares80 = dimension == 2 && order == 80 ? digits : squares80;
    }
    EXPECT_LT(squares20, squares80);

    // Where the expansion's value lies within its error of a half of the last digit it vouches for, the count itself
    // may round the other way, and that digit is left off: squares 11 was once printed 4.52869e12, and is
    // 4528684996756.
    const struct {
        int dimension;
        int order;
        std::string exact;
    } nearAHalf[] = {
        {2, 11, plainProductCount(11).get_str()},
        {2, 108, plainProductCount(108).get_str()},
        {3, 26, cubesTableCount(26)},
        {3, 61, cubesTableCount(61)},
        {3, 113, cubesTableCount(113)},
        {3, 199, cubesTableCount(199)},
        {5, 5, plainProductCount(5, 5).get_str()},
    };
    for (const auto& [dimension, order, exact] : nearAHalf) {
        ASSERT_FALSE(exact.empty()) << order;
        const Outcome outcome = runApproximate(dimension, order);
        const std::string shown = shownCount(outcome, order);
        ASSERT_FALSE(shown.empty()) << outcome.out;
        EXPECT_EQ(shown, rounded(exact, shownDigits(shown))) << "dimension " << dimension << ", order " << order;
    }
}

// The orders whose expansion vouches for fewer digits than asked for get one note between them, after the counts,
// in the singular where it is one order or one digit, and the command for the exact counts of the dimension asked
// for, where they take no time (to order 50).
TEST(ApproximateProgram, NotesTheOrdersShortOfDigitsInOneLine)
{
    const struct {
        std::vector<std::string> arguments;
        std::string note;
    } cases[] = {
        {{"5"}, "order 5: the expansion vouches for 1 digit (the exact count is at once: magic-series-exact 5)"},
        {{"2"},
         "order 2: the expansion vouches for no digit; the one shown is its guess (the exact count is at once: "
         "magic-series-exact 2)"},
        {{"2-4"},
         "orders 2-4: the expansion vouches for no digit; each one shown is its guess (the exact counts are at "
         "once: magic-series-exact 2-4)"},
        {{"--dimension", "3", "24-27"},
         "orders 24-27: the expansion vouches for 13 to 16 digits, fewer than the 30 asked for (the exact counts "
         "are at once: magic-series-exact --dimension 3 24-27)"},
        {{"4-6", "55", "--digits", "20"},
         "orders 4-6: the expansion vouches for 1 to 2 digits, fewer than the 20 asked for; for none at order 4, "
         "where the one shown is its guess (the exact counts are at once: magic-series-exact 4-6)"},
        {{"50-51", "60"},
         "orders 50-51,60: the expansion vouches for 22 to 23 digits, fewer than the 30 asked for (the exact "
         "count is at once: magic-series-exact 50)"},
    };
    for (const auto& asked : cases) {
        std::vector<std::string> arguments = {"--approximate"};
        arguments.insert(arguments.end(), asked.arguments.begin(), asked.arguments.end());
        const Outcome outcome = runProgram(MAGIC_SERIES_EXACT_PROGRAM, arguments, Output::pipe);
        EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
        EXPECT_EQ(outcome.err, "magic-series-exact: note: " + asked.note + "\n");
    }
}

// Orders no exact run reaches, at once, with the digits asked for; order 10^4 as the expansion gave it when it was
// derived, to 30 digits.
TEST(ApproximateProgram, ReachesOrdersFarBeyondTheExactCounts)
{
    const Outcome outcome = runProgram(
        MAGIC_SERIES_EXACT_PROGRAM, {"--approximate", "--digits", "40", "10000", "1000000000"}, Output::pipe);
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    std::istringstream lines(outcome.out);
    std::string order;
    std::string count;
    lines >> order >> count;
    EXPECT_EQ(order, "10000");
    EXPECT_EQ(count.substr(0, 31), "2.94515803344919846921333248821");
    EXPECT_EQ(count.substr(count.find('e')), "e44330");
    EXPECT_EQ(count.find('e'), 41u) << count;  // "2." and 39 more digits
    lines >> order >> count;
    EXPECT_EQ(order, "1000000000");
    EXPECT_EQ(count.find('e'), 41u) << count;
}

}  // namespace
