// The built program run as its users run it: piped, on a terminal, into a full device or a closed pipe.
#include <gtest/gtest.h>

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "run_program.h"

namespace {

std::string expectedReport()
{
    std::ifstream file(EXPECTED_REPORT, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The time figure is the one part of the report that changes from run to run. A figure that is not
// digits, a point and three decimals is left in place, so that the comparison shows it.
std::string withTimeFigureMasked(std::string report)
{
    const std::string before = "\n Time: ";
    const std::size_t start = report.find(before);
    const std::size_t end = report.find(" ms \n", start);
    if (start == std::string::npos || end == std::string::npos) {
        return report;
    }
    const std::size_t figureStart = start + before.size();
    const std::string figure = report.substr(figureStart, end - figureStart);
    const std::size_t point = figure.find('.');
    const bool wellFormed = point != std::string::npos && point > 0 && figure.size() - point == 4 &&
                            figure.find_first_not_of("0123456789.") == std::string::npos &&
                            figure.find('.', point + 1) == std::string::npos;
    if (wellFormed) {
        report.replace(figureStart, figure.size(), "<time>");
    }
    return report;
}

TEST(ReportProgram, PrintsTheExactReportWhateverItsArgumentsAndExitsAtEndOfInput)
{
    const std::vector<std::vector<std::string>> argumentLists = {{}, {"--help"}, {"12", "-x", ""}};
    for (const auto& arguments : argumentLists) {
        const Outcome outcome = runProgram(MAGIC_SERIES_PROGRAM, arguments, Output::pipe);
        SCOPED_TRACE("with " + std::to_string(arguments.size()) + " arguments");
        EXPECT_EQ(outcome.exitStatus, 0);
        EXPECT_EQ(withTimeFigureMasked(outcome.out), expectedReport());
        EXPECT_EQ(outcome.err, "");
    }
}

// Every kernel this processor runs prints the same report; a kernel it cannot run, or a name that is no kernel, is
// refused in one line before anything is counted or printed.
TEST(ReportProgram, PrintsTheSameReportUnderEveryKernelAndRefusesTheOthers)
{
    std::vector<KernelCase> kernels = kernelCasesHere();
    kernels.push_back({"", true, ""});  // unset: the widest this processor runs
    for (const auto& kernel : kernels) {
        setenv("MAGIC_SERIES_KERNEL", kernel.name.c_str(), 1);
        const Outcome outcome = runProgram(MAGIC_SERIES_PROGRAM, {}, Output::pipe);
        SCOPED_TRACE(std::string("MAGIC_SERIES_KERNEL=") + kernel.name);
        if (kernel.runsHere) {
            EXPECT_EQ(outcome.exitStatus, 0);
            EXPECT_EQ(withTimeFigureMasked(outcome.out), expectedReport());
            EXPECT_EQ(outcome.err, "");
        } else {
            EXPECT_EQ(outcome.exitStatus, 2);
            EXPECT_EQ(outcome.out, "");
            EXPECT_EQ(outcome.err, "magic-series: " + kernel.refusal + "\n");
        }
    }
    unsetenv("MAGIC_SERIES_KERNEL");
}

TEST(ReportProgram, AFailedWriteNeitherKillsTheRunNorChangesItsStatus)
{
    for (const Output output : {Output::devFull, Output::closedPipe}) {
        const Outcome outcome = runProgram(MAGIC_SERIES_PROGRAM, {}, output);
        EXPECT_EQ(outcome.signal, 0) << "killed by signal " << outcome.signal;
        EXPECT_EQ(outcome.exitStatus, 0);
    }
}

// Under every address-space limit from where the loader gives up to well past the table's size, the program either
// does not start at all (the loader's own message, status 127) or reports the table it cannot allocate: never a
// crash, never a partial report.
TEST(ReportProgram, ReportsATableItCannotAllocateAndPrintsNothing)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer needs far more address space than the limit leaves";
#else
    int reported = 0;
    for (rlim_t limit = rlim_t{2} << 20; limit <= rlim_t{34} << 20; limit += rlim_t{128} << 10) {
        const Outcome outcome = runProgram(MAGIC_SERIES_PROGRAM, {}, Output::pipe, limit);
        SCOPED_TRACE("address space limit " + std::to_string(limit >> 10) + " KiB");
        EXPECT_EQ(outcome.signal, 0);
        EXPECT_EQ(outcome.out, "");
        if (outcome.exitStatus == 127) {
            EXPECT_TRUE(outcome.err.empty() ||
                        outcome.err.find("error while loading shared libraries") != std::string::npos)
                << outcome.err;
            continue;
        }
        EXPECT_EQ(outcome.exitStatus, 1);
        EXPECT_EQ(outcome.err, "magic-series: cannot allocate the count table (39192608 bytes)\n");
        ++reported;
    }
    EXPECT_GT(reported, 0) << "the program never started under any of the limits";
#endif
}

// Output to a pipe is held back by default; the report is written out as it goes, prompt included.
TEST(ReportProgram, OnAPipeWritesEverythingOutBeforeWaitingForInput)
{
    int toProgram[2];
    int fromProgram[2];
    ASSERT_EQ(pipe(toProgram), 0);
    ASSERT_EQ(pipe(fromProgram), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0) << "fork failed";
    if (child == 0) {
        dup2(toProgram[0], STDIN_FILENO);
        dup2(fromProgram[1], STDOUT_FILENO);
        for (const int end : {toProgram[0], toProgram[1], fromProgram[0], fromProgram[1]}) {
            close(end);
        }
        execl(MAGIC_SERIES_PROGRAM, MAGIC_SERIES_PROGRAM, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(toProgram[0]);
    close(fromProgram[1]);
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    EXPECT_TRUE(readUntil(fromProgram[0], "\n Press Enter !  ", seen, deadline))
        << "the prompt was held back while the program waited; it wrote:\n"
        << seen;
    EXPECT_EQ(withTimeFigureMasked(seen), expectedReport());

    close(toProgram[1]);  // end of input ends the wait
    Outcome outcome;
    waitForExit(child, outcome);
    close(fromProgram[0]);
    EXPECT_EQ(outcome.exitStatus, 0);
}

TEST(ReportProgram, OnATerminalShowsThePromptThenWaitsForEnter)
{
    int master = -1;
    const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0) << "forkpty failed";
    if (child == 0) {
        execl(MAGIC_SERIES_PROGRAM, MAGIC_SERIES_PROGRAM, static_cast<char*>(nullptr));
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string screen;
    const bool prompted = readUntil(master, "\r\n Press Enter !  ", screen, deadline);
    EXPECT_TRUE(prompted) << "no prompt before any input; the terminal showed:\n" << screen;
    EXPECT_NE(screen.find(" Order 25:  1.40170526450794E+041 "), std::string::npos);

    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), 0) << "the program did not wait for Enter";

    ASSERT_EQ(write(master, "\n", 1), 1);
    Outcome outcome;
    waitForExit(child, outcome);
    close(master);
    EXPECT_EQ(outcome.exitStatus, 0);
}

}  // namespace
