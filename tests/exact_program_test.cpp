// magic-series-exact run as its users run it: its arguments, its output lines, its errors and exit statuses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "exact/residue/plain_product.h"
#include "run_program.h"

namespace magic_series {
namespace {

const std::string tryHelp = "Try 'magic-series-exact --help' for more information.\n";

// The lines the program should print for these orders, from the plain product.
std::string expectedLines(const std::vector<int>& orders)
{
    std::string lines;
    for (const int n : orders) {
        lines += std::to_string(n) + " " + plainProductCount(n).get_str() + "\n";
    }
    return lines;
}

TEST(ExactProgram, WithoutArgumentsPrintsTheReportsOrders)
{
    std::vector<int> orders;
    for (int n = 2; n <= 25; ++n) {
        orders.push_back(n);
    }
    const Outcome outcome = runProgram(MAGIC_SERIES_EXACT_PROGRAM, {}, Output::pipe);
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(outcome.out, expectedLines(orders));
    EXPECT_EQ(outcome.err, "");
}

// The series of hypercubes, dimension D, counted as the squares are: against the plain product with n^D in place of
// n^2, the cubes' to order 12 and those of dimension 5 to order 7; checked as a table of that dimension. Dimension 1
// to the largest order.
TEST(ExactProgram, CountsAndChecksTheSeriesOfHypercubes)
{
    for (const auto& [dimension, largest] : {std::pair{3, 12}, std::pair{5, 7}}) {
        std::string table;
        for (int n = 0; n <= largest; ++n) {
            table += std::to_string(n) + " " + plainProductCount(n, dimension).get_str() + "\n";
        }
        const std::string d = std::to_string(dimension);
        const Outcome outcome =
            runProgram(MAGIC_SERIES_EXACT_PROGRAM, {"--dimension", d, "0-" + std::to_string(largest)}, Output::pipe);
        EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
        EXPECT_EQ(outcome.out, table) << "dimension " << d;

        const TemporaryFolder scratch;
        std::ofstream(scratch.path + "/table.txt") << table;
        const Outcome checked =
            runProgram(MAGIC_SERIES_EXACT_PROGRAM,
                       {"--dimension", d, "--method", "stream", "--check", scratch.path + "/table.txt"},
                       Output::pipe);
        EXPECT_EQ(checked.exitStatus, 0) << checked.err;
        EXPECT_EQ(checked.out,
                  "checked " + std::to_string(largest + 1) +
                      " orders against 13 primes, each by both methods: all agree\n");
        // The same table is not the squares': from order 2 on, every line is wrong there.
        const Outcome squares =
            runProgram(MAGIC_SERIES_EXACT_PROGRAM, {"--check", scratch.path + "/table.txt"}, Output::pipe);
        EXPECT_EQ(squares.exitStatus, 1);
        EXPECT_NE(squares.out.find(std::to_string(largest - 1) + " are wrong\n"), std::string::npos) << squares.out;
    }
    // In dimension 1 the one series of each order is 1 .. n, and the stream, whose target is 0, takes a few blocks of
    // memory whatever the order: every order to the largest, in well under the room a stream of squares would take.
    std::string ones;
    for (int n = 0; n <= 10000; ++n) {
        ones += std::to_string(n) + " 1\n";
    }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)  // their shadow memory needs the address space
    const rlim_t room = 0;
#else
    const rlim_t room = rlim_t{512} << 20;
#endif
    const Outcome lines = runProgram(MAGIC_SERIES_EXACT_PROGRAM, {"--dimension", "1", "0-10000"}, Output::pipe, room);
    EXPECT_EQ(lines.exitStatus, 0) << lines.err;
    EXPECT_EQ(lines.out, ones);

