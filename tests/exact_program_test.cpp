// magic-series-exact run as its users run it: its arguments, its output lines, its errors and exit statuses.
#include <gtest/gtest.h>

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <string>
#include <vector>

#include "exact/plain_product.h"
#include "run_program.h"

namespace magic_series {
namespace {

const std::string usage = "usage: magic-series-exact [OPTION]... [ORDER | FIRST-LAST]... (orders 0 to 2000)";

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

TEST(ExactProgram, PrintsEachOrderOfOrdersAndRangesOnceInAscendingOrder)
{
    const Outcome outcome = runProgram(MAGIC_SERIES_EXACT_PROGRAM, {"7", "3-5", "4", "0-1", "40-40"}, Output::pipe);
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(outcome.out, expectedLines({0, 1, 3, 4, 5, 7, 40}));
    EXPECT_EQ(outcome.err, "");
}

TEST(ExactProgram, HelpAndVersionInLongAndShortForm)
{
    for (const char* option : {"--help", "-h"}) {
        const Outcome help = runProgram(MAGIC_SERIES_EXACT_PROGRAM, {option}, Output::pipe);
        EXPECT_EQ(help.exitStatus, 0) << option;
        EXPECT_EQ(help.out.rfind("Usage: magic-series-exact [OPTION]... [ORDER | FIRST-LAST]...", 0), 0u) << help.out;
        EXPECT_EQ(help.err, "") << option;
    }
    for (const char* option : {"--version", "-V"}) {
        const Outcome version = runProgram(MAGIC_SERIES_EXACT_PROGRAM, {option}, Output::pipe);
        EXPECT_EQ(version.exitStatus, 0) << option;
        EXPECT_EQ(version.out, "magic-series-exact " MAGIC_SERIES_VERSION "\n") << option;
    }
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

// One line on standard error that names the argument and gives the usage; nothing on standard output, and
// nothing counted first: the orders before a bad argument are not printed either.
TEST_P(ExactProgramRefuses, WithOneLineAndStatus2)
{
    const Outcome outcome = runProgram(MAGIC_SERIES_EXACT_PROGRAM, GetParam().arguments, Output::pipe);
    EXPECT_EQ(outcome.exitStatus, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "magic-series-exact: " + GetParam().complaint + "; " + usage + "\n");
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
        BadArguments{"AboveTheLargest", {"2001"}, "order above 2000 in '2001'"},
        BadArguments{"FarAboveTheLargest", {"5-99999999999999999999"}, "order above 2000 in '5-99999999999999999999'"},
        BadArguments{"TooLargeToReadAfterAStart",
                     {"400-99999999999999999999"},
                     "order above 2000 in '400-99999999999999999999'"},
        BadArguments{"BeyondThirtyTwoBits", {"302-4294967296"}, "order above 2000 in '302-4294967296'"},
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
        BadArguments{"UnknownOption", {"--frobnicate"}, "unknown option '--frobnicate'"},
        BadArguments{"UnknownShortOption", {"-x"}, "unknown option '-x'"},
        BadArguments{"BadAmongGood", {"5", "x", "--help"}, "'x' is not an order or a range of orders"}),
    [](const testing::TestParamInfo<BadArguments>& info) { return std::string(info.param.name); });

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

// A full disk must not leave a cut line that reads as a smaller count: the file ends with the last whole line.
TEST(ExactProgram, AFullFileEndsWithTheLastWholeLine)
{
    const std::string all = runProgram(MAGIC_SERIES_EXACT_PROGRAM, {"0-45"}, Output::pipe).out;
    ASSERT_GT(all.size(), smallFileSize);
    const Outcome outcome = runProgram(MAGIC_SERIES_EXACT_PROGRAM, {"0-45"}, Output::smallFile);
    EXPECT_EQ(outcome.exitStatus, 1);
    EXPECT_EQ(outcome.err, "magic-series-exact: cannot write the counts: File too large\n");
    ASSERT_FALSE(outcome.out.empty());
    EXPECT_EQ(outcome.out.back(), '\n');
    EXPECT_EQ(all.compare(0, outcome.out.size(), outcome.out), 0) << outcome.out;
}

TEST(ExactProgram, PrintsWhatItCouldCountBeforeMemoryRanOut)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer needs far more address space than the limit leaves";
#else
    // A group of order 2000 works in some 150 MiB: 160 MiB in all is room for the program and order 5, not that.
    const Outcome outcome = runProgram(MAGIC_SERIES_EXACT_PROGRAM, {"5", "2000"}, Output::pipe, rlim_t{160} << 20);
    EXPECT_EQ(outcome.exitStatus, 1);
    EXPECT_EQ(outcome.out, "5 1394\n");
    EXPECT_EQ(outcome.err, "magic-series-exact: not enough memory to count order 2000\n");
#endif
}

// Whether an order fits in memory must not depend on what else is asked for: a group that does not fit beside
// another worker's is tried again alone. Where one group of order 120 can be counted (the least address space
// for a share that holds only group 0, into an empty state folder each time, plus room for the second worker's
// stack), the whole order is counted, alone and beside another order. Two groups at once need some 850 KiB more.
TEST(ExactProgram, AnOrderIsCountedWhereverOneOfItsGroupsFits)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer needs far more address space than the limit leaves";
#else
    const auto oneGroupWithin = [](rlim_t limit) {
        const TemporaryFolder state;
        return runProgram(MAGIC_SERIES_EXACT_PROGRAM,
                          {"--state", state.path + "/state", "--part", "1/1000000", "120"},
                          Output::pipe,
                          limit)
                   .exitStatus == 0;
    };
    rlim_t fails = rlim_t{8} << 20;
    rlim_t fits = rlim_t{136} << 20;
    ASSERT_TRUE(oneGroupWithin(fits));
    ASSERT_FALSE(oneGroupWithin(fails));
    while (fits - fails > (rlim_t{64} << 10)) {
        const rlim_t middle = (fails + fits) / 2;
        (oneGroupWithin(middle) ? fits : fails) = middle;
    }
    fits += threadStackLimit * 2;
    const std::string expected = runProgram(MAGIC_SERIES_EXACT_PROGRAM, {"119-120"}, Output::pipe).out;
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"120"}, {"119-120"}}) {
        const Outcome outcome = runProgram(MAGIC_SERIES_EXACT_PROGRAM, arguments, Output::pipe, fits);
        EXPECT_EQ(outcome.exitStatus, 0) << arguments[0] << " within " << (fits >> 10) << " KiB: " << outcome.err;
        EXPECT_NE(expected.find(outcome.out), std::string::npos) << outcome.out;
    }
