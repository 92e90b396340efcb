// magic-series-exact's second method, the recurrence, as users meet it: the same counts as the stream and the plain
// product, a table one method made checked by the other, shares joined, and a run stopped and taken up again.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "exact/residue/plain_product.h"
#include "run_program.h"
#include "state_folder_files.h"

namespace magic_series {
namespace {

namespace fs = std::filesystem;

std::string plainTable(int dimension, int first, int last)
{
    std::string lines;
    for (int n = first; n <= last; ++n) {
        lines += std::to_string(n) + " " + plainProductCount(n, dimension).get_str() + "\n";
    }
    return lines;
}

// Every method, asked for or chosen, prints the plain product's counts: squares, cubes and other dimensions.
TEST(RecurrenceProgram, EveryMethodPrintsThePlainProductsCounts)
{
    for (const auto& [dimension, last] :
         {std::tuple{1, 30}, std::tuple{2, 40}, std::tuple{3, 12}, std::tuple{5, 7}, std::tuple{9, 3}}) {
        const std::string expected = plainTable(dimension, 0, last);
        for (const char* method : {"stream", "recurrence", "auto"}) {
            const Outcome outcome =
                runExact({"--dimension", std::to_string(dimension), "--method", method, "0-" + std::to_string(last)});
            EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
            EXPECT_EQ(outcome.out, expected) << "dimension " << dimension << ", --method " << method;
        }
    }
    // Order 2 of the largest dimension, beyond any stream: the 2^(D-1) pairs a, 2^D + 1 - a.
    const Outcome pairs = runExact({"--dimension", "59", "2"});
    EXPECT_EQ(pairs.exitStatus, 0) << pairs.err;
    EXPECT_EQ(pairs.out, "2 288230376151711744\n");
}

TEST(RecurrenceProgram, ChecksATableTheStreamMadeAndNamesAWrongLine)
{
    const TemporaryFolder scratch;
    const Outcome made = runExact({"--dimension", "3", "--method", "stream", "0-20"});
    ASSERT_EQ(made.exitStatus, 0) << made.err;
    overwrite(scratch.path + "/right", made.out);
    const Outcome right = runExact({"--dimension", "3", "--method", "recurrence", "--check", scratch.path + "/right"});
    EXPECT_EQ(right.exitStatus, 0) << right.err;
    EXPECT_EQ(right.out,
              "checked 21 orders against 13 primes, each by both methods, and the leading digits of 1 against "
              "the expansion: all agree\n");

    // Order 15's count, one more.
    std::string table = made.out;
    const std::size_t line = table.find("\n15 ") + 4;
    const std::size_t end = table.find('\n', line);
    table.replace(line, end - line, mpz_class(mpz_class(table.substr(line, end - line)) + 1).get_str());
    overwrite(scratch.path + "/wrong", table);
    const Outcome wrong = runExact({"--dimension", "3", "--method", "recurrence", "--check", scratch.path + "/wrong"});
    EXPECT_EQ(wrong.exitStatus, 1);
    EXPECT_EQ(wrong.out,
              "line 16: the count of order 15 is wrong; the right one: magic-series-exact --dimension 3 15, in under a "
              "second here\n"
              "checked 21 orders against 13 primes, each by both methods, and the leading digits of 1 against "
              "the expansion: 1 is wrong\n");
}

// Shares of the recurrence, then a join that is not told the method: it takes what the folder holds.
TEST(RecurrenceProgram, SharesJoinedGiveThePlainProductsCounts)
{
    const TemporaryFolder scratch;
    const std::string state = scratch.path + "/state";
    for (const char* part : {"1/3", "2/3", "3/3"}) {
        const Outcome share = runExact(withState(state, {"--method", "recurrence", "--part", part, "40-42"}));
        EXPECT_EQ(share.exitStatus, 0) << share.err;
        EXPECT_EQ(share.out, "");
    }
    // The recurrence's groups, and the stream's group 0 that witnesses them, from the share that has it.
    bool recurrenceFiles = false;
    for (const auto& [name, file] : folderState(state)) {
        recurrenceFiles = recurrenceFiles || name.rfind("recurrence-group-", 0) == 0;
        EXPECT_TRUE(name.rfind("stream-group-", 0) == std::string::npos || name == "stream-group-0-to-42.v3.txt")
            << name;
    }
    EXPECT_TRUE(recurrenceFiles);
    const Outcome joined = runExact(withState(state, {"--join", "40-42"}));
    EXPECT_EQ(joined.exitStatus, 0) << joined.err;
    EXPECT_EQ(joined.out, plainTable(2, 40, 42));
}

// Seven groups of order 450 by the recurrence, some 6.5 s of work each (nine of order 400 under the sanitizers, some
// 7 s each), saved every second: a run on two threads, some half a minute of work, is stopped by a signal once a save
// is there, a second in; it goes on from its saves to the files a run through writes, and leaves no save behind; a
// save damaged is named and refused, and nothing is written. The runs that work the groups out to their end have
// every CPU, a group on each.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr const char* recurrenceOrder = "400";
constexpr const char* recurrencePart = "1/2";
#else
constexpr const char* recurrenceOrder = "450";
constexpr const char* recurrencePart = "1/3";
#endif

bool isRecurrenceSave(const std::string& name)
{
    return name.rfind("recurrence-group-", 0) == 0 && name.size() > 5 && name.substr(name.size() - 5) == ".save";
}

// The names and contents of the folder's files but the hidden ones.
std::map<std::string, std::string> filesSeen(const std::string& folder)
{
    std::map<std::string, std::string> files;
    for (const auto& [name, file] : folderState(folder)) {
        if (name[0] != '.') {
            files[name] = file.contents;
        }
    }
    return files;
}

// A folder that holds a count's groups by the recurrence, and the stream's first group beside them from a share run
// by the stream: the join and a plain run go by the method whose groups complete the count, and count nothing again.
TEST(RecurrenceProgram, AFolderOfBothMethodsGroupsJoinsByTheMethodThatCompletesTheCount)
{
    const TemporaryFolder scratch;
    const std::string state = scratch.path + "/state";
    ASSERT_EQ(runExact(withState(state, {"--method", "recurrence", "100"})).exitStatus, 0);
    ASSERT_EQ(runExact(withState(state, {"--method", "stream", "--part", "1/5", "100"})).exitStatus, 0);
    const FolderState before = folderState(state);
    const Outcome joined = runExact(withState(state, {"--join", "100"}));
    EXPECT_EQ(joined.exitStatus, 0) << joined.err;
    EXPECT_EQ(joined.out, plainTable(2, 100, 100));
    const Outcome counted = runExact(withState(state, {"100"}));
    EXPECT_EQ(counted.exitStatus, 0) << counted.err;
    EXPECT_EQ(counted.out, joined.out);
    EXPECT_EQ(folderState(state), before) << "a group was counted again";
}

// The recurrence's groups take their working space within the run's memory, however many workers there are: under
// --memory that one group fills, eight workers hold no more than one does (each group some megabytes at order 150;
// all seven at once held twice as much).
TEST(RecurrenceProgram, GroupsAtWorkTogetherFitTheRunsMemory)
{
    const Outcome one = runExact({"--method", "recurrence", "--threads", "1", "150"});
    const Outcome eight = runExact({"--method", "recurrence", "--threads", "8", "--memory", "12M", "150"});
    ASSERT_EQ(one.exitStatus, 0) << one.err;
    ASSERT_EQ(eight.exitStatus, 0) << eight.err;
    EXPECT_EQ(eight.out, one.out);
    EXPECT_LE(eight.peakResidentKiB, one.peakResidentKiB * 5 / 4);
}

// Stopped while groups wait for room beside the one at work: they are not begun, so only that one is saved (each
// waiting worker began its group at the stop, and saved it, before). A group of order 1500 takes some 410 MB and a
// minute and more of work (a save a second needs a group of more than a second, on the fastest machine); 450M holds
// one at a time, and the run is stopped at its first save.
TEST(RecurrenceProgram, GroupsWaitingForRoomAreNotBegunByAStop)
{
    const TemporaryFolder scratch;
    const std::string state = scratch.path + "/state";
    const Outcome stopped =
        stoppedWhen(state,
                    {"--method", "recurrence", "--memory", "450M", "--threads", "8", "--save-every", "1s", "1500"},
                    SIGTERM,
                    isRecurrenceSave);
    EXPECT_EQ(stopped.exitStatus, 75) << stopped.err;
    long saves = 0;
    for (const auto& [name, file] : folderState(state)) {
        saves += isRecurrenceSave(name) ? 1 : 0;
    }
    EXPECT_EQ(saves, 1);
}

TEST(RecurrenceProgram, AStoppedRunGoesOnFromItsSavesAndADamagedSaveIsRefused)
{
    const TemporaryFolder scratch;
    const std::string state = scratch.path + "/state";
    const std::vector<std::string> arguments = {
        "--method", "recurrence", "--save-every", "1s", "--part", recurrencePart, recurrenceOrder};
    const std::string throughState = scratch.path + "/through";
    const Outcome through = runExact(withState(throughState, arguments));
    ASSERT_EQ(through.exitStatus, 0) << through.err;

    std::vector<std::string> onTwoThreads = arguments;
    onTwoThreads.insert(onTwoThreads.begin(), {"--threads", "2"});
    const Outcome stopped = stoppedWhen(state, onTwoThreads, SIGTERM, isRecurrenceSave);
    ASSERT_EQ(stopped.exitStatus, 75) << stopped.err;
    // Standard error is no terminal: each save on schedule says how far the run has got, for a batch job's log.
    const std::string progress = std::string("magic-series-exact: saved; order ") + recurrenceOrder + ": ";
    EXPECT_EQ(stopped.err.substr(0, progress.size()), progress) << stopped.err;
    EXPECT_EQ(withoutSaveLines(stopped.err),
              "magic-series-exact: stopped by SIGTERM: the streams at work are saved in " + state +
                  "; run the same command again to go on\n");
    std::string save;
    for (const auto& [name, file] : folderState(state)) {
        save = isRecurrenceSave(name) ? name : save;
    }
    ASSERT_NE(save, "");

    const std::string damaged = scratch.path + "/damaged";
    fs::copy(state, damaged);
    std::string text = readFile(damaged + "/" + save);
    text[text.size() / 2] = static_cast<char>(text[text.size() / 2] ^ 1);
    overwrite(damaged + "/" + save, text);
    const std::map<std::string, std::string> before = filesSeen(damaged);
    const Outcome refused = runExact(withState(damaged, arguments));
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_EQ(refused.err,
              "magic-series-exact: stream save " + damaged + "/" + save +
                  " is damaged: its checksum does not match its contents\n");
    EXPECT_EQ(filesSeen(damaged), before);

    // The save under the name of the stream's group: read strictly, though the run works out no such stream.
    const std::string renamed = scratch.path + "/renamed";
    fs::copy(state, renamed);
    const std::string streamName = "stream" + save.substr(std::string("recurrence").size());
    fs::rename(renamed + "/" + save, renamed + "/" + streamName);
    const Outcome refusedByName = runExact(withState(renamed, arguments));
    EXPECT_EQ(refusedByName.exitStatus, 1);
    EXPECT_NE(refusedByName.err.find(renamed + "/" + streamName), std::string::npos) << refusedByName.err;

    // A save of an earlier version held no primes, only the primes done, the step and the sum, of groups of four
    // primes below 2^60: made so from this one, it is refused by name, and nothing is written.
    const std::string earlier = scratch.path + "/earlier";
    fs::copy(state, earlier);
    text = readFile(earlier + "/" + save);
    const std::size_t stateStart = text.find('\n', text.find('\n') + 1) + 1;
    std::string saved = text.substr(stateStart, text.rfind("crc32 ") - stateStart);
    std::uint64_t primes = 0;
    std::memcpy(&primes, saved.data(), sizeof primes);
    ASSERT_EQ(primes, 5u);
    saved.erase(4 * sizeof primes, primes * sizeof primes);
    saved.erase(0, sizeof primes);
    overwrite(earlier + "/" + save, withChecksumRedone(text.substr(0, stateStart) + saved + "crc32 \n"));
    const std::map<std::string, std::string> beforeEarlier = filesSeen(earlier);
    const Outcome earlierRefused = runExact(withState(earlier, arguments));
    EXPECT_EQ(earlierRefused.exitStatus, 1);
    EXPECT_EQ(earlierRefused.err,
              "magic-series-exact: stream save " + earlier + "/" + save +
                  " holds the state of other primes than its group's (an earlier version's, below 2^60): remove it "
                  "to work out its group from the start\n");
    EXPECT_EQ(filesSeen(earlier), beforeEarlier);

    const Outcome last = runExact(withState(state, arguments));
    EXPECT_EQ(last.exitStatus, 0) << last.err;
    EXPECT_EQ(streamSaves(folderState(state)), 0u) << "saves left behind";
    EXPECT_EQ(filesSeen(state), filesSeen(throughState));
}

// A group file of the recurrence made by an earlier version, of four primes c * 2^25 + 1 below 2^60, is refused by
// name with what to do about it, whatever else its lines say: its residues are of other primes than the group's now.
TEST(RecurrenceProgram, AGroupFileOfTheEarlierPrimesIsRefusedByName)
{
    const TemporaryFolder scratch;
    const std::string state = scratch.path + "/state";
    const std::vector<std::string> arguments = {"--method", "recurrence", "30"};
    ASSERT_EQ(runExact(withState(state, arguments)).exitStatus, 0);
    const std::string file = state + "/recurrence-group-0-to-30.v3.txt";
    std::string text = readFile(file);
    const std::size_t primes = text.find("primes ");
    ASSERT_NE(primes, std::string::npos) << text;
    text.replace(primes,
                 text.find('\n', primes) - primes,
                 "primes 1152921504204193793 1152921503432441857 1152921501620502529 1152921500680978433");
    overwrite(file, withChecksumRedone(text));
    const Outcome refused = runExact(withState(state, arguments));
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_EQ(refused.err,
              "magic-series-exact: state file " + file +
                  " was made with the recurrence's primes below 2^60 of an earlier version, which this one does not "
                  "take: join or finish its campaign with that version, or remove it to count its group again\n");
    EXPECT_EQ(refused.out, "");
}

// The rates the methods are chosen by, for runs of more than a minute: the first run times this machine and records
// them in its state folder; every later run, share and join chooses by what the folder records. Order 1100
// has 53 groups by the stream and 52 by the recurrence, so a join that finds none names the method it planned by.
// Share 1000 of 1000 has no group of it: its run only chooses.
TEST(RecurrenceProgram, EveryRunChoosesTheMethodsByTheRatesItsStateFolderRecords)
{
    const TemporaryFolder scratch;
    const std::string state = scratch.path + "/state";
    const std::string rates = state + "/method-rates.v1.txt";
    const Outcome first = runExact(withState(state, {"--part", "1000/1000", "1100"}));
    ASSERT_EQ(first.exitStatus, 0) << first.err;
    EXPECT_EQ(first.out, "");
    // "magic-series-exact method rates 1", "stream N", "recurrence N", "crc32 XXXXXXXX".
    std::istringstream lines(readFile(rates));
    std::vector<std::string> line(5);
    for (std::string& each : line) {
        std::getline(lines, each);
    }
    const auto numberAfter = [](const std::string& text, const std::string& label) {
        return text.rfind(label, 0) == 0 && text.size() > label.size() && text[label.size()] != '0' &&
               text.find_first_not_of("0123456789", label.size()) == std::string::npos;
    };
    EXPECT_EQ(line[0], "magic-series-exact method rates 1");
    EXPECT_TRUE(numberAfter(line[1], "stream ")) << line[1];
    EXPECT_TRUE(numberAfter(line[2], "recurrence ")) << line[2];
    EXPECT_TRUE(line[3].size() == 14 && line[3].rfind("crc32 ", 0) == 0 &&
                line[3].find_first_not_of("0123456789abcdef", 6) == std::string::npos)
        << line[3];
    EXPECT_TRUE(line[4].empty() && lines.eof()) << readFile(rates);

    const struct {
        const char* recorded;  // the stream's and the recurrence's rates, in millionths of the typical
        const char* method;
        const char* lacking;
    } cases[] = {
        {"stream 1000000000\nrecurrence 1000", "recurrence", "order 1100 lacks groups 0 to 51 of 52"},
        {"stream 1000\nrecurrence 1000000000", "stream", "order 1100 lacks groups 0 to 52 of 53"},
    };
    for (const auto& [recorded, method, lacking] : cases) {
        std::string body = std::string("magic-series-exact method rates 1\n") + recorded + "\n";
        overwrite(rates, body + crc32Line(body));
        const Outcome joined = runExact(withState(state, {"--join", "1100"}));
        EXPECT_EQ(joined.exitStatus, 1);
        EXPECT_NE(joined.err.find(lacking), std::string::npos) << method << ": " << joined.err;
    }

    // Damaged, the file is refused by name before any work, as every state file is.
    std::string text = readFile(rates);
    text[text.find("1000")] = '2';
    overwrite(rates, text);
    const Outcome refused = runExact(withState(state, {"--part", "1/1000", "1000"}));
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_EQ(refused.err,
              "magic-series-exact: state file " + rates + " is damaged: its checksum does not match its contents\n");
}

}  // namespace
}  // namespace magic_series