    const Outcome estimate =
        runProgram(MAGIC_SERIES_EXACT_PROGRAM, {"--estimate", "--dimension", "3", "60"}, Output::pipe);
    EXPECT_EQ(estimate.exitStatus, 0) << estimate.err;
    EXPECT_NE(estimate.out.find("\n60 5 "), std::string::npos) << "order 60 of the cubes has 5 groups:\n"
                                                               << estimate.out;
}

// Orders 0 to `largest` of dimension D, from the plain product, as a table with no line naming its dimension.
std::string plainTable(int largest, int dimension)
{
    std::string table;
    for (int n = 0; n <= largest; ++n) {
        table += std::to_string(n) + " " + plainProductCount(n, dimension).get_str() + "\n";
    }
    return table;
}

// A table checked in another dimension than its own fails at nearly every line; its small orders say whose counts
// they are, and the check of that dimension agrees. Wrong counts of no dimension get no such line.
TEST(ExactProgram, NamesTheDimensionWhoseCountsATableHolds)
{
    const struct {
        int tableDimension;
        int largest;
        int checkedDimension;
        bool named;
    } cases[] = {
        {3, 10, 2, true},
        {2, 12, 3, true},
        {4, 7, 2, true},
        {5, 6, 4, true},
        {1, 12, 2, true},
    };
    const TemporaryFolder scratch;
    const std::string path = scratch.path + "/table.txt";
    for (const auto& table : cases) {
        std::ofstream(path) << plainTable(table.largest, table.tableDimension);
        const std::string own = std::to_string(table.tableDimension);
        const Outcome other = runProgram(MAGIC_SERIES_EXACT_PROGRAM,
                                         {"--dimension", std::to_string(table.checkedDimension), "--check", path},
                                         Output::pipe);
        EXPECT_EQ(other.exitStatus, 1) << other.err;
        const std::string named = "these look like the counts of dimension " + own + ": try --dimension " + own + "\n";
        EXPECT_TRUE(other.out.size() > named.size() && other.out.substr(other.out.size() - named.size()) == named)
            << other.out;
        const Outcome right =
            runProgram(MAGIC_SERIES_EXACT_PROGRAM, {"--dimension", own, "--check", path}, Output::pipe);
        EXPECT_EQ(right.exitStatus, 0) << right.out;
    }
    // Every count one more: the counts of no dimension.
    std::string plusOne;
    for (int n = 0; n <= 10; ++n) {
        plusOne += std::to_string(n) + " " + mpz_class(plainProductCount(n, 3) + 1).get_str() + "\n";
    }
    std::ofstream(path) << plusOne;
    const Outcome none = runProgram(MAGIC_SERIES_EXACT_PROGRAM, {"--check", path}, Output::pipe);
    EXPECT_EQ(none.exitStatus, 1);
    EXPECT_EQ(none.out.find("these look like"), std::string::npos) << none.out;
}

// The tables shipped name their dimension in their first line, which --check takes where --dimension is not given,
// and refuses where --dimension names another.
TEST(ExactProgram, TakesATablesDimensionFromItsFirstLine)
{
    const std::string tables = MAGIC_SERIES_TABLES;
    const struct {
        std::string table;
        std::vector<std::string> options;
        int exitStatus;
        std::string err;
    } cases[] = {
        {"dimension-3-orders-1-20.txt", {}, 0, ""},
        {"dimension-3-orders-1-20.txt", {"--dimension", "3"}, 0, ""},
        {"dimension-5-orders-1-20.txt", {}, 0, ""},
        {"dimension-20-orders-1-20.txt", {}, 0, ""},
        {"dimension-3-orders-1-20.txt",
         {"--dimension", "2"},
         3,
         "dimension-3-orders-1-20.txt line 1: dimension 3, where --dimension 2 is given"},
        {"dimension-5-orders-1-20.txt",
         {"--dimension", "20"},
         3,
         "dimension-5-orders-1-20.txt line 1: dimension 5, where --dimension 20 is given"},
    };
    for (const auto& check : cases) {
        std::vector<std::string> arguments = check.options;
        arguments.insert(arguments.end(), {"--check", tables + "/" + check.table});
        const Outcome outcome = runProgram(MAGIC_SERIES_EXACT_PROGRAM, arguments, Output::pipe);
        EXPECT_EQ(outcome.exitStatus, check.exitStatus) << check.table << ": " << outcome.out << outcome.err;
        EXPECT_EQ(outcome.err, check.err.empty() ? "" : "magic-series-exact: " + tables + "/" + check.err + "\n");
    }
    // The first line as the tables write it, and lines that only look like it: checked with --dimension 2, a line
    // that names another dimension is refused, and one that names none leaves the table to be checked (and found
    // wrong) in the squares.
    const struct {
        const char* firstLine;
        int dimension;
    } lines[] = {
        {"# dimension 3: magic series of the cubes\n", 3},
        {"# dimension 12\n", 12},
        {"# dimension 7 of the hypercubes\n", 7},
        {"# dimension 3x\n", 0},
        {"# dimensions 3\n", 0},
        {"#dimension 3\n", 0},
        {"# counts of dimension 3\n", 0},
    };
    const TemporaryFolder scratch;
    const std::string path = scratch.path + "/table.txt";
    for (const auto& line : lines) {
        std::ofstream(path) << line.firstLine << plainTable(8, 3);
        const Outcome outcome =
            runProgram(MAGIC_SERIES_EXACT_PROGRAM, {"--dimension", "2", "--check", path}, Output::pipe);
        EXPECT_EQ(outcome.exitStatus, line.dimension == 0 ? 1 : 3) << line.firstLine;
        EXPECT_EQ(outcome.err,
                  line.dimension == 0 ? ""
                                      : "magic-series-exact: " + path + " line 1: dimension " +
                                            std::to_string(line.dimension) + ", where --dimension 2 is given\n");
    }
}

// A wrong line names the command that prints the right count, and about how long it takes; that command prints the
// true count.
TEST(ExactProgram, AWrongLineNamesTheCommandForTheRightCount)
{
    std::string table = plainTable(12, 3);
    const std::size_t line = table.find("\n9 ") + 3;
    table.insert(line, "1");
    const TemporaryFolder scratch;
    const std::string path = scratch.path + "/table.txt";
    std::ofstream(path) << table;
    const Outcome checked = runProgram(MAGIC_SERIES_EXACT_PROGRAM, {"--dimension", "3", "--check", path}, Output::pipe);
    EXPECT_EQ(checked.exitStatus, 1);
    const std::string named =
        "line 10: the count of order 9 is wrong; the right one: magic-series-exact --dimension 3 9, "
        "in under a second here\n";
    EXPECT_EQ(checked.out.substr(0, named.size()), named);
    const Outcome right = runProgram(MAGIC_SERIES_EXACT_PROGRAM, {"--dimension", "3", "9"}, Output::pipe);
    EXPECT_EQ(right.out, "9 " + plainProductCount(9, 3).get_str() + "\n");

    // A larger order takes longer, by the estimate of a count on this machine's workers.
    std::ofstream(path) << "300 1\n";
    const Outcome larger = runProgram(MAGIC_SERIES_EXACT_PROGRAM, {"--check", path}, Output::pipe);
    EXPECT_EQ(larger.exitStatus, 1);
    const std::string start = "line 1: the count of order 300 is wrong; the right one: magic-series-exact 300, about ";
    EXPECT_EQ(larger.out.substr(0, start.size()), start) << larger.out;
    EXPECT_NE(larger.out.find(" here\n"), std::string::npos) << larger.out;
}

TEST(ExactProgram, PrintsEachOrderOfOrdersAndRangesOnceInAscendingOrder)
{
    const Outcome outcome = runProgram(MAGIC_SERIES_EXACT_PROGRAM, {"7", "3-5", "4", "0-1", "40-40"}, Output::pipe);
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(outcome.out, expectedLines({0, 1, 3, 4, 5, 7, 40}));
    EXPECT_EQ(outcome.err, "");
}

// Orders and range bounds as people write them: 1e1, 10^1 and 10 alike, as counting, estimating and approximating
// take them.
TEST(ExactProgram, ReadsOrdersWrittenWithPowersOfTen)
{
    const struct {
        std::vector<std::string> written;
        std::vector<std::string> plain;
    } cases[] = {
        {{"1e1"}, {"10"}},
        {{"10^1"}, {"10"}},
        {{"1e1-1.2e1", "2^4"}, {"10-12", "16"}},
        {{"--approximate", "1e6", "10^6-1000001"}, {"--approximate", "1000000-1000001"}},
        {{"--approximate", "2.5e8"}, {"--approximate", "250000000"}},
    };
    for (const auto& orders : cases) {
        const Outcome written = runProgram(MAGIC_SERIES_EXACT_PROGRAM, orders.written, Output::pipe);
        const Outcome plain = runProgram(MAGIC_SERIES_EXACT_PROGRAM, orders.plain, Output::pipe);
        EXPECT_EQ(written.exitStatus, 0) << written.err;
        EXPECT_FALSE(plain.out.empty());
        EXPECT_EQ(written.out, plain.out) << orders.written.back();
    }
    const Outcome written = runProgram(MAGIC_SERIES_EXACT_PROGRAM, {"1e1"}, Output::pipe);
    EXPECT_EQ(written.out, expectedLines({10}));
}

// Help or version that cannot be written: one line says why.
TEST(ExactProgram, HelpAndVersionThatCannotBeWrittenSayWhy)
{
    const Outcome help = runProgram(MAGIC_SERIES_EXACT_PROGRAM, {"--help"}, Output::devFull);
    EXPECT_EQ(help.exitStatus, 1);
    EXPECT_EQ(help.err, "magic-series-exact: cannot write the help: No space left on device\n");

    const Outcome version = runProgram(MAGIC_SERIES_EXACT_PROGRAM, {"-V"}, Output::closed);
    EXPECT_EQ(version.exitStatus, 1);
    EXPECT_EQ(version.err, "magic-series-exact: cannot write the version: Bad file descriptor\n");
}

struct BadArguments {
    const char* name;
    std::vector<std::string> arguments;
    std::string complaint;  // the start of the error line, after the program's name
};

// A failing case names itself rather than its bytes.
void PrintTo(const BadArguments& arguments, std::ostream* out)
{
    *out << arguments.name;
}

class ExactProgramRefuses : public testing::TestWithParam<BadArguments> {};

// A line on standard error that names the argument, then the pointer to --help, as GNU tools give them; nothing on
// standard output, and nothing counted first: the orders before a bad argument are not printed either.
TEST_P(ExactProgramRefuses, WithOneLineAndStatus2)
{
    const Outcome outcome = runProgram(MAGIC_SERIES_EXACT_PROGRAM, GetParam().arguments, Output::pipe);
    EXPECT_EQ(outcome.exitStatus, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "magic-series-exact: " + GetParam().complaint + "\n" + tryHelp);
}

INSTANTIATE_TEST_SUITE_P(
    BadArguments,
    ExactProgramRefuses,
    testing::Values(
        BadArguments{"NotANumber", {"abc"}, "'abc' is not an order or a range of orders"},
        BadArguments{"Empty", {""}, "'' is not an order or a range of orders"},
        BadArguments{"PlusSign", {"+5"}, "'+5' is not an order or a range of orders"},
        BadArguments{"OpenRange", {"3-"}, "'3-' is not an order or a range of orders"},
        BadArguments{"ThreeParts", {"1-2-3"}, "'1-2-3' is not an order or a range of orders"},
        BadArguments{"Fraction", {"2.5"}, "'2.5' is not an order or a range of orders"},
        BadArguments{"Negative", {"-3"}, "negative order '-3'"},
        BadArguments{"EndBelowStart", {"7-5"}, "range '7-5' ends below its start"},
        BadArguments{"NegativeZero", {"-0"}, "'-0' is not an order or a range of orders"},
        BadArguments{"AboveTheLargest", {"10001"}, "order above 10000 in '10001'"},
        BadArguments{"FarAboveTheLargest", {"5-99999999999999999999"}, "order above 10000 in '5-99999999999999999999'"},
        BadArguments{"TooLargeToReadAfterAStart",
                     {"400-99999999999999999999"},
                     "order above 10000 in '400-99999999999999999999'"},
        BadArguments{"BeyondThirtyTwoBits", {"302-4294967296"}, "order above 10000 in '302-4294967296'"},
        BadArguments{"PowerOfTenAboveTheLargest", {"1e5"}, "order above 10000 in '1e5'"},
        BadArguments{"PowerAboveTheLargest", {"3-10^5"}, "order above 10000 in '3-10^5'"},
        BadArguments{"PowerAboveTheApproximatesLargest", {"--approximate", "2e9"}, "order above 1000000000 in '2e9'"},
        BadArguments{"ProgressEveryNothing",
                     {"--progress=0", "5"},
                     "--progress '0' is not a duration, such as 90s, 10m or 2h (from 1s up to a year)"},
        BadArguments{"ProgressNotADuration",
                     {"--progress=5", "5"},
                     "--progress '5' is not a duration, such as 90s, 10m or 2h (from 1s up to a year)"},
        BadArguments{"ProgressOfAnEstimate",
                     {"--progress", "--estimate", "5"},
                     "--progress is for a run that works out counts or checks a table: it takes no --join, --status, "
                     "--estimate or --approximate"},
        BadArguments{"PowerOfTenNotWhole", {"1.5e0"}, "'1.5e0' is not an order or a range of orders"},
        BadArguments{"PowerOfTenWithoutExponent", {"1e"}, "'1e' is not an order or a range of orders"},
        BadArguments{"PowerWithoutExponent", {"10^"}, "'10^' is not an order or a range of orders"},
        BadArguments{"NegativePowerOfTen", {"1e-3"}, "'1e-3' is not an order or a range of orders"},
        BadArguments{"ControlCharactersShownEscaped",
                     {"5\n\x1b[2J\\"},
                     "'5\\n\\x1b[2J\\\\' is not an order or a range of orders"},
        BadArguments{"StateWithoutFolder", {"5", "--state"}, "--state needs a folder"},
        BadArguments{"PartWithoutState",
                     {"--part", "1/2", "5"},
                     "--part needs --state: a share's work is kept only in the state folder"},
        BadArguments{"PartZero", {"--state", "x", "--part=0/3"}, "--part '0/3' needs 1 <= K <= N <= 1000000"},
        BadArguments{
            "PartBeyondItsShares", {"--state", "x", "--part", "4/3"}, "--part '4/3' needs 1 <= K <= N <= 1000000"},
        BadArguments{"PartNotAShare", {"--state", "x", "--part", "half"}, "--part 'half' is not K/N"},
        BadArguments{
            "JoinWithoutState", {"--join", "5"}, "--join needs --state: it prints what the state folder holds"},
        BadArguments{"JoinWithAPart",
                     {"--state", "x", "--join", "--part", "1/2"},
                     "--join works out nothing, so it takes no --part"},
        BadArguments{
            "ApproximateOrderZero", {"--approximate", "0-5"}, "--approximate counts orders from 1: '0-5' starts at 0"},
        BadArguments{"ApproximateNoDigits",
                     {"--approximate", "--digits", "0", "5"},
                     "--digits '0' is not a number of digits from 1 to 300"},
        BadArguments{"ApproximateBeyondTheLargestOrder",
                     {"--approximate", "1000000001"},
                     "order above 1000000000 in '1000000001'"},
        BadArguments{"DigitsWithoutApproximate",
                     {"--digits", "5", "5"},
                     "--digits needs --approximate: exact counts have all their digits"},
        BadArguments{"StatusWithoutState",
                     {"--status", "5"},
                     "--status needs --state: it tells where the work kept in the state folder stands"},
        BadArguments{"StatusWithAPart",
                     {"--state", "x", "--status", "--part", "1/2"},
                     "--status tells of every share, so it takes no --part"},
        BadArguments{"ThreadsWithoutANumber", {"5", "--threads"}, "--threads needs a number of worker threads"},
        BadArguments{"ThreadsZero", {"--threads", "0"}, "--threads '0' is not a number from 1 to 4096"},
        BadArguments{"ThreadsNotANumber", {"--threads=two"}, "--threads 'two' is not a number from 1 to 4096"},
        BadArguments{"ThreadsBeyondTheMost", {"--threads", "4097"}, "--threads '4097' is not a number from 1 to 4096"},
        BadArguments{"UnknownOption", {"--frobnicate"}, "unknown option '--frobnicate'"},
        BadArguments{"MemoryZero", {"--memory", "0", "5"}, "--memory '0' is not a size, such as 512M or 4G"},
        BadArguments{"MemoryUnknownUnit", {"--memory=4X", "5"}, "--memory '4X' is not a size, such as 512M or 4G"},
        BadArguments{
            "MemoryBeyondAPebibyte", {"--memory", "2048T"}, "--memory '2048T' is not a size, such as 512M or 4G"},
        BadArguments{"MemoryBelowAMebibyte",
                     {"--memory", "10", "5"},
                     "--memory '10' is less than any run works in: give 1M or more, such as 512M or 4G (K, M, G and "
                     "T are powers of 1024; a number alone is bytes)"},
        BadArguments{"CheckWithoutAFile", {"--check"}, "--check needs a file, or - for standard input"},
        BadArguments{"CheckWithOrders",
                     {"--check", "table.txt", "5"},
                     "--check takes its orders from the table, not from the command line"},
        BadArguments{"CheckWithState",
                     {"--check", "table.txt", "--state", "x"},
                     "--check works out its own primes and keeps nothing: it takes no --state, --part or --join"},
        BadArguments{"EstimateWithState",
                     {"--estimate", "--state", "x", "5"},
                     "--estimate works out nothing and keeps nothing: it takes no --state, --join or --check"},
        BadArguments{"EstimateOfACheck",
                     {"--check", "table.txt", "--estimate"},
                     "--estimate works out nothing and keeps nothing: it takes no --state, --join or --check"},
        BadArguments{"EstimateAboveTheLargest", {"--estimate", "10001"}, "order above 10000 in '10001'"},
        BadArguments{"StatusWithJoin",
                     {"--status", "--join", "--state", "x"},
                     "--status and --join each read the state folder: give one of them"},
        BadArguments{"ApproximateWithState",
                     {"--approximate", "--state", "x", "5"},
                     "--approximate works out no exact count: it takes no --state, --part, --join, --check or "
                     "--estimate"},
        BadArguments{"ApproximateOfAStatus",
                     {"--approximate", "--status", "--state", "x"},
                     "--approximate works out no exact count: it takes no --state, --part, --join, --check or "
                     "--estimate"},
        // Where two rules are broken, the first of the table names the line: --estimate's before --approximate's,
        // --save-every's before --approximate's, --status's need of a folder before --join's.
        BadArguments{"EstimateAndApproximateWithState",
                     {"--approximate", "--estimate", "--state", "x", "5"},
                     "--estimate works out nothing and keeps nothing: it takes no --state, --join or --check"},
        BadArguments{"ApproximateSavedEvery",
                     {"--approximate", "--save-every", "10m", "5"},
                     "--save-every needs --state and something to work out: streams are saved in the state folder"},
        BadArguments{"StatusOfAnEstimateWithoutState",
                     {"--estimate", "--status", "5"},
                     "--status needs --state: it tells where the work kept in the state folder stands"},
        BadArguments{"SaveEveryWithoutAUnit",
                     {"--state", "x", "--save-every", "90", "5"},
                     "--save-every '90' is not a duration, such as 90s, 10m or 2h, or 0 (up to a year)"},
        BadArguments{"SaveEveryBeyondAYear",
                     {"--state", "x", "--save-every=8761h", "5"},
                     "--save-every '8761h' is not a duration, such as 90s, 10m or 2h, or 0 (up to a year)"},
        BadArguments{"SaveEveryWithoutState",
                     {"--save-every", "10m", "5"},
                     "--save-every needs --state and something to work out: streams are saved in the state folder"},
        BadArguments{"UnknownShortOption", {"-x"}, "unknown option '-x'"},
        BadArguments{"DimensionZero", {"--dimension", "0", "5"}, "--dimension '0' is not a dimension from 1 to 1000"},
        BadArguments{
            "DimensionBeyondTheLargest", {"--dimension=1001"}, "--dimension '1001' is not a dimension from 1 to 1000"},
        BadArguments{
            "DimensionNotANumber", {"--dimension", "cube"}, "--dimension 'cube' is not a dimension from 1 to 1000"},
        BadArguments{"AnOrderTooLargeForItsDimension",
                     {"3", "5590-5593", "--dimension", "3"},
                     "order above 5592, the largest counted in dimension 3, in '5590-5593'"},
        BadArguments{"AnOrderBeyondTheStream",
                     {"--method", "stream", "3", "1990-1993", "--dimension", "3"},
                     "order above 1992, the largest the stream counts in dimension 3 (--method recurrence goes "
                     "further), in '1990-1993'"},
        BadArguments{"AnUnknownMethod", {"--method", "fast", "5"}, "--method 'fast' is not stream, recurrence or auto"},
        BadArguments{"AMethodMissing", {"5", "--method"}, "--method needs stream, recurrence or auto"},
        BadArguments{
            "AmbiguousAbbreviation", {"--s", "x", "5"}, "ambiguous option '--s' (--state, --save-every, --status)"},
        BadArguments{"AValueToAnOptionThatTakesNone", {"--join=yes"}, "--join takes no value ('--join=yes')"},
        BadArguments{"NegativeOrderAfterTheEndOfOptions", {"--", "-3"}, "negative order '-3'"},
        BadArguments{"BadAmongGood", {"5", "x", "--help"}, "'x' is not an order or a range of orders"}),
    [](const testing::TestParamInfo<BadArguments>& info) { return std::string(info.param.name); });

// Options as GNU tools take them: a value after the option or after '=', long names cut to any unambiguous
// beginning, short options together, and -- before arguments that are not options whatever they look like.
TEST(ExactProgram, ReadsOptionsAsGnuToolsDo)
{
    const std::string expected = runProgram(MAGIC_SERIES_EXACT_PROGRAM, {"--threads", "1", "5-7"}, Output::pipe).out;
    ASSERT_EQ(expected, "5 1394\n6 32134\n7 957332\n");
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {"--threads=1", "5-7"}, {"--thr", "1", "5-7"}, {"5-7", "--th=1"}, {"--threads", "1", "--", "5-7"}}) {
        const Outcome outcome = runProgram(MAGIC_SERIES_EXACT_PROGRAM, arguments, Output::pipe);
        EXPECT_EQ(outcome.exitStatus, 0) << arguments[0] << ": " << outcome.err;
        EXPECT_EQ(outcome.out, expected) << arguments[0];
    }
    const Outcome both = runProgram(MAGIC_SERIES_EXACT_PROGRAM, {"-hV"}, Output::pipe);
    EXPECT_EQ(both.exitStatus, 0) << both.err;
    EXPECT_EQ(both.out.rfind("Usage: magic-series-exact ", 0), 0u) << both.out;
}

