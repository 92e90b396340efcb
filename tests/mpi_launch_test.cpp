// magic-series-exact-mpi under Open MPI's mpirun, on this machine: the processes share the groups and the first prints
// each count once, as soon as its order is complete; a failure is told once; a launch the program cannot serve
// (processes given different arguments, magic-series-exact, built without MPI) is refused with status 2. The guide's
// mpirun line is one of the launches.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "guide_recipes.h"
#include "run_program.h"

namespace magic_series {
namespace {

namespace fs = std::filesystem;

// Orders 60 to 62 have three groups of primes each, order 80 four: four streams, each kept in a file.
const std::vector<std::string> someOrders = {"60-62", "80"};
constexpr std::size_t streamsOfSomeOrders = 4;

class MpiLaunch : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        setenv("OMPI_ALLOW_RUN_AS_ROOT", "1", 1);  // Open MPI refuses root otherwise; CI runs as root
        setenv("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1", 1);
#if defined(__SANITIZE_ADDRESS__)
        // Open MPI does not give back all it takes; the program's own leaks are looked for in the other tests.
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
#endif
    }

    static Outcome launch(int processes, const char* program, const std::vector<std::string>& arguments)
    {
        std::vector<std::string> line = {"--oversubscribe", "-np", std::to_string(processes), program};
        line.insert(line.end(), arguments.begin(), arguments.end());
        return runProgram(MPIEXEC, line, Output::pipe);
    }

    static std::string plainCounts(const std::vector<std::string>& orders)
    {
        return runProgram(MAGIC_SERIES_EXACT_PROGRAM, orders, Output::pipe).out;
    }
};

std::size_t timesFound(const std::string& text, const std::string& part)
{
    std::size_t found = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++found;
    }
    return found;
}

std::size_t groupFiles(const std::string& folder)
{
    std::size_t count = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        count += name.rfind("stream-group-", 0) == 0 || name.rfind("recurrence-group-", 0) == 0 ? 1 : 0;
    }
    return count;
}

// Three processes on this machine: the counts of one plain run, printed once, by either method; with a state
// folder, every group is kept there, so that the work of a process that fails is not lost.
TEST_F(MpiLaunch, ProcessesShareTheGroupsAndPrintTheCountsOnce)
{
    const TemporaryFolder scratch;
    const std::string state = scratch.path + "/state";
    const std::string expected = plainCounts(someOrders);

    const Outcome plain = launch(3, MAGIC_SERIES_EXACT_PROGRAM, someOrders);
    EXPECT_EQ(plain.exitStatus, 0) << plain.err;
    EXPECT_EQ(plain.out, expected);

    std::vector<std::string> arguments = {"--state", state};
    arguments.insert(arguments.end(), someOrders.begin(), someOrders.end());
    const Outcome kept = launch(3, MAGIC_SERIES_EXACT_PROGRAM, arguments);
    EXPECT_EQ(kept.exitStatus, 0) << kept.err;
    EXPECT_EQ(kept.out, expected);
    EXPECT_EQ(groupFiles(state), streamsOfSomeOrders);

    // The recurrence's groups, of 64-bit residues, travel the same way.
    std::vector<std::string> byRecurrence = {"--method", "recurrence"};
    byRecurrence.insert(byRecurrence.end(), someOrders.begin(), someOrders.end());
    const Outcome recurrence = launch(3, MAGIC_SERIES_EXACT_PROGRAM, byRecurrence);
    EXPECT_EQ(recurrence.exitStatus, 0) << recurrence.err;
    EXPECT_EQ(recurrence.out, expected);
}

// The guide's line, with this machine's two processes, a folder and an output file of the test's and a small order.
TEST_F(MpiLaunch, TheGuidesLineGivesTheCountsOfAPlainRun)
{
    const TemporaryFolder scratch;
    const std::string recipe = guideRecipe("mpirun");
    ASSERT_NE(recipe.find("mpirun -np 16 magic-series-exact-mpi "), std::string::npos) << recipe;
    const std::string line = withReplacements(recipe,
                                              {{"-np 16", "-np 2 --oversubscribe"},
                                               {" 1000\n", " 80\n"},
                                               {"order-1000.txt", scratch.path + "/order-80.txt"},
                                               {"magic-series-exact-mpi", MAGIC_SERIES_EXACT_PROGRAM},
                                               {"mpirun", MPIEXEC},
                                               {"/shared/order-1000", scratch.path + "/state"}});
    const Outcome outcome = runProgram("/bin/sh", {"-c", line}, Output::pipe);
    EXPECT_EQ(outcome.exitStatus, 0) << line << outcome.err;
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(readFile(scratch.path + "/order-80.txt"), plainCounts({"80"}));
    EXPECT_EQ(groupFiles(scratch.path + "/state"), 4u);
}

// The first order's count is printed while the second is still being worked out, not with it at the end. The
// sanitizer builds, some twenty times slower, take smaller orders.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const char* const smallerOrder = "80";
const char* const largerOrder = "110";
#else
const char* const smallerOrder = "150";
const char* const largerOrder = "200";
#endif

