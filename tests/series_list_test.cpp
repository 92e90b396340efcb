// magic-series-list: the lists of small orders against counts worked out independently, draws that are valid,
// repeatable and uniform (and a biased draw that the same test catches), and the program's arguments and output
// faults.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "exact/residue/plain_product.h"
#include "list/list_progress.h"
#include "list/series_list.h"
#include "run_program.h"

namespace magic_series {
namespace {

std::vector<std::int64_t> numbersOf(const std::string& line)
{
    std::istringstream words(line);
    std::vector<std::int64_t> numbers;
    for (std::int64_t x = 0; words >> x;) {
        numbers.push_back(x);
    }
    return numbers;
}

// n distinct numbers from 1 to n^D, ascending, summing to n(n^D+1)/2, by the powers and sums worked out here.
bool isMagicSeries(int n, const std::vector<std::int64_t>& numbers, int dimension = 2)
{
    std::int64_t all = 1;
    for (int d = 0; d < dimension; ++d) {
        all *= n;
    }
    return static_cast<int>(numbers.size()) == n && numbers.front() >= 1 && numbers.back() <= all &&
           std::adjacent_find(numbers.begin(), numbers.end(), std::greater_equal<>()) == numbers.end() &&
           2 * std::accumulate(numbers.begin(), numbers.end(), std::int64_t{0}) == n * (all + 1);
}

std::vector<std::string> listedLines(int n, int dimension = 2)
{
    std::string text;
    EXPECT_TRUE(listSeries({n, dimension, {}}, 0, UINT64_MAX, [&](std::string_view lines) {
        text.append(lines);
        return true;
    }));
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    EXPECT_TRUE(text.empty() || text.back() == '\n');
    return lines;
}

// Every line a series written as the program writes it, each after the one before in lexicographic order (so none
// twice), as many as the plain product counts.
TEST(SeriesList, ListsEverySeriesOfTheSmallOrdersOnceInOrder)
{
    for (int n = 1; n <= 6; ++n) {
        const std::vector<std::string> lines = listedLines(n);
        std::vector<std::int64_t> before;
        for (const std::string& line : lines) {
            const std::vector<std::int64_t> numbers = numbersOf(line);
            ASSERT_TRUE(isMagicSeries(n, numbers)) << "order " << n << ": " << line;
            std::string written;
            for (const std::int64_t x : numbers) {
                written.append(written.empty() ? "" : " ").append(std::to_string(x));
            }
            EXPECT_EQ(line, written);
            EXPECT_TRUE(before < numbers) << "order " << n << ": " << line << " comes too late";
            before = numbers;
        }
        EXPECT_EQ(mpz_class(static_cast<unsigned long>(lines.size())), plainProductCount(n)) << "order " << n;
        EXPECT_EQ(mpz_class(static_cast<unsigned long>(countSeries(n, 2))), plainProductCount(n)) << "order " << n;
    }
    EXPECT_EQ(mpz_class(static_cast<unsigned long>(countSeries(10, 2))), plainProductCount(10));
}

TEST(SeriesList, DrawsValidSeriesRepeatablyFromASeed)
{
    for (const int n : {1, 2, 3, 10, 100, 2000}) {
        std::mt19937_64 first(n);
        std::mt19937_64 again(n);
        for (int k = 0; k < 3; ++k) {
            const std::vector<std::int64_t> series = drawSeries(n, 2, first);
            EXPECT_TRUE(isMagicSeries(n, series)) << "order " << n;
            EXPECT_EQ(drawSeries(n, 2, again), series) << "order " << n;
        }
    }
}

// Pearson's statistic of draws over the 86 series of order 4, 200 expected of each: for uniform draws it follows a
// chi-square law of 85 degrees of freedom, whose mean is 85 and which passes 150 with a chance below 10^-5.
double chiSquareOverOrder4(const std::function<std::vector<std::int64_t>(std::mt19937_64&)>& draw)
{
    std::map<std::vector<std::int64_t>, int> seen;
    for (const std::string& line : listedLines(4)) {
        seen[numbersOf(line)] = 0;
    }
    constexpr int perSeries = 200;
    std::mt19937_64 random(2026);
    for (std::size_t k = 0; k < perSeries * seen.size(); ++k) {
        const std::vector<std::int64_t> series = draw(random);
        EXPECT_EQ(seen.count(series), 1u);
        ++seen[series];
    }
    double statistic = 0;
    for (const auto& [series, times] : seen) {
        statistic += (times - perSeries) * (times - perSeries) / static_cast<double>(perSeries);
    }
    return statistic;
}

constexpr double uniformAtMost = 150;

TEST(SeriesList, DrawsEverySeriesOfOrder4AboutEquallyOften)
{
    EXPECT_LT(chiSquareOverOrder4([](std::mt19937_64& random) { return drawSeries(4, 2, random); }), uniformAtMost);
}

// A draw that looks sound but is not: numbers taken one at a time, each uniformly among those that still leave a
// series to finish. Series whose early choices have few ways to go on come up too often; the test above sees it.
TEST(SeriesList, TheUniformityTestCatchesABiasedDraw)
{
    const std::vector<std::string> lines = listedLines(4);
    const auto biased = [&](std::mt19937_64& random) {
        std::vector<std::vector<std::int64_t>> candidates;
        for (const std::string& line : lines) {
            candidates.push_back(numbersOf(line));
        }
        for (std::size_t place = 0; candidates.size() > 1; ++place) {
            std::vector<std::int64_t> firsts;
            for (const auto& series : candidates) {
                firsts.push_back(series[place]);
            }
            std::sort(firsts.begin(), firsts.end());
            firsts.erase(std::unique(firsts.begin(), firsts.end()), firsts.end());
            const std::int64_t chosen =
                firsts[std::uniform_int_distribution<std::size_t>(0, firsts.size() - 1)(random)];
            std::erase_if(candidates, [&](const auto& series) { return series[place] != chosen; });
        }
        return candidates.front();
    };
    EXPECT_GT(chiSquareOverOrder4(biased), uniformAtMost);
}

Outcome runList(const std::vector<std::string>& arguments, Output output = Output::pipe)
{
    return runProgram(MAGIC_SERIES_LIST_PROGRAM, arguments, output);
}

// The cubes' series and those of other dimensions, line by line against the powers and sums worked out here, in
// order, as many as the plain product counts with n^D in place of n^2: dimension 3 to order 4, and a few orders of
// dimensions 1, 4 and 5.
TEST(SeriesList, ListsTheSeriesOfHypercubesOnceInOrder)
{
    for (const auto& [n, dimension] : {std::pair{1, 3},
                                       std::pair{2, 3},
                                       std::pair{3, 3},
                                       std::pair{4, 3},
                                       std::pair{5, 1},
                                       std::pair{3, 4},
                                       std::pair{3, 5}}) {
        const std::vector<std::string> lines = listedLines(n, dimension);
        std::vector<std::int64_t> before;
        for (const std::string& line : lines) {
            const std::vector<std::int64_t> numbers = numbersOf(line);
            ASSERT_TRUE(isMagicSeries(n, numbers, dimension)) << "order " << n << ", dimension " << dimension;
            EXPECT_TRUE(before < numbers) << line << " comes too late";
            before = numbers;
        }
        EXPECT_EQ(mpz_class(static_cast<unsigned long>(lines.size())), plainProductCount(n, dimension))
            << "order " << n << ", dimension " << dimension;
        EXPECT_EQ(mpz_class(static_cast<unsigned long>(countSeries(n, dimension))), plainProductCount(n, dimension));
    }
    EXPECT_EQ(largestListedOrder(2), 10);
    EXPECT_EQ(largestListedOrder(3), 6);
    EXPECT_EQ(countSeries(6, 3), 338832214u);
}

TEST(SeriesList, DrawsValidSeriesOfHypercubesRepeatablyFromASeed)
{
    for (const auto& [n, dimension] : {std::pair{5, 3},
                                       std::pair{100, 3},
                                       std::pair{7, 6},
                                       std::pair{2, 40},
                                       std::pair{30, 1},
                                       std::pair{10000, 1}}) {
        std::mt19937_64 first(n);
        std::mt19937_64 again(n);
        for (int k = 0; k < 3; ++k) {
            const std::vector<std::int64_t> series = drawSeries(n, dimension, first);
            EXPECT_TRUE(isMagicSeries(n, series, dimension)) << "order " << n << ", dimension " << dimension;
            EXPECT_EQ(drawSeries(n, dimension, again), series);
        }
    }
}

// The lines of a whole list that hold every number of `containing`.
std::vector<std::string> filtered(const std::vector<std::string>& lines, const std::vector<std::int64_t>& containing)
{
    std::vector<std::string> kept;
    for (const std::string& line : lines) {
        const std::vector<std::int64_t> numbers = numbersOf(line);
        if (std::includes(numbers.begin(), numbers.end(), containing.begin(), containing.end())) {
            kept.push_back(line);
        }
    }
    return kept;
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The series holding given numbers are the whole list filtered, and counted as many; the pieces of a list, in turn,
// are the whole list byte for byte, of lengths that differ by one at most. Squares of order 6 and cubes of order 4.
TEST(SeriesList, ListsHoldingGivenNumbersAndPiecesAreTheWholeListsParts)
{
    for (const auto& [n, dimension, containing] : {std::tuple{6, 2, std::vector<std::int64_t>{36}},
                                                   std::tuple{6, 2, std::vector<std::int64_t>{1, 36}},
                                                   std::tuple{6, 2, std::vector<std::int64_t>{5, 17, 30}},
                                                   std::tuple{4, 3, std::vector<std::int64_t>{64}},
                                                   std::tuple{6, 2, std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7}}}) {
        const std::vector<std::string> whole = listedLines(n, dimension);
        const SeriesList list{n, dimension, containing};
        std::string text;
        EXPECT_TRUE(listSeries(list, 0, UINT64_MAX, [&](std::string_view lines) {
            text.append(lines);
            return true;
        }));
        const std::vector<std::string> expected = filtered(whole, containing);
        EXPECT_EQ(linesOf(text), expected) << "order " << n << ", " << containing.size() << " numbers held";
        EXPECT_EQ(listLength(list), expected.size());
    }
    const std::string whole = runList({"6"}).out;
    for (const int pieces : {1, 3, 7, 32134, 40000}) {
        std::string joined;
        std::size_t shortest = SIZE_MAX;
        std::size_t longest = 0;
        for (int k = 1; k <= pieces; k += pieces > 100 ? pieces / 50 : 1) {
            const std::string piece = runList({"--part", std::to_string(k) + "/" + std::to_string(pieces), "6"}).out;
            shortest = std::min(shortest, linesOf(piece).size());
            longest = std::max(longest, linesOf(piece).size());
            if (pieces <= 100) {
                joined += piece;
            }
        }
        EXPECT_LE(longest - shortest, 1u) << pieces << " pieces";
        if (pieces <= 100) {
            EXPECT_EQ(joined, whole) << pieces << " pieces";
        }
    }
    std::string joined;
    for (const char* part : {"1/4", "2/4", "3/4", "4/4"}) {
        joined += runList({"--part", part, "--containing", "36", "6"}).out;
    }
    EXPECT_EQ(joined, runList({"--containing", "36", "6"}).out);
    EXPECT_EQ(linesOf(joined), filtered(linesOf(whole), {36}));
    EXPECT_EQ(runList({"--containing", "1,36", "--count", "6"}).out, "956\n");
    EXPECT_EQ(runList({"--part", "2/3", "--count", "6"}).out, std::to_string(linesOf(whole).size() / 3) + "\n");
}

// Lists far too long to walk, cut and filtered all the same: each piece starts where the whole list, worked out
// apart from the program, puts it. Order 2's series are the pairs a, n^D + 1 - a, in order of a; order 3 of dimension
// 7 is listed whole and cut here; the last series of order 3 are three numbers about the middle. Numbers given twice
// add up.
TEST(SeriesListProgram, CutsAndFiltersListsOfEveryDimension)
{
    for (const int dimension : {13, 20, 37}) {
        const std::int64_t largest = std::int64_t{1} << dimension;
        const std::uint64_t length = static_cast<std::uint64_t>(largest / 2);
        EXPECT_EQ(runList({"--count", "--dimension", std::to_string(dimension), "2"}).out,
                  std::to_string(length) + "\n");
        for (const auto& [part, parts] : {std::pair{2, 3}, std::pair{1000, 1000}, std::pair{77, 100}}) {
            const std::uint64_t first =
                length * static_cast<std::uint64_t>(part - 1) / static_cast<std::uint64_t>(parts);
            const std::string firstLine = std::string(MAGIC_SERIES_LIST_PROGRAM) + " --part " + std::to_string(part) +
                                          "/" + std::to_string(parts) + " --dimension " + std::to_string(dimension) +
                                          " 2 | head -n 1";
            EXPECT_EQ(runProgram("/bin/sh", {"-c", firstLine}, Output::pipe).out,
                      std::to_string(first + 1) + " " + std::to_string(largest - static_cast<std::int64_t>(first)) +
                          "\n")
                << "dimension " << dimension << ", piece " << part << "/" << parts;
        }
        const std::string top = std::to_string(largest);
        EXPECT_EQ(runList({"--containing", top, "--dimension", std::to_string(dimension), "2"}).out, "1 " + top + "\n");
        EXPECT_EQ(runList({"--count", "--containing", "3," + top, "--dimension", std::to_string(dimension), "2"}).out,
                  "0\n");
    }

    const std::vector<std::string> whole = linesOf(runList({"--dimension", "7", "3"}).out);
    ASSERT_EQ(mpz_class(static_cast<unsigned long>(whole.size())), plainProductCount(3, 7));
    for (const int part : {1, 2, 5}) {
        const std::vector<std::string> piece =
            linesOf(runList({"--part", std::to_string(part) + "/5", "--dimension", "7", "3"}).out);
        const std::size_t first = whole.size() * static_cast<std::size_t>(part - 1) / 5;
        ASSERT_FALSE(piece.empty());
        EXPECT_EQ(piece.front(), whole[first]) << "piece " << part;
        EXPECT_EQ(piece.size(), whole.size() * static_cast<std::size_t>(part) / 5 - first) << "piece " << part;
    }
    const std::vector<std::string> holding = linesOf(runList({"--containing", "2187", "--dimension", "7", "3"}).out);
    EXPECT_EQ(holding, filtered(whole, {2187}));
    EXPECT_EQ(runList({"--count", "--containing", "2187", "--dimension", "7", "3"}).out,
              std::to_string(holding.size()) + "\n");

    for (const auto& [dimension, half] : {std::pair{12, 265720}}) {
        EXPECT_EQ(runList({"--count", "--dimension", std::to_string(dimension), "3"}).out,
                  plainProductCount(3, dimension).get_str() + "\n");
        const std::string last =
            runList({"--part", "1000000/1000000", "--dimension", std::to_string(dimension), "3"}).out;
        EXPECT_EQ(last.substr(last.rfind('\n', last.size() - 2) + 1),
                  std::to_string(half) + " " + std::to_string(half + 1) + " " + std::to_string(half + 2) + "\n");
    }
    EXPECT_EQ(runList({"--count", "--dimension", "6", "4"}).out, plainProductCount(4, 6).get_str() + "\n");

    EXPECT_EQ(runList({"--containing", "1", "--containing", "36", "6"}).out,
              runList({"--containing", "1,36", "6"}).out);
}

// The progress line says how far the list has got and, once it has run for a second, about how long it still needs.
TEST(SeriesList, TheProgressLineSaysHowLongTheListStillNeeds)
{
    const struct {
        int order;
        double fraction;
        double elapsed;
        std::string text;
    } cases[] = {
        {8, 0.25, 0.5, "order 8: 25%"},
        {8, 0.25, 3.0, "order 8: 25%, about 9 s left"},
        {9, 0.1, 60.0, "order 9: 10%, about 9 min left"},
        {10, 0.01, 3600.0, "order 10: 1%, about 99 h 0 min left"},
        {8, 0.999, 100.0, "order 8: 99%, less than a second left"},
        {6, -1, 5.0, "order 6: at work"},
    };
    for (const auto& line : cases) {
        EXPECT_EQ(progressText(line.order, line.fraction, line.elapsed), line.text);
    }
}

// The same seed draws the same lines with every compiler and standard library: these were worked out apart from the
// program, by MT19937-64 as published and the mapping of its numbers the program documents (Lemire's method).
TEST(SeriesListProgram, ASeedDrawsTheSameLinesEverywhere)
{
    EXPECT_EQ(runList({"--random", "3", "--seed", "1", "5"}).out, "2 9 12 19 23\n3 14 15 16 17\n6 7 11 20 21\n");
    EXPECT_EQ(runList({"--random", "2", "--seed", "2026", "--dimension", "3", "7"}).out,
              "88 109 116 167 225 238 261\n19 100 127 151 227 262 318\n");
    EXPECT_EQ(runList({"--random", "2", "--seed", "18446744073709551615", "--dimension", "5", "4"}).out,
              "26 527 537 960\n46 333 770 901\n");
}

TEST(SeriesListProgram, PrintsListsDrawsAndCounts)
{
    EXPECT_EQ(runList({"3"}).out, "1 5 9\n1 6 8\n2 4 9\n2 5 8\n2 6 7\n3 4 8\n3 5 7\n4 5 6\n");
    EXPECT_EQ(runList({"--count", "9"}).out, "1537408202\n");
    EXPECT_EQ(runList({"--count", "3^2"}).out, "1537408202\n");  // an order as people write it, 10^3 or 1e3
    EXPECT_EQ(runList({"--count", "--random", "5", "1e2"}).out, "5\n");
    EXPECT_EQ(runList({"--count", "--random", "5", "100"}).out, "5\n");
    const Outcome drawn = runList({"--random", "4", "--seed", "9", "50"});
    EXPECT_EQ(drawn.exitStatus, 0);
    EXPECT_EQ(drawn.out, runList({"--seed", "9", "--random", "4", "50"}).out);
    // Options as GNU tools take them: a value after '=', long names cut short, -- before the order.
    EXPECT_EQ(drawn.out, runList({"--seed=9", "--random=4", "50"}).out);
    EXPECT_EQ(drawn.out, runList({"--rand", "4", "--se=9", "--", "50"}).out);
    std::istringstream lines(drawn.out);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        EXPECT_TRUE(isMagicSeries(50, numbersOf(line))) << line;
    }
    EXPECT_EQ(count, 4);
}

// Draws reach as far as magic-series-exact counts (its help lists 10000 for the squares, 5592 for the cubes, 3950
// in dimension 4), except where the n numbers of a series, each up to n^D, would sum past 2^63: in dimension 20
// the counts reach 797, but 8 numbers up to 8^20 = 2^60 pass it, and 7 numbers up to 7^20 do not.
TEST(SeriesListProgram, DrawsReachTheLargestOrderCountedWhereTheSumFits)
{
    const struct {
        int dimension;
        int largest;
    } cases[] = {{2, 10000}, {3, 5592}, {4, 3950}, {20, 7}};
    for (const auto& bound : cases) {
        const std::string dimension = std::to_string(bound.dimension);
        const Outcome drawn = runList({"--dimension", dimension, "--random", "1", std::to_string(bound.largest)});
        ASSERT_EQ(drawn.exitStatus, 0) << drawn.err;
        EXPECT_TRUE(isMagicSeries(bound.largest, numbersOf(drawn.out.substr(0, drawn.out.size() - 1)), bound.dimension))
            << "dimension " << dimension << ", order " << bound.largest;
        const std::string beyond = std::to_string(bound.largest + 1);
        const Outcome refused = runList({"--dimension", dimension, "--random", "1", beyond});
        EXPECT_EQ(refused.exitStatus, 2);
        EXPECT_EQ(refused.err,
                  "magic-series-list: '" + beyond + "' is not an order from 1 to " + std::to_string(bound.largest) +
                      (bound.dimension == 2 ? "" : " of dimension " + dimension) +
                      "\nTry 'magic-series-list --help' for more information.\n");
    }
}

TEST(SeriesListProgram, RefusesBadArgumentsWithTheirReasonAndStatus2)
{
    const struct {
        std::vector<std::string> arguments;
        std::string error;
    } cases[] = {
        {{}, "no order given"},
        {{"11"}, "'11' is not an order from 1 to 10 (orders to 10000 with --random)"},
        {{"0"}, "'0' is not an order from 1 to 10 (orders to 10000 with --random)"},
        {{"--random", "5", "10001"}, "'10001' is not an order from 1 to 10000"},
        {{"--random", "x", "5"}, "--random 'x' is not a number from 0 to 2^40"},
        {{"--random", "5", "--seed", "-1", "5"}, "--seed '-1' is not a number from 0 to 2^64-1"},
        {{"--seed", "3", "5"}, "--seed is for --random"},
        {{"4", "5"}, "one order at a time"},
        {{"--random"}, "--random needs a number"},
        {{"--frobnicate", "4"}, "unknown option '--frobnicate'"},
        {{"3\x1b[31m"}, "'3\\x1b[31m' is not an order from 1 to 10 (orders to 10000 with --random)"},
        {{"--random", "2\n", "5"}, "--random '2\\n' is not a number from 0 to 2^40"},
        {{"--\x7f"}, "unknown option '--\\x7f'"},
        {{"--cou=1", "4"}, "--count takes no value ('--cou=1')"},
        {{"--c", "4"}, "ambiguous option '--c' (--count, --containing)"},
        {{"--dimension", "0", "4"}, "--dimension '0' is not a dimension from 1 to 59"},
        {{"--dimension", "60", "2"}, "--dimension '60' is not a dimension from 1 to 59"},
        {{"--dimension", "3", "7"}, "'7' is not an order from 1 to 6 of dimension 3 (orders to 5592 with --random)"},
        {{"--containing", "37", "6"}, "--containing 37 is not a number from 1 to 36, those of order 6"},
        {{"--containing", "0,5", "6"}, "--containing '0,5' is not a list of numbers from 1, such as 1,36"},
        {{"--containing", "1,,2", "6"}, "--containing '1,,2' is not a list of numbers from 1, such as 1,36"},
        {{"--part", "0/3", "6"}, "--part '0/3' needs 1 <= K <= N <= 1000000"},
        {{"--part", "4/3", "6"}, "--part '4/3' needs 1 <= K <= N <= 1000000"},
        // The options given, and only those, are named.
        {{"--part", "1/3", "--random", "2", "6"}, "--part is for lists, not for --random"},
        {{"--containing", "1,25", "--random", "2", "5"}, "--containing is for lists, not for --random"},
        {{"--containing", "1", "--part", "1/2", "--random", "2", "5"},
         "--containing and --part are for lists, not for --random"},
    };
    for (const auto& bad : cases) {
        const Outcome outcome = runList(bad.arguments);
        EXPECT_EQ(outcome.exitStatus, 2) << bad.error;
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err,
                  "magic-series-list: " + bad.error + "\nTry 'magic-series-list --help' for more information.\n");
    }
}