TEST(ExactProgram, AnOutputThatCannotBeWrittenEndsWithStatus1)
{
    const Outcome outcome = runProgram(MAGIC_SERIES_EXACT_PROGRAM, {"2-25"}, Output::devFull);
    EXPECT_EQ(outcome.exitStatus, 1);
    EXPECT_EQ(outcome.err, "magic-series-exact: cannot write the counts: No space left on device\n");
}

// As a filter under `| head` is: ended by SIGPIPE, without a message.
TEST(ExactProgram, EndsQuietlyWhenItsReaderGoesAway)
{
    const Outcome outcome = runProgram(MAGIC_SERIES_EXACT_PROGRAM, {"2-25"}, Output::closedPipe);
    EXPECT_EQ(outcome.signal, SIGPIPE);
    EXPECT_EQ(outcome.err, "");
}

// A full disk, or a file-size limit, must not leave a cut line that reads as a smaller count, nor take what the file
// held before: it ends with the last whole line. The limit's signal does not end the program either.
TEST(ExactProgram, AFullFileEndsWithTheLastWholeLine)
{
    const std::string all = runProgram(MAGIC_SERIES_EXACT_PROGRAM, {"0-45"}, Output::pipe).out;
    ASSERT_GT(all.size(), smallFileSize);
    for (const Output output : {Output::smallFile, Output::appendingToSmallFile}) {
        const std::string before = output == Output::appendingToSmallFile ? textBeforeAppending : "";
        const Outcome outcome = runProgram(MAGIC_SERIES_EXACT_PROGRAM, {"0-45"}, output);
        EXPECT_EQ(outcome.signal, 0);
        EXPECT_EQ(outcome.exitStatus, 1);
        EXPECT_EQ(outcome.err, "magic-series-exact: cannot write the counts: File too large\n");
        ASSERT_GT(outcome.out.size(), before.size()) << before;
        EXPECT_EQ(outcome.out.compare(0, before.size(), before), 0) << outcome.out;
        EXPECT_EQ(outcome.out.back(), '\n');
        EXPECT_EQ(all.compare(0, outcome.out.size() - before.size(), outcome.out, before.size()), 0) << outcome.out;
    }
}