#endif
}

// An order that takes a few seconds: long enough for progress to show, where it may. Under the sanitizers, which
// slow the program many times over, the tests that need it are left to the plain build.
const std::string slowOrder = "200";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SKIP_SLOW_ORDER_WHEN_SANITIZED() GTEST_SKIP() << "order " << slowOrder << " is for the plain build"
#else
#define SKIP_SLOW_ORDER_WHEN_SANITIZED()
#endif

bool isCountLine(const std::string& text, const std::string& order)
{
    const std::string prefix = order + " ";
    return text.rfind(prefix, 0) == 0 && text.size() > prefix.size() + 1 && text.back() == '\n' &&
           text.find_first_not_of("0123456789", prefix.size()) == text.size() - 1;
}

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
        execl(MAGIC_SERIES_EXACT_PROGRAM, MAGIC_SERIES_EXACT_PROGRAM, slowOrder.c_str(), static_cast<char*>(nullptr));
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
    EXPECT_TRUE(isCountLine(counts, slowOrder)) << counts;
    const std::size_t shown = screen.find("\rorder " + slowOrder + ": ");
    EXPECT_NE(shown, std::string::npos) << "no progress on the terminal: " << screen;
    EXPECT_NE(screen.find(" left", shown), std::string::npos) << "no estimate of the time left: " << screen;
    const std::size_t lastReturn = screen.rfind('\r', screen.size() - 2);
    EXPECT_TRUE(screen.size() > 2 && screen.back() == '\r' && lastReturn != std::string::npos &&
                screen.find_first_not_of(' ', lastReturn + 1) == screen.size() - 1)
        << "the progress was not blanked out at the end: " << screen;
}

TEST(ExactProgram, ShowsNoProgressWhenStandardErrorIsNotATerminal)
{
    SKIP_SLOW_ORDER_WHEN_SANITIZED();
    const Outcome outcome = runProgram(MAGIC_SERIES_EXACT_PROGRAM, {slowOrder}, Output::pipe);
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_TRUE(isCountLine(outcome.out, slowOrder)) << outcome.out;
    EXPECT_EQ(outcome.err, "");
}

}  // namespace
}  // namespace magic_series
