// magic-series-exact's state folder, shares and MPI launches, as users run them: a run killed part way and resumed,
// shares joined by a final run, files that are damaged or do not belong, and a folder it cannot write.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "run_program.h"

namespace magic_series {
namespace {

namespace fs = std::filesystem;

// Every file in a folder, hidden ones too: its contents and its inode, so that a file rewritten in place or replaced
// under the same name shows as a change.
struct FileState {
    std::string contents;
    ino_t inode;
    bool operator==(const FileState&) const = default;
};
using FolderState = std::map<std::string, FileState>;

std::string readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

FolderState folderState(const std::string& folder)
{
    FolderState files;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        struct stat status {};
        stat(entry.path().c_str(), &status);
        files[entry.path().filename()] = {readFile(entry.path()), status.st_ino};
    }
    return files;
}

std::size_t groupFiles(const FolderState& files)
{
    std::size_t count = 0;
    for (const auto& [name, file] : files) {
        count += name.rfind("order-", 0) == 0 ? 1 : 0;
    }
    return count;
}

Outcome runExact(const std::vector<std::string>& arguments)
{
    return runProgram(MAGIC_SERIES_EXACT_PROGRAM, arguments, Output::pipe);
}

std::vector<std::string> withState(const std::string& folder, std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), {"--state", folder});
    return arguments;
}

// Orders 60 to 62 have two groups of eight primes each; order 80 has two of eight and two of four.
const std::vector<std::string> someOrders = {"60-62", "80"};
constexpr std::size_t groupsOfSomeOrders = 3 * 2 + 4;

// Orders that take long enough for a run to be killed after its first group and before its last: a second or so.
// The sanitizers slow the program some twentyfold.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const std::vector<std::string> slowerOrders = {"90", "100"};
#else
const std::vector<std::string> slowerOrders = {"150", "151"};
#endif