TEST(ExactProgram, PrintsWhatItCouldCountBeforeMemoryRanOut)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer needs far more address space than the limit leaves";
#else
    // A group of order 2000 works in some 145 MiB: 128 MiB in all is room for the program and order 5, not that.
    // The two orders share their streams at first, and order 5 must be counted on its own when they do not fit.
    const Outcome outcome = runProgram(MAGIC_SERIES_EXACT_PROGRAM, {"5", "2000"}, Output::pipe, rlim_t{128} << 20);
    EXPECT_EQ(outcome.exitStatus, 1);
    EXPECT_EQ(outcome.out, "5 1394\n");
    EXPECT_EQ(outcome.err, "magic-series-exact: not enough memory to count order 2000\n");
#endif
}

// Under limits of address space, from too little for anything up to plenty: below some limit the program says it has
// not enough memory, from there on it counts; never the other way round, and never ended by a signal. Where a
// group does not fit beside another worker's, it is worked out alone. Below the least that the loader needs, the
// program does not start at all.
TEST(ExactProgram, MoreMemoryNeverTurnsACountIntoAFailure)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer needs far more address space than the limits leave";
#else
    const std::string expected = runProgram(MAGIC_SERIES_EXACT_PROGRAM, {"99-100"}, Output::pipe).out;
    bool counted = false;
    // From 4 MiB: below a few MiB the loader cannot map the shared libraries, and within the first MiB, where the
    // program and the loader alone fill the space, the loader ends by SIGSEGV before it can even say so.
    for (rlim_t limit = rlim_t{4} << 20; limit <= rlim_t{40} << 20; limit += rlim_t{1} << 20) {
        const Outcome outcome = runProgram(MAGIC_SERIES_EXACT_PROGRAM, {"99-100"}, Output::pipe, limit);
        const std::string within = "within " + std::to_string(limit >> 20) + " MiB: ";
        EXPECT_EQ(outcome.signal, 0) << within << outcome.err;
        if (outcome.exitStatus == 127) {
            EXPECT_FALSE(counted) << within << outcome.err;
            EXPECT_NE(outcome.err.find("error while loading shared libraries"), std::string::npos) << outcome.err;
            continue;
        }
        if (outcome.exitStatus == 0) {
            EXPECT_EQ(outcome.out, expected) << within;
            counted = true;
            continue;
        }
        EXPECT_FALSE(counted) << within << "failed after a smaller limit counted: " << outcome.err;
        EXPECT_EQ(outcome.exitStatus, 1) << within;
        EXPECT_NE(expected.find(outcome.out), std::string::npos) << within << outcome.out;
        EXPECT_TRUE(outcome.err == "magic-series-exact: not enough memory\n" ||
                    outcome.err == "magic-series-exact: not enough memory to count order 99\n" ||
                    outcome.err == "magic-series-exact: not enough memory to count order 100\n")
            << within << outcome.err;
    }
    EXPECT_TRUE(counted) << "not counted within 40 MiB";
#endif
}