// A reader that goes away ends the list as it ends a filter; a full device or a file-size limit is said, with
// status 1, and a regular file keeps whole lines only.
TEST(SeriesListProgram, StopsAtAClosedPipeAndSaysWhenOutputFails)
{
    const Outcome closed = runList({"8"}, Output::closedPipe);
    EXPECT_EQ(closed.signal, SIGPIPE);
    const Outcome full = runList({"7"}, Output::devFull);
    EXPECT_EQ(full.exitStatus, 1);
    EXPECT_EQ(full.err, "magic-series-list: cannot write the series: No space left on device\n");
    const Outcome small = runList({"7"}, Output::smallFile);
    EXPECT_EQ(small.exitStatus, 1);
    EXPECT_FALSE(small.out.empty());
    EXPECT_EQ(small.out.back(), '\n');
    for (std::istringstream lines(small.out); !lines.eof();) {
        std::string line;
        if (std::getline(lines, line) && !line.empty()) {
            EXPECT_TRUE(isMagicSeries(7, numbersOf(line))) << line;
        }
    }
}

// A list that takes a while shows on a terminal how far it has got, from a fifth of a second on, and blanks it out at
// the end: the test waits for the end of a piece of order 9 of some 6 s (a sixth of it, a 24th under the sanitizers).
TEST(SeriesListProgram, ShowsProgressOnATerminal)
{
    const std::string order = "9";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const std::string part = "1/24";
#else
    const std::string part = "1/6";
#endif
    int terminal = -1;
    const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0) << "forkpty failed";
    if (child == 0) {
        dup2(open("/dev/null", O_WRONLY), STDOUT_FILENO);  // standard error stays on the terminal
        execl(MAGIC_SERIES_LIST_PROGRAM,
              MAGIC_SERIES_LIST_PROGRAM,
              "--part",
              part.c_str(),
              order.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string screen;
    char buffer[4096];
    for (ssize_t got = read(terminal, buffer, sizeof buffer); got > 0; got = read(terminal, buffer, sizeof buffer)) {
        screen.append(buffer, static_cast<std::size_t>(got));  // ends with EIO once the program has gone
    }
    Outcome outcome;
    waitForExit(child, outcome);
    close(terminal);
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_NE(screen.find("\rorder " + order + ": "), std::string::npos) << "no progress on the terminal: " << screen;
    const std::size_t lastReturn = screen.rfind('\r', screen.size() - 2);
    EXPECT_TRUE(screen.size() > 2 && screen.back() == '\r' && lastReturn != std::string::npos &&
                screen.find_first_not_of(' ', lastReturn + 1) == screen.size() - 1)
        << "the progress was not blanked out at the end: " << screen;
}

}  // namespace
}  // namespace magic_series
