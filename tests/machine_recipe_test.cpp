// The guide's recipe for one large machine, run as written on this machine, with only the folder, the order and the
// progress's interval changed: a run stopped by SIGTERM and started again gives the counts of a plain run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>

#include "guide_recipes.h"
#include "run_program.h"

namespace {

// The first run has some 25 s of work on one Zen 5 core (far more under the sanitizers), twenty times and more the
// second before its first progress line, and is stopped as soon as its log has that line; the second goes on from
// its saves on every CPU and prints the count.
TEST(MachineRecipe, ARunStoppedAndStartedAgainPrintsTheCountsOfAPlainRun)
{
    const TemporaryFolder scratch;
    const std::string recipe = guideRecipe("one-machine");
    ASSERT_NE(recipe.find("nohup magic-series-exact --state /data/order-3000 --progress=10m 3000 "), std::string::npos)
        << recipe;
    const std::string program = MAGIC_SERIES_EXACT_PROGRAM;
    const std::string asHere = withReplacements(
        recipe, {{"magic-series-exact", program}, {"/data/order-3000", scratch.path + "/state"}, {"3000", "350"}});
    const std::size_t lineEnd = asHere.find('\n');
    const std::string start = asHere.substr(0, lineEnd);
    const std::string status = asHere.substr(lineEnd + 1);
    // The log a pipe, read here as it comes.
    const std::string log = scratch.path + "/order-350.log";
    ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
    const std::string slowStart =
        withReplacements(start, {{"--progress=10m", "--progress=1s --threads 1 --method stream"}});
    const std::string first = "cd " + scratch.path + "\n" + slowStart + "\necho $! > pid\nwait $!\necho $? > status\n";
    const pid_t shell = fork();
    ASSERT_GE(shell, 0);
    if (shell == 0) {
        execProgram("/bin/sh", {"-c", first});
    }
    const int fromLog = open(log.c_str(), O_RDONLY);
    ASSERT_GE(fromLog, 0);
    std::string seen;
    const bool progressed = readUntil(
        fromLog, "magic-series-exact: order 350: ", seen, std::chrono::steady_clock::now() + std::chrono::minutes(10));
    pid_t counting = 0;
    std::ifstream(scratch.path + "/pid") >> counting;
    ASSERT_GT(counting, 0);
    kill(counting, SIGTERM);
    Outcome stopped;
    waitForExit(shell, stopped);
    close(fromLog);
    EXPECT_TRUE(progressed) << seen;
    int stoppedStatus = -1;
    std::ifstream(scratch.path + "/status") >> stoppedStatus;
    EXPECT_EQ(stoppedStatus, 75) << "saved and stopped";

    // The same line again, the log a file now; then the status.
    unlink(log.c_str());
    const Outcome again =
        runProgram("/bin/sh", {"-c", "cd " + scratch.path + "\n" + start + "\nwait $!\n" + status}, Output::pipe);
    EXPECT_EQ(again.exitStatus, 0) << again.err;
    EXPECT_EQ(readFile(scratch.path + "/order-350.txt"),
              runProgram(MAGIC_SERIES_EXACT_PROGRAM, {"350"}, Output::pipe).out);
    EXPECT_NE(again.out.find("\ndone: "), std::string::npos) << again.out;
    EXPECT_EQ(again.out.find("stopped part way: 1"), std::string::npos) << again.out;
}

}  // namespace