// Nothing is allocated before main, where running out of memory could only end the program with a signal: in small
// steps through the limits where the program starts to run at all, it either does not start or answers.
TEST(ExactProgram, RunsOrSaysSoUnderEveryLimitWhereItStarts)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer needs far more address space than the limits leave";
#else
    rlim_t fails = rlim_t{256} << 10;
    rlim_t runs = rlim_t{64} << 20;
    ASSERT_EQ(runProgram(MAGIC_SERIES_EXACT_PROGRAM, {"-V"}, Output::pipe, runs).exitStatus, 0);
    while (runs - fails > (rlim_t{4} << 10)) {
        const rlim_t middle = (fails + runs) / 2;
        (runProgram(MAGIC_SERIES_EXACT_PROGRAM, {"-V"}, Output::pipe, middle).exitStatus == 0 ? runs : fails) = middle;
    }
    for (rlim_t limit = runs - (rlim_t{1} << 20); limit <= runs + (rlim_t{1} << 20); limit += rlim_t{16} << 10) {
        for (const char* argument : {"-V", "30"}) {
            const Outcome outcome = runProgram(MAGIC_SERIES_EXACT_PROGRAM, {argument}, Output::pipe, limit);
            EXPECT_EQ(outcome.signal, 0) << argument << " within " << (limit >> 10) << " KiB: " << outcome.err;
            EXPECT_TRUE(outcome.exitStatus == 0 || outcome.exitStatus == 1 || outcome.exitStatus == 127)
                << argument << " within " << (limit >> 10) << " KiB: " << outcome.exitStatus << " " << outcome.err;
        }
    }
#endif
}

// An order that takes a few seconds: long enough for progress to show, where it may. Under the sanitizers, which
// slow the program many times over, the tests that wait for the count of such an order are left to the plain build.
const std::string slowOrder = "200";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SKIP_SLOW_ORDER_WHEN_SANITIZED() GTEST_SKIP() << "its slow order is for the plain build"
#else
#define SKIP_SLOW_ORDER_WHEN_SANITIZED()
#endif

bool isCountLine(const std::string& text, const std::string& order)
{
    const std::string prefix = order + " ";
    return text.rfind(prefix, 0) == 0 && text.size() > prefix.size() + 1 && text.back() == '\n' &&
           text.find_first_not_of("0123456789", prefix.size()) == text.size() - 1;
}

// The progress shows once an order has been at work for a second, and the test waits for the count: an order that a
// single worker takes some 25 s over on a Zen 4 core, twenty times the second and more on any machine (the core
// counts of machines differ far more than the speeds of their cores).
const std::string progressOrder = "350";

