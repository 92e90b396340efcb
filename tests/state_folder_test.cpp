// magic-series-exact's state folder and shares, as users run them: a run killed part way and resumed, shares joined
// by a final run, files that are damaged, forged or do not belong, files of the first version, a
// folder it cannot write, and runs that meet in one folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "run_program.h"
#include "state_folder_files.h"

namespace magic_series {
namespace {

namespace fs = std::filesystem;

// Turns the folder's stream files into the group files of the second version that would hold the same groups, one
// an order and group, as runs before the stream files wrote them; the stream files are removed unless kept.
void toSecondVersion(const std::string& folder, bool keepStreamFiles = false)
{
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename();
        if (!isStreamFile(name)) {
            continue;
        }
        std::istringstream lines(readFile(entry.path()));
        std::string line;
        std::getline(lines, line);  // the version
        std::getline(lines, line);
        const std::string group = line.substr(6);
        std::string primes;
        std::getline(lines, primes);
        std::vector<std::string> orderLines;
        while (std::getline(lines, line) && line.rfind("order ", 0) == 0) {
            orderLines.push_back(line);
        }
        const std::string part = line;
        for (const std::string& orderLine : orderLines) {
            std::istringstream words(orderLine);
            std::string label, order, of, groups, residuesLabel;
            words >> label >> order >> of >> groups >> residuesLabel;
            std::string residues;
            std::getline(words, residues);
            const std::string body = "magic-series-exact group 2\norder " + order + "\ngroup " + group + " of " +
                                     groups + "\n" + primes + "\nresidues" + residues + "\n" + part + "\n";
            overwrite(folder + "/" + groupFile(std::stoi(order), std::stoi(group)), body + crc32Line(body));
        }
        if (!keepStreamFiles) {
            fs::remove(entry.path());
        }
    }
}

// Orders 60 to 62 have three groups of primes each, order 80 four: a stream for each group, kept in a file each.
const std::vector<std::string> someOrders = {"60-62", "80"};
constexpr std::size_t streamsOfSomeOrders = 4;

// Orders whose streams a run on one worker takes one after the other (by the stream, which the recurrence's
// transforms would otherwise undercut here): seven of some 60 ms each (five of some 0.2 s
// under the sanitizers, which slow the program some twentyfold). A run stopped as its first group file is made, which
// takes well under a millisecond, has the other streams still to go, however fast the machine. The last order's last
// group is worked out last of all.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const std::vector<std::string> slowerOrders = {"--method", "stream", "--threads", "1", "90", "100"};
constexpr int lastOfSlowerOrders = 100;
constexpr int itsLastGroup = 4;
#else
const std::vector<std::string> slowerOrders = {"--method", "stream", "--threads", "1", "150", "151"};
constexpr int lastOfSlowerOrders = 151;
constexpr int itsLastGroup = 6;
#endif

// A run with state folder `state`, killed as soon as it has written its first group file there.
Outcome killedAfterItsFirstGroupFile(const std::string& state, const std::vector<std::string>& arguments)
{
    return stoppedWhen(state, arguments, SIGKILL, afterStreamFiles(1));
}

TEST(StateFolder, AKilledRunResumesWithoutRewritingWhatItFinished)
{
    const TemporaryFolder scratch;
    const std::string state = scratch.path + "/state";
    const std::vector<std::string>& orders = slowerOrders;
    const std::string expected = runExact(orders).out;

    ASSERT_EQ(killedAfterItsFirstGroupFile(state, orders).signal, SIGKILL) << "the run ended before it could be killed";
    const FolderState finished = folderState(state);
    ASSERT_GT(groupFiles(finished), 0u);
    EXPECT_EQ(hiddenFiles(finished), 0u) << "the killed run left files behind";

    const Outcome resumed = runExact(withState(state, orders));
    EXPECT_EQ(resumed.exitStatus, 0) << resumed.err;
    EXPECT_EQ(resumed.out, expected);
    const FolderState after = folderState(state);
    for (const auto& [name, file] : finished) {
        if (name.rfind(".lock.", 0) == 0) {
            continue;  // the killed run's locks, which the run that goes on takes and removes
        }
        const auto found = after.find(name);
        EXPECT_TRUE(found != after.end() && found->second == file) << name << " was changed";
    }
    EXPECT_GT(groupFiles(after), groupFiles(finished));
}

// The table, counted whole, resumed after a kill and joined from shares, prints what its orders print one by one.
TEST(StateFolder, ATableInBatchesPrintsWhatItsOrdersPrintOneByOneAlsoResumedAndJoined)
{
    std::string oneByOne;
    for (int order = firstTableOrder; order <= lastTableOrder; ++order) {
        oneByOne += runExact({std::to_string(order)}).out;
    }
    const Outcome whole = runExact(tableArguments);
    EXPECT_EQ(whole.exitStatus, 0) << whole.err;
    EXPECT_EQ(whole.out, oneByOne);

    const TemporaryFolder scratch;
    const std::string resumedState = scratch.path + "/resumed";
    ASSERT_EQ(killedAfterItsFirstGroupFile(resumedState, tableArguments).signal, SIGKILL)
        << "the run ended before it could be killed";
    const Outcome resumed = runExact(withState(resumedState, tableArguments));
    EXPECT_EQ(resumed.exitStatus, 0) << resumed.err;
    EXPECT_EQ(resumed.out, oneByOne);

    const std::string sharedState = scratch.path + "/shared";
    for (const std::string part : {"1/3", "2/3", "3/3"}) {
        std::vector<std::string> arguments = withState(sharedState, tableArguments);
        arguments.insert(arguments.end(), {"--part", part});
        const Outcome share = runExact(arguments);
        EXPECT_EQ(share.exitStatus, 0) << part << ": " << share.err;
    }
    const Outcome joined = runExact({"--join", "--state", sharedState, tableArguments.back()});
    EXPECT_EQ(joined.exitStatus, 0) << joined.err;
    EXPECT_EQ(joined.out, oneByOne);
}

Outcome runShare(const std::string& state, const std::string& part)
{
    std::vector<std::string> arguments = withState(state, someOrders);
    arguments.insert(arguments.begin(), {"--part", part});
    return runExact(arguments);
}

// Files are made with the usual permissions, 0666 less the umask, so that other accounts may share the folder.
TEST(StateFolder, SharesThenAJoiningRunGiveTheCountsOfOnePlainRun)
{
    const TemporaryFolder scratch;
    const std::string state = scratch.path + "/state";
    const mode_t umaskBefore = umask(027);
    for (const std::string part : {"1/3", "2/3", "3/3"}) {
        const Outcome share = runShare(state, part);
        EXPECT_EQ(share.exitStatus, 0) << part << ": " << share.err;
        EXPECT_EQ(share.out, "") << part;
    }
    umask(umaskBefore);
    const FolderState shared = folderState(state);
    EXPECT_EQ(groupFiles(shared), streamsOfSomeOrders);
    for (const auto& [name, file] : shared) {
        struct stat status {};
        stat((state + "/" + name).c_str(), &status);
        EXPECT_EQ(status.st_mode & 0777, 0640u) << name;
    }

    const Outcome joined = runExact(withState(state, someOrders));
    EXPECT_EQ(joined.exitStatus, 0) << joined.err;
    EXPECT_EQ(joined.out, runExact(someOrders).out);
    EXPECT_EQ(folderState(state), shared) << "the joining run wrote to the folder";
}

// The text with its first `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    const std::size_t at = text.find(from);
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// The numbers on the line of a group file that starts with `label`.
std::vector<std::string> lineNumbers(const std::string& text, const std::string& label)
{
    const std::size_t start = text.find("\n" + label + " ") + label.size() + 2;
    std::istringstream line(text.substr(start, text.find('\n', start) - start));
    std::vector<std::string> numbers;
    for (std::string number; line >> number;) {
        numbers.push_back(number);
    }
    return numbers;
}

std::string joined(const std::vector<std::string>& numbers)
{
    std::string text;
    for (const std::string& number : numbers) {
        text += (text.empty() ? "" : " ") + number;
    }
    return text;
}

struct StateDamage {
    const char* name;
    std::function<void(const std::string& folder)> damage;
    std::string file;            // the file the error names, in the folder
    std::string reason;          // how the error line goes on after the file's name
    bool inStreamFiles = false;  // the damage is done to the stream files a run writes; else to the same groups'
                                 // files of the second version, one an order and group
};

void PrintTo(const StateDamage& damage, std::ostream* out)
{
    *out << damage.name;
}

class StateFolderRefuses : public testing::TestWithParam<StateDamage> {};

// One line naming the file, status 1, nothing printed (the files are read before any work), and nothing in the
// folder changed.
TEST_P(StateFolderRefuses, AFileThatIsDamagedOrDoesNotBelong)
{
    const TemporaryFolder scratch;
    const std::string state = scratch.path + "/state";
    ASSERT_EQ(runExact(withState(state, {"60-61"})).exitStatus, 0);
    if (!GetParam().inStreamFiles) {
        toSecondVersion(state);
    }
    GetParam().damage(state);
    const FolderState before = folderState(state);

    const Outcome outcome = runExact(withState(state, {"59-61"}));
    EXPECT_EQ(outcome.exitStatus, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err,
              "magic-series-exact: state file " + state + "/" + GetParam().file + " " + GetParam().reason + "\n");
    EXPECT_EQ(folderState(state), before);
}

// Changes the group file `order`, `group` in the folder by `change`.
std::function<void(const std::string&)>
changing(int order, int group, std::function<std::string(const std::string&)> change)
{
    return [=](const std::string& folder) {
        const std::string path = folder + "/" + groupFile(order, group);
        overwrite(path, change(readFile(path)));
    };
}

const std::string checksumMismatch = "is damaged: its checksum does not match its contents";

INSTANTIATE_TEST_SUITE_P(
    Files,
    StateFolderRefuses,
    testing::Values(
        StateDamage{"ADigitChanged",
                    changing(60,
                             0,
                             [](const std::string& text) {
                                 std::string changed = text;
                                 const std::size_t digit = text.find("\nresidues ") + 12;
                                 changed[digit] = changed[digit] == '1' ? '2' : '1';
                                 return changed;
                             }),
                    groupFile(60, 0),
                    checksumMismatch},
        StateDamage{"TwoResiduesSwapped",
                    changing(60,
                             1,
                             [](const std::string& text) {
                                 std::vector<std::string> residues = lineNumbers(text, "residues");
                                 std::swap(residues[2], residues[5]);
                                 return replaced(text, joined(lineNumbers(text, "residues")), joined(residues));
                             }),
                    groupFile(60, 1),
                    checksumMismatch},
        StateDamage{"AnotherOrdersFileRelabelled",
                    [](const std::string& folder) {
                        overwrite(folder + "/" + groupFile(60, 2),
                                  replaced(readFile(folder + "/" + groupFile(61, 2)), "\norder 61\n", "\norder 60\n"));
                    },
                    groupFile(60, 2),
                    checksumMismatch},
        StateDamage{"ItsChecksumChanged",
                    changing(61,
                             0,
                             [](const std::string& text) {
                                 std::string changed = text;
                                 changed[changed.size() - 2] = changed[changed.size() - 2] == '0' ? '1' : '0';
                                 return changed;
                             }),
                    groupFile(61, 0),
                    checksumMismatch},
        StateDamage{"CutShort",
                    changing(60, 1, [](const std::string& text) { return text.substr(0, text.size() / 2); }),
                    groupFile(60, 1),
                    "is cut short"},
        StateDamage{"CutAfterALine",
                    changing(60, 1, [](const std::string& text) { return text.substr(0, text.find("part ")); }),
                    groupFile(60, 1),
                    "is cut short: it does not end in its checksum line"},
        StateDamage{"AResidueAsMinusZeroUnderAChecksumThatFits",
                    changing(61,
                             1,
                             [](const std::string& text) {
                                 std::vector<std::string> residues = lineNumbers(text, "residues");
                                 const std::string before = joined(residues);
                                 residues[3] = "-0";
                                 return withChecksumRedone(replaced(text, before, joined(residues)));
                             }),
                    groupFile(61, 1),
                    "is damaged in its 'residues' line"},
        StateDamage{"APartNoRunCanHaveUnderAChecksumThatFits",
                    changing(61,
                             2,
                             [](const std::string& text) {
                                 return withChecksumRedone(replaced(text, "\npart 1/1\n", "\npart 1/2147483647\n"));
                             }),
                    groupFile(61, 2),
                    "is damaged in its 'part' line"},
        StateDamage{"OfAnotherGroupUnderAChecksumThatFits",
                    [](const std::string& folder) {
                        overwrite(folder + "/" + groupFile(61, 0), readFile(folder + "/" + groupFile(61, 1)));
                    },
                    groupFile(61, 0),
                    "does not belong here: its third line should be 'group 0 of 3'"},
        StateDamage{"OfOtherPrimesUnderAChecksumThatFits",
                    changing(61,
                             1,
                             [](const std::string& text) {
                                 std::string changed = text;
                                 changed[text.find("primes ") + 7] = '1';  // the first prime, less 10^9
                                 return withChecksumRedone(changed);
                             }),
                    groupFile(61, 1),
                    "belongs to other primes than this group's"},
        StateDamage{"NotAGroupFile",
                    [](const std::string& folder) { overwrite(folder + "/" + groupFile(60, 0), "hello\n"); },
                    groupFile(60, 0),
                    "is not a group file of this program (its first line is not 'magic-series-exact group 2')"},
        StateDamage{"AStreamFilesDigitChanged",
                    [](const std::string& folder) {
                        const std::string path = folder + "/" + streamFile(0, 61);
                        std::string text = readFile(path);
                        const std::size_t digit = text.find(" residues ") + 11;
                        text[digit] = text[digit] == '1' ? '2' : '1';
                        overwrite(path, text);
                    },
                    streamFile(0, 61),
                    checksumMismatch,
                    true},
        StateDamage{"AnOrderOfAStreamFileGivenOtherGroupsUnderAChecksumThatFits",
                    [](const std::string& folder) {
                        const std::string path = folder + "/" + streamFile(1, 61);
                        overwrite(path, withChecksumRedone(replaced(readFile(path), "order 60 of 3", "order 60 of 4")));
                    },
                    streamFile(1, 61),
                    "does not belong here: order 60 has 3 groups of primes, numbered from 0, not 4",
                    true},
        StateDamage{"AStreamFileOfAnotherGroup",
                    [](const std::string& folder) {
                        overwrite(folder + "/" + streamFile(0, 61), readFile(folder + "/" + streamFile(2, 61)));
                    },
                    streamFile(0, 61),
                    "does not belong here: its second line should be 'group 0'",
                    true},
        StateDamage{"AGroupItsOrderDoesNotHave",
                    [](const std::string& folder) {
                        overwrite(folder + "/order-40-group-99.v2.txt", readFile(folder + "/" + groupFile(60, 0)));
                    },
                    "order-40-group-99.v2.txt",
                    "does not belong here: order 40 has 3 groups of primes, numbered from 0"},
        StateDamage{"GarbageUnderTheNameOfAnOrderNotAskedFor",
                    [](const std::string& folder) { overwrite(folder + "/order-40-group-0.v2.txt", "garbage\n"); },
                    "order-40-group-0.v2.txt",
                    "is not a group file of this program (its first line is not 'magic-series-exact group 2')"},
        StateDamage{"AGroupBeyondItsOrdersGroupsUnderAChecksumThatFits",
                    [](const std::string& folder) {
                        const std::string text = readFile(folder + "/" + groupFile(61, 2));
                        overwrite(folder + "/" + groupFile(61, 3),
                                  withChecksumRedone(replaced(text, "\ngroup 2 of 3\n", "\ngroup 3 of 4\n")));
                    },
                    groupFile(61, 3),
                    "does not belong here: order 61 has 3 groups of primes, numbered from 0"},
        StateDamage{"AnOrderAboveTheLargest",
                    [](const std::string& folder) {
                        overwrite(folder + "/order-10001-group-0.v2.txt", readFile(folder + "/" + groupFile(60, 0)));
                    },
                    "order-10001-group-0.v2.txt",
                    "does not belong here: order 10001 is above 10000, the largest this program counts"},
        StateDamage{"AFifo",
                    [](const std::string& folder) {
                        const std::string path = folder + "/" + groupFile(60, 2);
                        std::filesystem::remove(path);
                        mkfifo(path.c_str(), 0644);
                    },
                    groupFile(60, 2),
                    "is not a regular file"},
        StateDamage{"ALinkThatLeadsNowhere",
                    [](const std::string& folder) {
                        std::filesystem::remove(folder + "/" + groupFile(60, 2));
                        std::filesystem::create_symlink(folder + "/nothing", folder + "/" + groupFile(60, 2));
                    },
                    groupFile(60, 2),
                    "is a symbolic link that leads nowhere"}),
    [](const testing::TestParamInfo<StateDamage>& info) { return std::string(info.param.name); });

// Where more orders lack groups than the message names one by one, it still ends with every share to run again,
// here one that only the last order lacks; where the folder holds no group of the orders at all, it says so.
TEST(StateFolder, AJoinNamesEveryShareToRunAgain)
{
    const TemporaryFolder scratch;
    const std::string state = scratch.path + "/state";
    for (const std::string part : {"1/2", "2/2"}) {
        ASSERT_EQ(runExact({"--state", state, "--part", part, "0-20"}).exitStatus, 0) << part;
    }
    toSecondVersion(state);
    for (int order = 11; order <= 20; ++order) {
        fs::remove(state + "/" + recurrenceFile(0, order));  // group 1: the recurrence's, the stream's witness
    }
    fs::remove(state + "/" + groupFile(20, 0));
    const Outcome partial = runExact({"--state", state, "--join", "0-20"});
    EXPECT_EQ(partial.exitStatus, 1);
    const std::string ending = "; and 2 more orders; run again --part 1/2, --part 2/2 (a job array: --array=1-2 "
                               "--export=ALL,SHARES=2); 0 shares at work, 2 stopped part way, 0 not "
                               "started (--status tells more)\n";
    EXPECT_EQ(partial.err.substr(partial.err.size() - std::min(partial.err.size(), ending.size())), ending)
        << partial.err;

    const std::string empty = scratch.path + "/empty";
    fs::create_directory(empty);
    const Outcome none = runExact({"--state", empty, "--join", "5", "6"});
    EXPECT_EQ(none.exitStatus, 1);
    EXPECT_EQ(
        none.err,
        "magic-series-exact: not every group is in state folder " + empty +
            ": order 5 lacks groups 0 and 1 of 2; order 6 lacks groups 0 and 1 of 2; it holds none of their "
            "groups: run every share first (--part K/N for K from 1 to N); 0 groups at work, 0 stopped part way, 2 "
            "not started (--status tells more)\n");
}

// --join works out and writes nothing: with a group missing, it prints the orders that are whole, names what is
// missing and the share that works it out, and leaves the folder as it was; once that share has run again (and
// worked out only the missing group), it prints every count. A folder that is not there is not made.
TEST(StateFolder, AJoinPrintsWhatTheFolderHoldsAndNamesWhatIsMissing)
{
    const TemporaryFolder scratch;
    const std::string state = scratch.path + "/state";
    const std::vector<std::string> joining = {"--state", state, "--join", "60-62", "80"};
    const Outcome none = runExact(joining);
    EXPECT_EQ(none.exitStatus, 1);
    EXPECT_EQ(none.err, "magic-series-exact: cannot read state folder " + state + ": No such file or directory\n");
    EXPECT_FALSE(fs::exists(state));

    for (const std::string part : {"1/3", "2/3", "3/3"}) {
        ASSERT_EQ(runShare(state, part).exitStatus, 0) << part;
    }
    toSecondVersion(state);
    fs::remove(state + "/" + groupFile(61, 1));
    fs::remove(state + "/" + groupFile(80, 3));
    const FolderState before = folderState(state);
    const std::string all = runExact(someOrders).out;
    const auto line = [&](int order) {
        const std::size_t start = all.find(std::to_string(order) + " ");
        return all.substr(start, all.find('\n', start) + 1 - start);
    };

    const Outcome partial = runExact(joining);
    EXPECT_EQ(partial.exitStatus, 1);
    EXPECT_EQ(partial.out, line(60) + line(62));
    EXPECT_EQ(
        partial.err,
        "magic-series-exact: note: the counts of orders 60, 62 are proven by the stream alone, for the recurrence "
        "would cost more than 15 % of their count there\n"
        "magic-series-exact: not every group is in state folder " +
            state +
            ": order 61 lacks group 1 of 3 (--part 2/3); order 80 lacks group 3 of 4 (--part 1/3); run again "
            "--part 1/3, --part 2/3 (a job array: --array=1-2 --export=ALL,SHARES=3); 0 shares at work, 2 stopped "
            "part way, 0 not started (--status tells more)\n");
    EXPECT_EQ(folderState(state), before);

    ASSERT_EQ(runShare(state, "2/3").exitStatus, 0);
    ASSERT_EQ(runShare(state, "1/3").exitStatus, 0);
    const FolderState after = folderState(state);
    for (const auto& [name, file] : before) {
        EXPECT_TRUE(after.count(name) == 1 && after.at(name) == file) << name << " was changed";
    }
    EXPECT_EQ(after.size(), before.size() + 2);
    const Outcome whole = runExact(joining);
    EXPECT_EQ(whole.exitStatus, 0) << whole.err;
    EXPECT_EQ(whole.out, all);
}

// The status of a campaign of three shares of which two have run: each share by what its files say, and the job array
// that submits the third; once it has run, every share is done and nothing is left to submit.
TEST(StateFolder, TheStatusNamesTheSharesDoneAndTheJobArrayForTheRest)
{
    const TemporaryFolder scratch;
    const std::string state = scratch.path + "/state";
    ASSERT_EQ(runShare(state, "1/3").exitStatus, 0);
    ASSERT_EQ(runShare(state, "2/3").exitStatus, 0);
    const std::vector<std::string> status = {"--state", state, "--status", "60-62", "80"};
    const Outcome partly = runExact(status);
    EXPECT_EQ(partly.exitStatus, 0) << partly.err;
    EXPECT_EQ(partly.out,
              "state folder " + state +
                  ": 4 groups of primes, in 3 shares (--part K/3)\n"
                  "done: 2 of 3 shares: 1-2\n"
                  "at work: 0 of 3 shares\n"
                  "stopped part way: 0 of 3 shares\n"
                  "not started: 1 of 3 shares: 3\n"
                  "to submit again: sbatch --array=3 --export=ALL,SHARES=3 shares.sh\n");
    const Outcome join = runExact({"--state", state, "--join", "60-62", "80"});
    EXPECT_EQ(join.exitStatus, 1);
    const std::string brief = "; 0 shares at work, 0 stopped part way, 1 not started (--status tells more)\n";
    EXPECT_EQ(join.err.substr(join.err.size() - std::min(join.err.size(), brief.size())), brief) << join.err;

    // Without orders, the status and the join take those the folder holds, not the report's 2 to 25.
    EXPECT_EQ(runExact({"--state", state, "--status"}).out, partly.out);
    // An order of which the folder holds nothing is named, though the shares hold other orders' work.
    const Outcome withOrder59 = runExact({"--state", state, "--status", "59-62", "80"});
    EXPECT_EQ(withOrder59.out,
              "state folder " + state +
                  ": 4 groups of primes, in 3 shares (--part K/3)\n"
                  "done: 0 of 3 shares\n"
                  "at work: 0 of 3 shares\n"
                  "stopped part way: 2 of 3 shares: 1-2\n"
                  "not started: 1 of 3 shares: 3\n"
                  "orders not started: 59\n"
                  "to submit again: sbatch --array=1-3 --export=ALL,SHARES=3 shares.sh\n");

    ASSERT_EQ(runShare(state, "3/3").exitStatus, 0);
    const Outcome done = runExact(status);
    EXPECT_EQ(done.out.substr(done.out.find('\n') + 1),
              "done: 3 of 3 shares: 1-3\n"
              "at work: 0 of 3 shares\n"
              "stopped part way: 0 of 3 shares\n"
              "not started: 0 of 3 shares\n");
    EXPECT_EQ(runExact({"--state", state, "--status"}).out, done.out);
    const Outcome joined = runExact({"--state", state, "--join", "60-62", "80"});
    EXPECT_EQ(joined.exitStatus, 0) << joined.err;
    const Outcome joinedWithoutOrders = runExact({"--state", state, "--join"});
    EXPECT_EQ(joinedWithoutOrders.exitStatus, 0) << joinedWithoutOrders.err;
    EXPECT_EQ(joinedWithoutOrders.out, joined.out);
}

// A campaign of one share is told in the singular.
TEST(StateFolder, TheStatusOfOneShareSaysShare)
{
    const TemporaryFolder scratch;
    const std::string state = scratch.path + "/state";
    ASSERT_EQ(runExact({"--state", state, "--part", "1/1", "5"}).exitStatus, 0);
    const Outcome status = runExact({"--state", state, "--status", "5"});
    EXPECT_EQ(status.exitStatus, 0) << status.err;
    EXPECT_EQ(status.out.substr(0, status.out.find('\n')),
              "state folder " + state + ": 2 groups of primes, in 1 share (--part K/1)");
}

// A group whose residues are all wrong, in a file that is well formed and checksummed, as a faulty machine would
// write it: its order is not printed, the group and its file are named, and the orders before it are printed.
TEST(StateFolder, AWrongGroupIsNamedAndItsOrderNotPrinted)
{
    const TemporaryFolder scratch;
    const std::string state = scratch.path + "/state";
    const Outcome plain = runExact(withState(state, {"59-61"}));
    ASSERT_EQ(plain.exitStatus, 0);
    toSecondVersion(state);
    const std::string path = state + "/" + groupFile(60, 1);
    const std::string text = readFile(path);
    std::mt19937 random(60);
    std::vector<std::string> residues;
    for (const std::string& prime : lineNumbers(text, "primes")) {
        residues.push_back(std::to_string(random() % std::stoul(prime)));
    }
    overwrite(path, withChecksumRedone(replaced(text, joined(lineNumbers(text, "residues")), joined(residues))));

    const Outcome outcome = runExact(withState(state, {"59-61"}));
    EXPECT_EQ(outcome.exitStatus, 1);
    EXPECT_EQ(outcome.out, plain.out.substr(0, plain.out.find("\n60 ") + 1));
    EXPECT_EQ(outcome.err,
              "magic-series-exact: order 60: its group 1 (from state file " + path +
                  ") is wrong: the other groups agree without it; its count is not printed\n");
}

// Every group of the stream off alike, as a fault of the stream common to its primes would leave them: they agree on
// a count among themselves, which the recurrence's group, the order's witness, does not share, and the count is not
// printed. (Order 40's plan: the stream's groups 0 and 1, and the recurrence's group 0.)
TEST(StateFolder, GroupsOfOneMethodOffAlikeAreHeldAgainstTheOtherMethodsGroup)
{
    const TemporaryFolder scratch;
    const std::string state = scratch.path + "/state";
    const Outcome plain = runExact(withState(state, {"40"}));
    ASSERT_EQ(plain.exitStatus, 0) << plain.err;
    toSecondVersion(state);
    for (int group = 0; std::filesystem::exists(state + "/" + groupFile(40, group)); ++group) {
        const std::string path = state + "/" + groupFile(40, group);
        const std::string text = readFile(path);
        const std::vector<std::string> primes = lineNumbers(text, "primes");
        const std::vector<std::string> right = lineNumbers(text, "residues");
        ASSERT_EQ(primes.size(), right.size()) << path;
        std::vector<std::string> off;
        for (std::size_t j = 0; j < primes.size(); ++j) {
            off.push_back(std::to_string((std::stoul(right[j]) + 1000003) % std::stoul(primes[j])));
        }
        overwrite(path, withChecksumRedone(replaced(text, joined(right), joined(off))));
    }
    const Outcome outcome = runExact(withState(state, {"40"}));
    EXPECT_EQ(outcome.exitStatus, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err,
              "magic-series-exact: order 40: the stream's groups agree on a count that its recurrence's group 2 (from "
              "state file " +
                  state + "/" + recurrenceFile(0, 40) +
                  ") does not: one of the two methods is wrong; its count is not printed\n");
}

// The first version's text of a group file, from today's: its first line, and no part or checksum line.
std::string firstVersionText(int order, int group, int groups, const std::string& primes, const std::string& residues)
{
    return "magic-series-exact group 1\norder " + std::to_string(order) + "\ngroup " + std::to_string(group) + " of " +
           std::to_string(groups) + "\nprimes " + primes + "\nresidues " + residues + "\n";
}

// A folder written by the first version: order 30's primes were two halves of four, order 70's two groups of eight
// and two halves. Its files are read as they stand; only the groups they lack are worked out.
TEST(StateFolder, FilesOfTheFirstVersionAreReadAndOnlyTheMissingGroupsWorkedOut)
{
    const TemporaryFolder scratch;
    const std::string state = scratch.path + "/state";
    const Outcome today = runExact(withState(state, {"30", "70"}));
    ASSERT_EQ(today.exitStatus, 0);
    toSecondVersion(state);
    const auto numbers = [&](int order, int group, const std::string& label) {
        return lineNumbers(readFile(state + "/" + groupFile(order, group)), label);
    };
    const auto half = [](const std::vector<std::string>& all, int which) {
        return joined(std::vector<std::string>(all.begin() + 4 * which, all.begin() + 4 * which + 4));
    };
    const std::map<std::string, std::string> firstVersion = {
        {"order-30-group-0.txt",
         firstVersionText(30, 0, 2, half(numbers(30, 0, "primes"), 0), half(numbers(30, 0, "residues"), 0))},
        {"order-30-group-1.txt",
         firstVersionText(30, 1, 2, half(numbers(30, 0, "primes"), 1), half(numbers(30, 0, "residues"), 1))},
        {"order-70-group-0.txt",
         firstVersionText(70, 0, 4, joined(numbers(70, 0, "primes")), joined(numbers(70, 0, "residues")))},
        {"order-70-group-1.txt",
         firstVersionText(70, 1, 4, joined(numbers(70, 1, "primes")), joined(numbers(70, 1, "residues")))},
        {"order-70-group-2.txt",
         firstVersionText(70, 2, 4, half(numbers(70, 2, "primes"), 0), half(numbers(70, 2, "residues"), 0))},
        {"order-70-group-3.txt",
         firstVersionText(70, 3, 4, half(numbers(70, 2, "primes"), 1), half(numbers(70, 2, "residues"), 1))},
    };
    std::filesystem::remove_all(state);
    std::filesystem::create_directory(state);
    for (const auto& [name, text] : firstVersion) {
        overwrite(state + "/" + name, text);
    }

    const Outcome resumed = runExact(withState(state, {"30", "70"}));
    EXPECT_EQ(resumed.exitStatus, 0) << resumed.err;
    EXPECT_EQ(resumed.out, today.out);
    const FolderState after = folderState(state);
    for (const auto& [name, text] : firstVersion) {
        EXPECT_EQ(readFile(state + "/" + name), text) << name;
    }
    // Order 30's group 1 is now the recurrence's group 0, its witness.
    EXPECT_EQ(after.size(), firstVersion.size() + 3)
        << "more than order 30's group 1, order 70's group 3 and the folder's dimension";
    EXPECT_EQ(after.count(recurrenceFile(0, 30)), 1u);
    EXPECT_EQ(after.count(streamFile(3, 70)), 1u);
}

// The program run as an account that is not root, where write permissions do not hold for root.
Outcome runExactAsSomeoneElse(std::vector<std::string> arguments)
{
    const char* program = MAGIC_SERIES_EXACT_PROGRAM;
    if (geteuid() == 0) {
        arguments.insert(arguments.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", program});
        program = "/usr/bin/setpriv";
    }
    return runProgram(program, arguments, Output::pipe);
}

// A folder that can be read but not written: refused before any work when there is something to write, and enough
// when every group is there.
TEST(StateFolder, AFolderThatCannotBeWrittenServesOnlyWhenNothingIsLeftToWrite)
{
    const TemporaryFolder scratch;
    const std::string state = scratch.path + "/state";
    const Outcome written = runExact(withState(state, {"60"}));
    ASSERT_EQ(written.exitStatus, 0);
    chmod(state.c_str(), 0555);
    const FolderState before = folderState(state);

    const Outcome refused = runExactAsSomeoneElse(withState(state, {"60-61"}));
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_EQ(refused.err, "magic-series-exact: cannot write to state folder " + state + ": Permission denied\n");

    const Outcome read = runExactAsSomeoneElse(withState(state, {"60"}));
    EXPECT_EQ(read.exitStatus, 0) << read.err;
    EXPECT_EQ(read.out, written.out);
    EXPECT_EQ(folderState(state), before);
}

// Two runs that work out the same groups into one folder at the same time: whichever names a file second finds the
// same residues there, and both succeed. Each group is written once.
TEST(StateFolder, TwoRunsAtOnceInOneFolderBothSucceed)
{
    const TemporaryFolder scratch;
    const std::string state = scratch.path + "/state";
    const std::string expected = runExact(someOrders).out;
    Outcome outcomes[2];
    std::thread other([&] { outcomes[1] = runExact(withState(state, someOrders)); });
    outcomes[0] = runExact(withState(state, someOrders));
    other.join();
    for (const Outcome& outcome : outcomes) {
        EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
        EXPECT_EQ(outcome.out, expected);
    }
    EXPECT_EQ(groupFiles(folderState(state)), streamsOfSomeOrders);
    EXPECT_EQ(hiddenFiles(folderState(state)), 0u);
}

// A file that appears under a stream's name while the run works that stream out, or before it starts it (another
// run's, or anything else that takes the name), is read: the run goes on only if it holds the same residues for the
// orders both have, and never replaces one that does not; one taken in whole is proven with the rest, and named when
// it is wrong.
TEST(StateFolder, AFileThatTakesAGroupsNameMeanwhileMustHoldItsResidues)
{
    const TemporaryFolder scratch;
    const std::string state = scratch.path + "/state";
    const std::string other = scratch.path + "/other";
    ASSERT_EQ(runExact(withState(other, {"--method", "stream", std::to_string(lastOfSlowerOrders)})).exitStatus, 0);
    const std::string name = streamFile(itsLastGroup, lastOfSlowerOrders);
    const std::string text = readFile(other + "/" + name);
    const std::size_t firstResidue = text.find(" residues ") + 10;
    const std::size_t length = text.find(' ', firstResidue) - firstResidue;
    const std::string residue = text.substr(firstResidue, length);
    const std::string wrong =
        withChecksumRedone(std::string(text).replace(firstResidue, length, residue == "1" ? "2" : "1"));

    // Held at its first group file, the run is some streams away from the last group's.
    const Outcome outcome =
        heldWhen(state, slowerOrders, afterStreamFiles(1), [&] { overwrite(state + "/" + name, wrong); });
    EXPECT_EQ(outcome.exitStatus, 1);
    const std::string inTheWay = "magic-series-exact: state file " + state + "/" + name +
                                 " is in the way: it holds other residues than this run worked out for its group\n";
    const std::string wrongGroup = "magic-series-exact: order " + std::to_string(lastOfSlowerOrders) + ": its group " +
                                   std::to_string(itsLastGroup) + " (from " + state + "/" + name +
                                   ") is wrong: the other groups agree without it; its count is not printed\n";
    EXPECT_TRUE(outcome.err == inTheWay || outcome.err == wrongGroup) << outcome.err;
    EXPECT_EQ(readFile(state + "/" + name), wrong);
}

// Where files cannot be made without a name, they are written under temporary names that carry the writer's
// process and machine. Those of a process that has ended are removed by the next run; those of a live one stay.
TEST(StateFolder, TemporaryFilesOfRunsThatEndedAreRemoved)
{
    const TemporaryFolder scratch;
    const std::string state = scratch.path + "/state";
    std::filesystem::create_directory(state);
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    struct stat space {};
    stat("/proc/self/ns/pid", &space);
    const std::string machine = std::string(host) + "." + std::to_string(space.st_ino);
    const pid_t ended = fork();
    if (ended == 0) {
        _exit(0);
    }
    waitpid(ended, nullptr, 0);
    const std::string abandoned = "." + groupFile(60, 0) + "." + std::to_string(ended) + "@" + machine;
    const std::string live = "." + groupFile(60, 1) + "." + std::to_string(getpid()) + "@" + machine;
    const std::string elsewhere = "." + groupFile(60, 2) + "." + std::to_string(ended) + "@another-machine.1";
    for (const std::string& name : {abandoned, live, elsewhere}) {
        overwrite(state + "/" + name, "order 60\n");
    }

    ASSERT_EQ(runExact(withState(state, {"60"})).exitStatus, 0);
    const FolderState after = folderState(state);
    EXPECT_EQ(after.count(abandoned), 0u);
    EXPECT_EQ(after.count(live), 1u);
    EXPECT_EQ(after.count(elsewhere), 1u);
}

// Control characters in the folder's name, as in any argument, are shown escaped: the message stays one line.
TEST(StateFolder, MessagesShowControlCharactersInItsNameEscaped)
{
    const Outcome outcome = runExact({"--state", "/nonexistent/a\nb\x1b", "5"});
    EXPECT_EQ(outcome.exitStatus, 1);
    EXPECT_EQ(outcome.err,
              "magic-series-exact: cannot make state folder /nonexistent/a\\nb\\x1b: No such file or "
              "directory\n");
}

// --output naming a file that the state folder keeps, under any spelling of its path or through a link (symbolic or
// hard), is refused
// before anything is opened: the file stays as it was. A file of the user's own in the folder will do.
TEST(StateFolder, AnOutputThatIsOneOfItsFilesIsRefused)
{
    const TemporaryFolder scratch;
    const std::string state = scratch.path + "/state";
    ASSERT_EQ(runExact(withState(state, {"--method", "stream", "60"})).exitStatus, 0);
    const std::string link = scratch.path + "/counts.txt";
    fs::create_symlink(state + "/" + streamFile(0, 60), link);
    const std::string hardLink = scratch.path + "/hard.txt";
    fs::create_hard_link(state + "/" + streamFile(1, 60), hardLink);
    const FolderState before = folderState(state);
    for (const std::string& output : {state + "/" + streamFile(0, 60),
                                      scratch.path + "/state/../state/" + streamFile(1, 60),
                                      link,
                                      hardLink,
                                      state + "/stream-group-0-to-60.save",
                                      state + "/" + groupFile(60, 2)}) {
        for (const std::string mode : {"60", "--join"}) {
            std::vector<std::string> arguments = withState(state, {"--output", output, mode});
            if (mode == "--join") {
                arguments.push_back("60");
            }
            const Outcome refused = runExact(arguments);
            EXPECT_EQ(refused.exitStatus, 2) << output;
            EXPECT_EQ(refused.err,
                      "magic-series-exact: --output '" + output + "' is a file of state folder " + state +
                          "\nTry 'magic-series-exact --help' for more information.\n")
                << output;
        }
    }
    EXPECT_EQ(folderState(state), before);

    const Outcome own = runExact(withState(state, {"--output", state + "/counts.txt", "60"}));
    EXPECT_EQ(own.exitStatus, 0) << own.err;
    EXPECT_EQ(readFile(state + "/counts.txt"), runExact({"60"}).out);
}

// The files of a dimension say it, in their names and lines, and the folder's first run writes it down: a folder keeps
// one dimension, and a run of another one refuses it, naming the file, before any work; the run of its own dimension
// goes on from them. A folder from before the dimension was written down is refused by its files' names.
TEST(StateFolder, AFolderOfOneDimensionIsRefusedByARunOfAnother)
{
    const TemporaryFolder scratch;
    const std::string cubes = scratch.path + "/cubes";
    ASSERT_EQ(runExact(withState(cubes, {"--dimension", "3", "--part", "1/2", "10-12"})).exitStatus, 0);
    const std::string cubeFile = "dimension-3-stream-group-0-to-12.v3.txt";
    ASSERT_EQ(readFile(cubes + "/" + cubeFile).rfind("magic-series-exact stream 3\ndimension 3\ngroup 0\n", 0), 0u);
    const FolderState before = folderState(cubes);
    for (const auto& [arguments, dimension] : {std::pair{std::vector<std::string>{"10"}, 2},
                                               std::pair{std::vector<std::string>{"--dimension", "4", "3"}, 4},
                                               std::pair{std::vector<std::string>{"--join", "10"}, 2}}) {
        const Outcome refused = runExact(withState(cubes, arguments));
        EXPECT_EQ(refused.exitStatus, 1) << arguments[0];
        EXPECT_EQ(refused.err,
                  "magic-series-exact: state file " + cubes + "/dimension.v1.txt" +
                      " holds counts of dimension 3, and this run counts dimension " + std::to_string(dimension) +
                      ": a state folder keeps the files of one dimension\n");
    }
    EXPECT_EQ(folderState(cubes), before);
    const Outcome cubed = runExact(withState(cubes, {"--dimension", "3", "10-12"}));
    EXPECT_EQ(cubed.exitStatus, 0) << cubed.err;
    EXPECT_EQ(cubed.out, runExact({"--dimension", "3", "10-12"}).out);

    const std::string squares = scratch.path + "/squares";
    ASSERT_EQ(runExact(withState(squares, {"10"})).exitStatus, 0);
    ASSERT_TRUE(fs::remove(squares + "/dimension.v1.txt"));
    const Outcome refused = runExact(withState(squares, {"--dimension", "3", "10"}));
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_EQ(refused.err,
              "magic-series-exact: state file " + squares + "/" + recurrenceFile(0, 10) +
                  " holds counts of dimension 2, and this run counts dimension 3: a state folder keeps the files of "
                  "one dimension\n");
}

// Started without standard output, a run with a state folder must not have its counts written into a state file
// that took descriptor 1; the files stay sound, and the next run prints every count from them.
TEST(StateFolder, ARunWithoutStandardOutputLeavesItsFilesSound)
{
    const TemporaryFolder scratch;
    const std::string state = scratch.path + "/state";
    for (int run = 0; run < 5; ++run) {
        const Outcome closed = runProgram(MAGIC_SERIES_EXACT_PROGRAM, withState(state, {"0-40"}), Output::closed);
        EXPECT_EQ(closed.exitStatus, 1);
        EXPECT_EQ(closed.err, "magic-series-exact: cannot write the counts: Bad file descriptor\n");
    }
    const Outcome outcome = runExact(withState(state, {"0-40"}));
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
    EXPECT_EQ(outcome.out, runExact({"0-40"}).out);
}

}  // namespace
}  // namespace magic_series