TEST(StateFolder, AKilledRunResumesWithoutRewritingWhatItFinished)
{
    const TemporaryFolder scratch;
    const std::string state = scratch.path + "/state";
    const std::vector<std::string>& orders = slowerOrders;
    const std::string expected = runExact(orders).out;

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::vector<std::string> arguments = withState(state, orders);
        std::vector<char*> argv{const_cast<char*>(MAGIC_SERIES_EXACT_PROGRAM)};
        for (std::string& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        freopen("/dev/null", "w", stdout);
        execv(MAGIC_SERIES_EXACT_PROGRAM, argv.data());
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while ((!fs::exists(state) || groupFiles(folderState(state)) == 0) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(child, SIGKILL);
    Outcome killed;
    waitForExit(child, killed);
    ASSERT_EQ(killed.signal, SIGKILL) << "the run ended before it could be killed";
    const FolderState finished = folderState(state);
    ASSERT_GT(groupFiles(finished), 0u);

    const Outcome resumed = runExact(withState(state, orders));
    EXPECT_EQ(resumed.exitStatus, 0) << resumed.err;
    EXPECT_EQ(resumed.out, expected);
    const FolderState after = folderState(state);
    for (const auto& [name, file] : finished) {
        const auto found = after.find(name);
        EXPECT_TRUE(found != after.end() && found->second == file) << name << " was changed";
    }
    EXPECT_GT(groupFiles(after), groupFiles(finished));
}

TEST(StateFolder, SharesThenAJoiningRunGiveTheCountsOfOnePlainRun)
{
    const TemporaryFolder scratch;
    const std::string state = scratch.path + "/state";
    for (const std::string part : {"1/3", "2/3", "3/3"}) {
        std::vector<std::string> arguments = withState(state, someOrders);
        arguments.insert(arguments.begin(), {"--part", part});
        const Outcome share = runExact(arguments);
        EXPECT_EQ(share.exitStatus, 0) << part << ": " << share.err;
        EXPECT_EQ(share.out, "") << part;
    }
    const FolderState shared = folderState(state);
    EXPECT_EQ(groupFiles(shared), groupsOfSomeOrders);

    const Outcome joined = runExact(withState(state, someOrders));
    EXPECT_EQ(joined.exitStatus, 0) << joined.err;
    EXPECT_EQ(joined.out, runExact(someOrders).out);
    EXPECT_EQ(folderState(state), shared) << "the joining run wrote to the folder";
}

struct StateDamage {
    const char* name;
    std::function<void(const std::string& folder)> damage;
    std::string file;    // the file the error names, in the folder
    std::string reason;  // how the error line goes on after the file's name
};

void PrintTo(const StateDamage& damage, std::ostream* out)
{
    *out << damage.name;
}

class StateFolderRefuses : public testing::TestWithParam<StateDamage> {};

// One line naming the file, status 1, nothing printed, and nothing in the folder changed.
TEST_P(StateFolderRefuses, AFileThatIsDamagedOrDoesNotBelong)
{
    const TemporaryFolder scratch;
    const std::string state = scratch.path + "/state";
    ASSERT_EQ(runExact(withState(state, {"60-61"})).exitStatus, 0);
    GetParam().damage(state);
    const FolderState before = folderState(state);

    const Outcome outcome = runExact(withState(state, {"60-61"}));
    EXPECT_EQ(outcome.exitStatus, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err,
              "magic-series-exact: state file " + state + "/" + GetParam().file + " " + GetParam().reason + "\n");
    EXPECT_EQ(folderState(state), before);
}

void overwrite(const std::string& path, const std::string& contents)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

INSTANTIATE_TEST_SUITE_P(
    Files,
    StateFolderRefuses,
    testing::Values(
        StateDamage{"CutShort",
                    [](const std::string& folder) {
                        const std::string text = readFile(folder + "/order-60-group-1.txt");
                        overwrite(folder + "/order-60-group-1.txt", text.substr(0, text.size() / 2));
                    },
                    "order-60-group-1.txt",
                    "is cut short"},
        StateDamage{"OfAnotherOrder",
                    [](const std::string& folder) {
                        overwrite(folder + "/order-60-group-0.txt", readFile(folder + "/order-61-group-0.txt"));
                    },
                    "order-60-group-0.txt",
                    "belongs to another order"},
        StateDamage{"OfAnotherGroup",
                    [](const std::string& folder) {
                        overwrite(folder + "/order-61-group-0.txt", readFile(folder + "/order-61-group-1.txt"));
                    },
                    "order-61-group-0.txt",
                    "does not belong here: its third line should be 'group 0 of 2'"},
        StateDamage{"OfOtherPrimes",
                    [](const std::string& folder) {
                        std::string text = readFile(folder + "/order-61-group-1.txt");
                        const std::size_t primes = text.find("primes ");
                        text[primes + 7] = '1';  // the first prime, less 10^9
                        overwrite(folder + "/order-61-group-1.txt", text);
                    },
                    "order-61-group-1.txt",
                    "belongs to other primes than this group's"},
        StateDamage{"NotAGroupFile",
                    [](const std::string& folder) { overwrite(folder + "/order-60-group-0.txt", "hello\n"); },
                    "order-60-group-0.txt",
                    "is not a group file of this program (its first line is not 'magic-series-exact group 1')"}),
    [](const testing::TestParamInfo<StateDamage>& info) { return std::string(info.param.name); });

// As root, write permissions do not hold: the program then runs as nobody.
TEST(StateFolder, AFolderThatCannotBeWrittenIsRefusedBeforeAnyWork)
{
    const TemporaryFolder scratch;
    const std::string state = scratch.path + "/state";
    ASSERT_EQ(runExact(withState(state, {"60"})).exitStatus, 0);
    chmod(state.c_str(), 0555);
    const FolderState before = folderState(state);

    std::vector<std::string> arguments = withState(state, {"60-61"});
    const char* program = MAGIC_SERIES_EXACT_PROGRAM;
    if (geteuid() == 0) {
        arguments.insert(arguments.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", program});
        program = "/usr/bin/setpriv";
    }
    const Outcome outcome = runProgram(program, arguments, Output::pipe);
    EXPECT_EQ(outcome.exitStatus, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "magic-series-exact: cannot write to state folder " + state + ": Permission denied\n");
    EXPECT_EQ(folderState(state), before);
}

#if defined(MPIEXEC) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Three ranks on this machine: the counts of one plain run, printed once; with a state folder, every group is kept
// there, so that the work of a rank that fails is not lost.
TEST(MpiLaunch, RanksShareTheGroupsAndPrintTheCountsOnce)
{
    setenv("OMPI_ALLOW_RUN_AS_ROOT", "1", 1);  // Open MPI refuses root otherwise; CI runs as root
    setenv("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1", 1);
    const TemporaryFolder scratch;
    const std::string state = scratch.path + "/state";
    const std::string expected = runExact(someOrders).out;
    const auto launch = [](const std::vector<std::string>& arguments) {
        std::vector<std::string> line = {"--oversubscribe", "-np", "3", MAGIC_SERIES_EXACT_PROGRAM};
        line.insert(line.end(), arguments.begin(), arguments.end());
        return runProgram(MPIEXEC, line, Output::pipe);
    };

    const Outcome plain = launch(someOrders);
    EXPECT_EQ(plain.exitStatus, 0) << plain.err;
    EXPECT_EQ(plain.out, expected);

    const Outcome kept = launch(withState(state, someOrders));
    EXPECT_EQ(kept.exitStatus, 0) << kept.err;
    EXPECT_EQ(kept.out, expected);
    EXPECT_EQ(groupFiles(folderState(state)), groupsOfSomeOrders);
}
#endif

}  // namespace
}  // namespace magic_series