TEST(ExactProgram, ShowsProgressOnATerminalAndErasesItBeforeTheCount)
{
    SKIP_SLOW_ORDER_WHEN_SANITIZED();
    int countPipe[2];
    ASSERT_EQ(pipe(countPipe), 0);
    int terminal = -1;
    const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0) << "forkpty failed";
    if (child == 0) {
        dup2(countPipe[1], STDOUT_FILENO);  // standard error stays on the terminal
        close(countPipe[0]);
        close(countPipe[1]);
        execl(MAGIC_SERIES_EXACT_PROGRAM,
              MAGIC_SERIES_EXACT_PROGRAM,
              "--threads",
              "1",
              progressOrder.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(countPipe[1]);
    std::string screen;
    char buffer[4096];
    for (ssize_t got = read(terminal, buffer, sizeof buffer); got > 0; got = read(terminal, buffer, sizeof buffer)) {
        screen.append(buffer, static_cast<std::size_t>(got));  // ends with EIO once the program has gone
    }
    std::string counts;
    for (ssize_t got = read(countPipe[0], buffer, sizeof buffer); got > 0;
         got = read(countPipe[0], buffer, sizeof buffer)) {
        counts.append(buffer, static_cast<std::size_t>(got));
    }
    Outcome outcome;
    waitForExit(child, outcome);
    close(terminal);
    close(countPipe[0]);

    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_TRUE(isCountLine(counts, progressOrder)) << counts;
    const std::size_t shown = screen.find("\rorder " + progressOrder + ": ");
    EXPECT_NE(shown, std::string::npos) << "no progress on the terminal: " << screen;
    EXPECT_NE(screen.find(" left", shown), std::string::npos) << "no estimate of the time left: " << screen;
    // After the progress, blanked out, only the note that one method proves the count (the terminal ends its line
    // with a return before the new line).
    const std::string note = "magic-series-exact: note: the count of order " + progressOrder +
                             " is proven by the stream alone, for the recurrence would cost more than 15 % of its "
                             "count there\r\n";
    ASSERT_GE(screen.size(), note.size()) << screen;
    EXPECT_EQ(screen.substr(screen.size() - note.size()), note) << screen;
    screen.resize(screen.size() - note.size());
    const std::size_t lastReturn = screen.rfind('\r', screen.size() - 2);
    EXPECT_TRUE(screen.size() > 2 && screen.back() == '\r' && lastReturn != std::string::npos &&
                screen.find_first_not_of(' ', lastReturn + 1) == screen.size() - 1)
        << "the progress was not blanked out at the end: " << screen;
}

// Ctrl-C on the terminal: the terminal echoes ^C, and the line that says the run stopped starts a line of its own.
// Ctrl-C is typed as soon as the progress shows, a second into an order that a single worker takes minutes over
// (hours under the sanitizers).
TEST(ExactProgram, AStopByCtrlCIsToldOnALineOfItsOwn)
{
    const std::string order = "600";
    const TemporaryFolder scratch;
    const std::string state = scratch.path + "/state";
    int terminal = -1;
    const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0) << "forkpty failed";
    if (child == 0) {
        dup2(open("/dev/null", O_WRONLY), STDOUT_FILENO);
        execl(MAGIC_SERIES_EXACT_PROGRAM,
              MAGIC_SERIES_EXACT_PROGRAM,
              "--state",
              state.c_str(),
              "--method",
              "stream",
              "--threads",
              "1",
              order.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string screen;
    char buffer[4096];
    bool typed = false;
    for (ssize_t got = read(terminal, buffer, sizeof buffer); got > 0; got = read(terminal, buffer, sizeof buffer)) {
        screen.append(buffer, static_cast<std::size_t>(got));
        if (!typed && screen.find("\rorder " + order + ": ") != std::string::npos) {
            ASSERT_EQ(write(terminal, "\x03", 1), 1);  // the progress shows: the run is at work
            typed = true;
        }
    }
    Outcome outcome;
    waitForExit(child, outcome);
    close(terminal);
    EXPECT_TRUE(typed) << "no progress on the terminal: " << screen;
    EXPECT_EQ(outcome.exitStatus, 75) << screen;
    const std::size_t echoed = screen.find("^C");
    const std::size_t told = screen.find("magic-series-exact: stopped by SIGINT: ");
    ASSERT_NE(told, std::string::npos) << screen;
    EXPECT_LT(echoed, told) << screen;
    EXPECT_EQ(screen[told - 1], '\n') << screen;
}

TEST(ExactProgram, ShowsNoProgressWhenStandardErrorIsNotATerminal)
{
    SKIP_SLOW_ORDER_WHEN_SANITIZED();
    const Outcome outcome = runProgram(MAGIC_SERIES_EXACT_PROGRAM, {slowOrder}, Output::pipe);
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_TRUE(isCountLine(outcome.out, slowOrder)) << outcome.out;
    // Only the note that one method proves it: no progress line.
    EXPECT_EQ(outcome.err,
              "magic-series-exact: note: the count of order " + slowOrder +
                  " is proven by the stream alone, for the recurrence would cost more than 15 % of its count there\n");
}

// --progress=1s where standard error is a pipe: the progress line every second, a line each, as a batch job's log
// keeps it; counting, counting with a state folder, and checking. Each run has minutes of work on one thread (hours
// under the sanitizers), and is stopped by SIGTERM as soon as two lines have come.
TEST(ExactProgram, WritesTheProgressAsLinesAtEachIntervalWhereStandardErrorIsNoTerminal)
{
    const TemporaryFolder scratch;
    const std::string table = scratch.path + "/table.txt";
    std::ofstream(table) << "3000 1\n";
    const std::vector<std::string> common = {"--progress=1s", "--threads", "1", "--method", "stream"};
    const std::vector<std::string> runs[] = {
        {"3000"},
        {"--state", scratch.path + "/state", "3000"},
        {"--check", table},
    };
    for (const std::vector<std::string>& run : runs) {
        std::vector<std::string> arguments = common;
        arguments.insert(arguments.end(), run.begin(), run.end());
        int errors[2];
        ASSERT_EQ(pipe(errors), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            dup2(open("/dev/null", O_WRONLY), STDOUT_FILENO);
            dup2(errors[1], STDERR_FILENO);
            close(errors[0]);
            close(errors[1]);
            execProgram(MAGIC_SERIES_EXACT_PROGRAM, arguments);
        }
        close(errors[1]);
        // Two whole lines; only if none come, the deadline ends the wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        std::string seen;
        bool came = true;
        while (came && std::count(seen.begin(), seen.end(), '\n') < 2) {
            std::string more;
            came = readUntil(errors[0], "\n", more, deadline);
            seen += more;
        }
        kill(child, SIGTERM);
        Outcome outcome;
        waitForExit(child, outcome);
        close(errors[0]);
        ASSERT_TRUE(came) << run.back() << ": " << seen;
        EXPECT_EQ(seen.find('\r'), std::string::npos) << seen;
        // Each the progress as the terminal's line shows it.
        std::istringstream lines(seen);
        for (std::string line; std::getline(lines, line) && lines.tellg() != -1;) {  // not a line still coming
            EXPECT_EQ(line.compare(0, 32, "magic-series-exact: order 3000: "), 0) << seen;
            EXPECT_NE(line.find('%'), std::string::npos) << seen;
        }
    }
}

// The lines of an estimate: a heading, then "order groups cpu-seconds wall-seconds bytes-per-worker method" for each
// order asked for, then lines that start with '#': the table's, and the shares for a cluster. Nothing is timed here but
// the format: the figures depend on the machine.
std::vector<std::vector<std::string>> estimateFields(const std::string& out)
{
    std::vector<std::vector<std::string>> lines;
    std::size_t start = 0;
    while (start < out.size()) {
        const std::size_t end = out.find('\n', start);
        const std::string line = out.substr(start, end - start);
        start = end == std::string::npos ? out.size() : end + 1;
        std::vector<std::string> fields;
        for (std::size_t at = 0; at < line.size();) {
            const std::size_t blank = std::min(line.find(' ', at), line.size());
            fields.push_back(line.substr(at, blank - at));
            at = blank + 1;
        }
        lines.push_back(fields);
    }
    return lines;
}

bool isDecimal(const std::string& text, bool fraction)
{
    const std::size_t point = text.find('.');
    const auto digits = [](const std::string& part) {
        return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    return fraction ? point != std::string::npos && digits(text.substr(0, point)) && digits(text.substr(point + 1))
                    : digits(text);
}

// Where a worker's part of --memory would not hold a prime of the recurrence, the estimate says that threads share
// each prime, and how many: 4 workers in 200M, a prime of order 2000 taking some 380M by the transforms of our own.
// NTL's products (the portable kernel) run on one thread, and the line is not there.
TEST(ExactProgram, EstimatesPrimesOfTheRecurrenceSharedWhereAWorkersMemoryWouldNotHoldOne)
{
    const std::vector<std::string> arguments = {
        "--estimate", "--method", "recurrence", "--threads", "4", "--memory", "200M", "2000"};
    const std::string shared = "# order 2000: each prime of the recurrence (";
    const char* const was = std::getenv("MAGIC_SERIES_KERNEL");
    const std::string kernelBefore = was != nullptr ? was : "";
    for (const bool portable : {false, true}) {
        if (portable) {
            setenv("MAGIC_SERIES_KERNEL", "portable", 1);
        }
        const Outcome outcome = runProgram(MAGIC_SERIES_EXACT_PROGRAM, arguments, Output::pipe);
        EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
        const std::size_t line = outcome.out.find(shared);
        const bool transforms = !portable && kernelBefore != "portable" && __builtin_cpu_supports("avx2");
        if (transforms) {
            ASSERT_NE(line, std::string::npos) << outcome.out;
            const std::string said = outcome.out.substr(line, outcome.out.find('\n', line) - line);
            EXPECT_NE(said.find(") on 4 threads, "), std::string::npos) << said;
            EXPECT_NE(said.find(" a thread within 200M (--memory), "), std::string::npos) << said;
        } else {
            EXPECT_EQ(line, std::string::npos) << outcome.out;
        }
    }
    if (was != nullptr) {
        setenv("MAGIC_SERIES_KERNEL", kernelBefore.c_str(), 1);
    } else {
        unsetenv("MAGIC_SERIES_KERNEL");
    }
}

// The summary first (the table, this machine, both methods, the shares, clusters), each line starting with '#', then
// the header and a line for each order, with the method that counts it. Under --part, the lines about the share and
// about the whole work say which they are, and one gives the campaign of the shares asked for.
TEST(ExactProgram, EstimatesTheTableAndTheSharesThenEachOrder)
{
    const struct {
        std::vector<std::string> arguments;
        std::vector<std::pair<int, int>> ordersAndGroups;
        std::vector<std::string> summaryStarts;
        std::string method;  // of every order
    } cases[] = {
        // Work of seconds on any machine: no cluster.
        {{"--estimate", "0-3", "40"},
         {{0, 2}, {1, 2}, {2, 2}, {3, 2}, {40, 3}},
         {"# table: ",
          "# on this machine: ",
          "# methods, the whole work on one CPU: the stream ",
          "# on a cluster: none needed; this machine does it all in about "},
         "stream"},
        // Order 100 has five groups; the second share of three has groups 1 and 4. Asked for shares, the estimate
        // tells of clusters however small the work.
        {{"--estimate", "--method", "stream", "--part", "2/3", "--threads", "3", "100"},
         {{100, 2}},
         {"# on this machine, this share (--part 2/3): 3 threads",
          "# methods, the whole work on one CPU: the stream ",
          "# shares of the whole work: 5, ",
          "# on 64 CPUs, the whole work: sbatch --array=1-5 ",
          "# on 256 CPUs, the whole work: sbatch --array=1-5 ",
          "# on 1024 CPUs, the whole work: sbatch --array=1-5 ",
          "# on 1024 CPUs of 4G each, the whole work: sbatch --array=1-5 ",
          "# the whole work in 3 shares (--part K/3), on 256 CPUs: sbatch --array=1-3 --cpus-per-task=",
          "# the lines below are of this share (--part 2/3): "},
         "stream"},
        // The cubes of order 200 by the recurrence (15 groups of five primes below 2^50) cost far less than by
        // their stream.
        {{"--estimate", "--dimension", "3", "200"},
         {{200, 15}},
         {"# on this machine: ",
          "# methods, the whole work on one CPU: the stream ",
          "# on a cluster: none needed; this machine does it all in about "},
         "recurrence"},
        // Order 3000, some thousand CPU-hours on any machine: clusters, and nodes of 4 GiB a CPU.
        {{"--estimate", "--method", "stream", "3000"},
         {{3000, 159}},
         {"# on this machine: ",
          "# methods, the whole work on one CPU: the stream ",
          "# shares: 159, one group of primes each: --part K/159 for K from 1 to 159",
          "# on 64 CPUs: sbatch --array=1-159 ",
          "# on 256 CPUs: sbatch --array=1-159 ",
          "# on 1024 CPUs: sbatch --array=1-159 ",
          "# on 1024 CPUs of 4G each: sbatch --array=1-159 "},
         "stream"},
    };
    for (const auto& estimate : cases) {
        const Outcome outcome = runProgram(MAGIC_SERIES_EXACT_PROGRAM, estimate.arguments, Output::pipe);
        EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
        EXPECT_EQ(outcome.err, "");
        const auto lines = estimateFields(outcome.out);
        const std::size_t summary = estimate.summaryStarts.size();
        ASSERT_EQ(lines.size(), summary + 1 + estimate.ordersAndGroups.size()) << outcome.out;
        std::istringstream text(outcome.out);
        for (const std::string& start : estimate.summaryStarts) {
            std::string line;
            std::getline(text, line);
            EXPECT_EQ(line.substr(0, start.size()), start) << outcome.out;
        }
        // Each cluster's line says the memory a CPU its tasks take: --mem over --cpus-per-task, rounded up; on nodes
        // of 4 GiB a CPU, all of it, the program run with what that leaves the streams.
        std::istringstream summaryLines(outcome.out);
        for (std::string line; std::getline(summaryLines, line) && line[0] == '#';) {
            const std::size_t sbatch = line.find(" sbatch --array=");
            if (sbatch == std::string::npos) {
                continue;
            }
            const std::size_t cpusAt = line.find("--cpus-per-task=") + 16;
            const std::size_t memAt = line.find("--mem=") + 6;
            const long cpus = std::stol(line.substr(cpusAt));
            std::size_t unit = 0;
            const long mem = std::stol(line.substr(memAt), &unit) * (line[memAt + unit] == 'G' ? 1024 : 1);
            const long perCpu = (mem + cpus - 1) / cpus;
            const bool nodes = line.find(" CPUs of 4G each") != std::string::npos;
            EXPECT_NE(line.find(" shares.sh (" + std::to_string(nodes ? 4096 : perCpu) + "M a CPU"), std::string::npos)
                << line;
            EXPECT_EQ(line.find(", the program's line with --memory ") != std::string::npos, nodes) << line;
        }
        EXPECT_EQ(lines[summary],
                  (std::vector<std::string>{
                      "#", "order", "groups", "cpu-seconds", "wall-seconds", "bytes-per-worker", "method"}));
        double lastWall = 0;
        for (std::size_t k = 0; k < estimate.ordersAndGroups.size(); ++k) {
            const std::vector<std::string>& fields = lines[summary + 1 + k];
            ASSERT_EQ(fields.size(), 6u) << outcome.out;
            EXPECT_EQ(fields[5], estimate.method) << outcome.out;
            EXPECT_EQ(fields[0], std::to_string(estimate.ordersAndGroups[k].first));
            EXPECT_EQ(fields[1], std::to_string(estimate.ordersAndGroups[k].second)) << "order " << fields[0];
            EXPECT_TRUE(isDecimal(fields[2], true) && isDecimal(fields[3], true)) << outcome.out;
            EXPECT_TRUE(isDecimal(fields[4], false) && std::stoll(fields[4]) > 0) << outcome.out;
            EXPECT_GE(std::stod(fields[3]), lastWall) << "counts are printed in ascending order";
            lastWall = std::stod(fields[3]);
        }
    }
}

// With more --threads than CPUs, the estimate times the work on the CPUs there are and says that the threads take
// turns: its CPU seconds are about those of one thread (not one for every thread waiting its turn).
TEST(ExactProgram, EstimatesMoreThreadsThanCpusOnTheCpusThereAre)
{
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &before)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const Outcome alone = runProgram(MAGIC_SERIES_EXACT_PROGRAM, {"--estimate", "--threads", "1", "200"}, Output::pipe);
    const Outcome crowded =
        runProgram(MAGIC_SERIES_EXACT_PROGRAM, {"--estimate", "--threads", "64", "200"}, Output::pipe);
    sched_setaffinity(0, sizeof before, &before);
    ASSERT_EQ(alone.exitStatus, 0) << alone.err;
    ASSERT_EQ(crowded.exitStatus, 0) << crowded.err;
    EXPECT_NE(crowded.out.find("# on this machine: 64 threads taking turns on 1 CPU, "), std::string::npos)
        << crowded.out;
    const auto cpuSeconds = [](const std::string& out) {
        const auto lines = estimateFields(out);
        return std::stod(lines.back().at(2));
    };
    EXPECT_LT(cpuSeconds(crowded.out), 2 * cpuSeconds(alone.out)) << alone.out << crowded.out;
    EXPECT_GT(cpuSeconds(crowded.out), cpuSeconds(alone.out) / 2) << alone.out << crowded.out;
}

// The most worker threads seen in a run of the program: its threads less the main one, looked at every few
// milliseconds until it ends. Started on the CPUs `cpus` only, where that is not empty.
int mostWorkersSeen(const std::vector<int>& cpus, const std::vector<std::string>& arguments)
{
    const pid_t child = fork();
    if (child == 0) {
        if (!cpus.empty()) {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (const int cpu : cpus) {
                CPU_SET(cpu, &set);
            }
            sched_setaffinity(0, sizeof set, &set);
        }
        dup2(open("/dev/null", O_WRONLY), STDOUT_FILENO);
        execProgram(MAGIC_SERIES_EXACT_PROGRAM, arguments);
    }
    const std::string tasks = "/proc/" + std::to_string(child) + "/task";
    int most = 0;
    while (waitpid(child, nullptr, WNOHANG) != child) {
        std::error_code unreadable;
        int threads = 0;
        for (auto entry = std::filesystem::directory_iterator(tasks, unreadable);
             !unreadable && entry != std::filesystem::directory_iterator();
             entry.increment(unreadable)) {
            ++threads;
        }
        most = std::max(most, threads - 1);
        usleep(2000);
    }
    return most;
}

// One worker for each CPU the process may run on (its affinity mask, as taskset and Slurm set it), or as many as
// --threads asks for (order 150 has 7 groups, order 100, for the slower sanitizer builds, 5).
TEST(ExactProgram, WorkersFollowTheCpusItMayRunOnOrTheThreadsAsked)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const std::string order = "100";
    const int groups = 5;
#else
    const std::string order = "150";
    const int groups = 7;
#endif
    cpu_set_t own;
    ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
    int firstCpu = 0;
    while (!CPU_ISSET(firstCpu, &own)) {
        ++firstCpu;
    }
    EXPECT_EQ(mostWorkersSeen({firstCpu}, {order}), 1);
    EXPECT_EQ(mostWorkersSeen({firstCpu}, {"--threads", "3", order}), 3);
    const int allCpus = mostWorkersSeen({}, {order});
    EXPECT_GE(allCpus, std::min(CPU_COUNT(&own), groups));
    EXPECT_LE(allCpus, CPU_COUNT(&own));

    // More threads than CPUs run all the same, and the run says so.
    const std::string onOneCpu = "taskset -c " + std::to_string(firstCpu) + " " + MAGIC_SERIES_EXACT_PROGRAM;
    const Outcome crowded = runProgram("/bin/sh", {"-c", onOneCpu + " --threads 3 5"}, Output::pipe);
    EXPECT_EQ(crowded.exitStatus, 0);
    EXPECT_EQ(crowded.out, "5 1394\n");
    EXPECT_EQ(crowded.err,
              "magic-series-exact: note: --threads 3 runs 3 workers on the 1 CPU this process may use, where they take "
              "turns\n");
}

}  // namespace
}  // namespace magic_series

