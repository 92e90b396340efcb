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
#include <vector>

#include "exact/residue/plain_product.h"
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

// n distinct numbers from 1 to n*n, ascending, summing to n(n*n+1)/2.
bool isMagicSeries(int n, const std::vector<std::int64_t>& numbers)
{
    return static_cast<int>(numbers.size()) == n && numbers.front() >= 1 &&
           numbers.back() <= static_cast<std::int64_t>(n) * n &&
           std::adjacent_find(numbers.begin(), numbers.end(), std::greater_equal<>()) == numbers.end() &&
           std::accumulate(numbers.begin(), numbers.end(), std::int64_t{0}) == seriesSum(n);
}

std::vector<std::string> listedLines(int n)
{
    std::string text;
    EXPECT_TRUE(listSeries(n, [&](std::string_view lines) {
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
        EXPECT_EQ(mpz_class(static_cast<unsigned long>(countSeries(n))), plainProductCount(n)) << "order " << n;
    }
    EXPECT_EQ(mpz_class(static_cast<unsigned long>(countSeries(10))), plainProductCount(10));
}

TEST(SeriesList, DrawsValidSeriesRepeatablyFromASeed)
{
    for (const int n : {1, 2, 3, 10, 100, 2000}) {
        std::mt19937_64 first(n);
        std::mt19937_64 again(n);
        for (int k = 0; k < 3; ++k) {
            const std::vector<std::int64_t> series = drawSeries(n, first);
            EXPECT_TRUE(isMagicSeries(n, series)) << "order " << n;
            EXPECT_EQ(drawSeries(n, again), series) << "order " << n;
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
    EXPECT_LT(chiSquareOverOrder4([](std::mt19937_64& random) { return drawSeries(4, random); }), uniformAtMost);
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

TEST(SeriesListProgram, PrintsListsDrawsAndCounts)
{
    EXPECT_EQ(runList({"3"}).out, "1 5 9\n1 6 8\n2 4 9\n2 5 8\n2 6 7\n3 4 8\n3 5 7\n4 5 6\n");
    EXPECT_EQ(runList({"--count", "9"}).out, "1537408202\n");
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

TEST(SeriesListProgram, RefusesBadArgumentsWithOneLineAndStatus2)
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
        {{"--co=1", "4"}, "--count takes no value ('--co=1')"},
    };
    for (const auto& bad : cases) {
        const Outcome outcome = runList(bad.arguments);
        EXPECT_EQ(outcome.exitStatus, 2) << bad.error;
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err,
                  "magic-series-list: " + bad.error +
                      "; usage: magic-series-list [--count] ORDER | [--count] [--seed S] --random K ORDER\n");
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

// A list that takes a while, order 8 (over a second, some five under the sanitizers), shows on a terminal how far
// it has got, and blanks it out at the end.
TEST(SeriesListProgram, ShowsProgressOnATerminal)
{
    const std::string order = "8";
    int terminal = -1;
    const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0) << "forkpty failed";
    if (child == 0) {
        dup2(open("/dev/null", O_WRONLY), STDOUT_FILENO);  // standard error stays on the terminal
        execl(MAGIC_SERIES_LIST_PROGRAM, MAGIC_SERIES_LIST_PROGRAM, order.c_str(), static_cast<char*>(nullptr));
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