TEST_F(MpiLaunch, EachCountArrivesWhenItsOrderIsComplete)
{
    int output[2];
    ASSERT_EQ(pipe(output), 0);
    const pid_t child = fork();
    if (child == 0) {
        dup2(output[1], STDOUT_FILENO);
        close(output[0]);
        close(output[1]);
        execl(MPIEXEC,
              MPIEXEC,
              "-np",
              "2",
              MAGIC_SERIES_EXACT_PROGRAM,
              smallerOrder,
              largerOrder,
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(output[1]);
    std::string seen;
    const bool arrived = readUntil(output[0], "\n", seen, std::chrono::steady_clock::now() + std::chrono::seconds(300));
    const bool runningStill = waitpid(child, nullptr, WNOHANG) == 0;
    std::string rest;
    char buffer[4096];
    for (ssize_t got = read(output[0], buffer, sizeof buffer); got > 0; got = read(output[0], buffer, sizeof buffer)) {
        rest.append(buffer, static_cast<std::size_t>(got));
    }
    Outcome outcome;
    waitForExit(child, outcome);
    close(output[0]);
    EXPECT_TRUE(arrived);
    EXPECT_EQ(seen.rfind(std::string(smallerOrder) + " ", 0), 0u) << seen;
    EXPECT_TRUE(runningStill) << "order " << smallerOrder << " arrived only when the launch ended";
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_EQ(seen + rest, plainCounts({smallerOrder, largerOrder}));
}

// A state folder that every process finds unusable: one line for the launch, not one per process.
TEST_F(MpiLaunch, AFailureIsToldOnce)
{
    const TemporaryFolder scratch;
    const std::string notAFolder = scratch.path + "/file";
    close(open(notAFolder.c_str(), O_CREAT | O_WRONLY, 0644));
    const Outcome outcome = launch(3, MAGIC_SERIES_EXACT_PROGRAM, {"--state", notAFolder, "30"});
    EXPECT_EQ(outcome.exitStatus, 1);
    EXPECT_EQ(outcome.out, "");
    const std::string line = "magic-series-exact: cannot use state folder " + notAFolder + ": Not a directory\n";
    EXPECT_EQ(timesFound(outcome.err, line), 1u) << outcome.err;
}

// Standard output passes through mpirun, which drops the errors of writing it; --output makes the first process
// write the counts itself: to a file, whole; to a full device, a failure told once, with status 1.
TEST_F(MpiLaunch, CountsWrittenToAnOutputFileFailLoudly)
{
    const TemporaryFolder scratch;
    const std::string file = scratch.path + "/counts.txt";
    const Outcome written = launch(2, MAGIC_SERIES_EXACT_PROGRAM, {"--output", file, "60-62", "80"});
    EXPECT_EQ(written.exitStatus, 0) << written.err;
    EXPECT_EQ(written.out, "");
    EXPECT_EQ(readFile(file), plainCounts(someOrders));

    const Outcome full = launch(2, MAGIC_SERIES_EXACT_PROGRAM, {"--output", "/dev/full", "60-62", "80"});
    EXPECT_EQ(full.exitStatus, 1);
    const std::string line = "magic-series-exact: cannot write the counts: No space left on device\n";
    EXPECT_EQ(timesFound(full.err, line), 1u) << full.err;
}

// Processes of one launch given different orders would join residues of different orders: refused, once.
TEST_F(MpiLaunch, ProcessesGivenDifferentArgumentsAreRefused)
{
    for (const char* second : {"31", "120"}) {
        const Outcome outcome = runProgram(
            MPIEXEC,
            {"-np", "1", MAGIC_SERIES_EXACT_PROGRAM, "30", ":", "-np", "1", MAGIC_SERIES_EXACT_PROGRAM, second},
            Output::pipe);
        EXPECT_EQ(outcome.exitStatus, 2) << outcome.err;
        EXPECT_EQ(outcome.out, "");
        const std::string line =
            "magic-series-exact: the processes of this MPI launch were given different arguments\n";
        EXPECT_EQ(timesFound(outcome.err, line), 1u) << outcome.err;
    }
}

// What one process does on its own (a share, a join, a check, an estimate) is refused under a launch of several,
// once, with status 2.
TEST_F(MpiLaunch, ModesOfASingleProcessAreRefused)
{
    const struct {
        std::vector<std::string> arguments;
        std::string line;
    } cases[] = {
        {{"--state", "unused", "--part", "1/2", "30"},
         "--part is for separate runs; under mpirun the processes share the work themselves"},
        {{"--state", "unused", "--join", "30"}, "--join is for a single process, not for a launch of several"},
        {{"--check", "unused.txt"}, "--check is for a single process, not for a launch of several"},
        {{"--estimate", "30"}, "--estimate is for a single process, not for a launch of several"},
    };
    for (const auto& refused : cases) {
        const Outcome outcome = launch(2, MAGIC_SERIES_EXACT_PROGRAM, refused.arguments);
        EXPECT_EQ(outcome.exitStatus, 2) << outcome.err;
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(timesFound(outcome.err, "magic-series-exact: " + refused.line + "\n"), 1u) << outcome.err;
    }
}

// The program built without MPI cannot take part in a launch: it would print every count once per process.
TEST_F(MpiLaunch, ABuildWithoutMpiRefusesToBeLaunched)
{
    const Outcome outcome = launch(2, MAGIC_SERIES_EXACT_WITHOUT_MPI, {"30"});
    EXPECT_EQ(outcome.exitStatus, 2) << outcome.err;
    EXPECT_EQ(outcome.out, "");
    const std::string line = "magic-series-exact: started by an MPI launcher, but built without MPI: under mpirun, "
                             "run magic-series-exact-mpi (package magic-series-mpi)\n";
    EXPECT_EQ(timesFound(outcome.err, line), 1u) << outcome.err;

    const Outcome alone = runProgram(MAGIC_SERIES_EXACT_WITHOUT_MPI, {"30"}, Output::pipe);
    EXPECT_EQ(alone.exitStatus, 0) << alone.err;
    EXPECT_EQ(alone.out, plainCounts({"30"}));
}

}  // namespace
}  // namespace magic_series