namespace magic_series {
namespace {

// A table as published: comments, a blank line, then "n a(n)" for orders 0 to 40, order n on line n + 4.
constexpr int lastCheckedOrder = 40;
std::vector<std::string> trueTableLines()
{
    std::vector<std::string> lines = {"# Number of magic series of order n", "# counted by the plain product", ""};
    for (int n = 0; n <= lastCheckedOrder; ++n) {
        lines.push_back(std::to_string(n) + " " + plainProductCount(n).get_str());
    }
    return lines;
}

std::string joinedLines(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

std::size_t lineOfOrder(int n)
{
    return static_cast<std::size_t>(n) + 3;  // from 0
}

struct TableToCheck {
    const char* name;
    std::function<void(std::vector<std::string>&)> edit;
    int exitStatus;
    std::string out;
    std::string err;
};

void PrintTo(const TableToCheck& table, std::ostream* out)
{
    *out << table.name;
}

class ExactProgramChecks : public testing::TestWithParam<TableToCheck> {};

// The line that names a wrong count of a small order of the squares, and the command that prints the right one.
std::string wrongLine(long line, int order)
{
    return "line " + std::to_string(line) + ": the count of order " + std::to_string(order) +
           " is wrong; the right one: magic-series-exact " + std::to_string(order) + ", in under a second here\n";
}

// Orders 20 to 40 are held against the expansion too, those of them whose residues agree.
const std::string allOrdersChecked =
    "checked 41 orders against 13 primes, each by both methods, and the leading digits of 21 against the expansion: ";
const std::string allButOneChecked =
    "checked 41 orders against 13 primes, each by both methods, and the leading digits of 20 against the expansion: ";

// The table written to a file, checked from there and from standard input: the same answer, the same lines.
TEST_P(ExactProgramChecks, ATableAndNamesEachLineThatIsWrong)
{
    std::vector<std::string> lines = trueTableLines();
    GetParam().edit(lines);
    const TemporaryFolder scratch;
    const std::string path = scratch.path + "/table.txt";
    std::ofstream(path) << joinedLines(lines);
    const Outcome fromFile = runProgram(MAGIC_SERIES_EXACT_PROGRAM, {"--check", path}, Output::pipe);
    EXPECT_EQ(fromFile.exitStatus, GetParam().exitStatus) << fromFile.err;
    EXPECT_EQ(fromFile.out, GetParam().out);
    EXPECT_EQ(fromFile.err, GetParam().err.empty() ? "" : "magic-series-exact: " + path + " " + GetParam().err + "\n");

    const std::string piped = std::string(MAGIC_SERIES_EXACT_PROGRAM) + " --check - < " + path;
    const Outcome fromInput = runProgram("/bin/sh", {"-c", piped}, Output::pipe);
    EXPECT_EQ(fromInput.exitStatus, GetParam().exitStatus) << fromInput.err;
    EXPECT_EQ(fromInput.out, GetParam().out);
    EXPECT_EQ(fromInput.err,
              GetParam().err.empty() ? "" : "magic-series-exact: standard input " + GetParam().err + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Tables,
    ExactProgramChecks,
    testing::Values(
        TableToCheck{"True", [](std::vector<std::string>&) {}, 0, allOrdersChecked + "all agree\n", ""},
        TableToCheck{"OneDigitChanged",
                     [](std::vector<std::string>& lines) {
                         std::string& line = lines[lineOfOrder(30)];
                         line[line.size() - 5] = line[line.size() - 5] == '7' ? '8' : '7';
                     },
                     1,
                     wrongLine(34, 30) + allButOneChecked + "1 is wrong\n",
                     ""},
        TableToCheck{"ADigitMissing",
                     [](std::vector<std::string>& lines) { lines[lineOfOrder(25)].erase(8, 1); },
                     1,
                     wrongLine(29, 25) + allButOneChecked + "1 is wrong\n",
                     ""},
        TableToCheck{"CountsOfTwoLinesSwapped",
                     [](std::vector<std::string>& lines) {
                         lines[lineOfOrder(12)] = "12 " + plainProductCount(13).get_str();
                         lines[lineOfOrder(13)] = "13 " + plainProductCount(12).get_str();
                     },
                     1,
                     wrongLine(16, 12) + wrongLine(17, 13) + allOrdersChecked + "2 are wrong\n",
                     ""},
        TableToCheck{"TwoLinesSwapped",
                     [](std::vector<std::string>& lines) { std::swap(lines[lineOfOrder(20)], lines[lineOfOrder(21)]); },
                     3,
                     "",
                     "line 25: order 20 comes after order 21: a table lists each order once, in ascending order"},
        TableToCheck{"AfterAByteOrderMark",
                     [](std::vector<std::string>& lines) { lines[0] = "\xEF\xBB\xBF" + lines[0]; },
                     0,
                     allOrdersChecked + "all agree\n",
                     ""},
        TableToCheck{"AMalformedLine",
                     [](std::vector<std::string>& lines) { lines[lineOfOrder(7)] = "7 1.5e6"; },
                     3,
                     "",
                     "line 11: '7 1.5e6' is not an order and its count, \"n a(n)\""},
        TableToCheck{"AnOrderAboveTheLargest",
                     [](std::vector<std::string>& lines) { lines.push_back("10001 1"); },
                     3,
                     "",
                     "line 45: order 10001 is above 10000, the largest this program counts"}),
    [](const testing::TestParamInfo<TableToCheck>& info) { return std::string(info.param.name); });

// Input without end, from a device, with memory capped below what reading it would take: the table cannot be checked
// (status 3), and the line says why; so does a file longer than any table.
TEST(ExactProgram, ATableWithoutEndCannotBeChecked)
{
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // their shadow memory needs the address space
    const std::string check = std::string(MAGIC_SERIES_EXACT_PROGRAM) + " --check /dev/zero";
    const Outcome capped = runProgram("/bin/sh", {"-c", "ulimit -v 1000000 && " + check}, Output::pipe);
    EXPECT_EQ(capped.exitStatus, 3);
    EXPECT_EQ(capped.err, "magic-series-exact: not enough memory\n");
#endif
    const Outcome endless = runProgram(MAGIC_SERIES_EXACT_PROGRAM, {"--check", "/dev/zero"}, Output::pipe);
    EXPECT_EQ(endless.exitStatus, 3);
    EXPECT_EQ(endless.err,
              "magic-series-exact: cannot read /dev/zero: it is longer than 512 MiB, more than any table of counts\n");
}

// --output is opened only once --check's table is read, and never as the table itself: a table that cannot be
// checked, or --output naming it by any path, a link or standard input, leaves every file as it was. A result that
// cannot be written ends with status 1, as everywhere else.
TEST(ExactProgram, ACheckLeavesItsTableAndAnOutputItCannotFillAsTheyWere)
{
    const TemporaryFolder scratch;
    const std::string table = scratch.path + "/table.txt";
    std::vector<std::string> lines = trueTableLines();
    lines.resize(lineOfOrder(9) + 1);
    const std::string tableText = joinedLines(lines);
    std::ofstream(table) << tableText;
    std::filesystem::create_symlink(table, scratch.path + "/link.txt");
    std::filesystem::create_hard_link(table, scratch.path + "/hard.txt");
    const std::string refusal = "is the table that --check reads";
    for (const std::string& output :
         {table, scratch.path + "/./table.txt", scratch.path + "/link.txt", scratch.path + "/hard.txt"}) {
        const Outcome refused =
            runProgram(MAGIC_SERIES_EXACT_PROGRAM, {"--check", table, "--output", output}, Output::pipe);
        EXPECT_EQ(refused.exitStatus, 2) << output;
        EXPECT_NE(refused.err.find("--output '" + output + "' " + refusal), std::string::npos) << refused.err;
    }
    const std::string fromInput =
        std::string(MAGIC_SERIES_EXACT_PROGRAM) + " --check - --output " + table + " < " + table;
    const Outcome refusedInput = runProgram("/bin/sh", {"-c", fromInput}, Output::pipe);
    EXPECT_EQ(refusedInput.exitStatus, 2);
    EXPECT_NE(refusedInput.err.find(refusal), std::string::npos) << refusedInput.err;
    EXPECT_EQ(readFile(table), tableText);

    const std::string earlier = scratch.path + "/earlier.txt";
    std::ofstream(earlier) << "counts of an earlier check\n";
    const std::string empty = scratch.path + "/empty.txt";
    std::ofstream(empty).flush();
    for (const std::string& unreadable : {scratch.path + "/nonexistent.txt", empty}) {
        const Outcome cannot =
            runProgram(MAGIC_SERIES_EXACT_PROGRAM, {"--check", unreadable, "--output", earlier}, Output::pipe);
        EXPECT_EQ(cannot.exitStatus, 3) << unreadable;
        EXPECT_EQ(readFile(earlier), "counts of an earlier check\n") << unreadable;
    }
    const Outcome checked =
        runProgram(MAGIC_SERIES_EXACT_PROGRAM, {"--check", table, "--output", earlier}, Output::pipe);
    EXPECT_EQ(checked.exitStatus, 0) << checked.err;
    EXPECT_EQ(readFile(earlier), "checked 10 orders against 13 primes, each by both methods: all agree\n");

    const Outcome full =
        runProgram(MAGIC_SERIES_EXACT_PROGRAM, {"--check", table, "--output", "/dev/full"}, Output::pipe);
    EXPECT_EQ(full.exitStatus, 1);
    EXPECT_EQ(full.err, "magic-series-exact: cannot write the result: No space left on device\n");
}

}  // namespace
}  // namespace magic_series
