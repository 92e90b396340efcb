// Streams that save themselves in the state folder, as a campaign on a cluster meets them: stopped by signals (also
// while the run starts up), killed while saving, saves damaged or of other runs, and disks too small for them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "run_program.h"
#include "small_disk.h"
#include "state_folder_files.h"

namespace magic_series {
namespace {

namespace fs = std::filesystem;

// The table stopped by each signal in turn, at points further and further on, each run going on from the saves of
// the one before, until a last run ends it: it prints what a run through prints, and leaves no save behind. (Its
// streams are short: a stop may find every stream at its last block, with nothing to save; the test of a long
// stream below makes sure of the saves themselves.)
TEST(StreamSaves, ATableStoppedBySignalsGoesOnFromItsSavesToTheCountsOfOneRun)
{
    const TemporaryFolder scratch;
    const std::string state = scratch.path + "/state";
    const Outcome through = runExact(tableArguments);
    ASSERT_EQ(through.exitStatus, 0) << through.err;
    for (const auto& [signal, name, streamFiles] :
         {std::tuple{SIGTERM, "SIGTERM", 1}, std::tuple{SIGINT, "SIGINT", 3}, std::tuple{SIGUSR1, "SIGUSR1", 5}}) {
        const Outcome stopped = stoppedWhen(state, tableArguments, signal, afterStreamFiles(streamFiles));
        EXPECT_EQ(stopped.exitStatus, 75) << name << ": " << stopped.err;
        EXPECT_EQ(stopped.err,
                  std::string("magic-series-exact: stopped by ") + name + ": the streams at work are saved in " +
                      state + "; run the same command again to go on\n");
        EXPECT_EQ(hiddenFiles(folderState(state)), 0u) << name;
    }
    const Outcome last = runExact(withState(state, tableArguments));
    EXPECT_EQ(last.exitStatus, 0) << last.err;
    EXPECT_EQ(last.out, through.out);
    EXPECT_EQ(streamSaves(folderState(state)), 0u) << "saves left behind";
}

// One group of order 800 (400 under the sanitizers, which slow the program some twentyfold), a stream of some 50 s on
// one thread, saved every second: a run that a test stops at its first or second save, a second or two in, would go
// on twenty times longer, whatever the machine. Where a test needs the stream worked out to its end, the run has
// every CPU, on which the stream's stages work at once, some times faster; it saves as often, and as the same group.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr const char* oneLongStream = "400";
constexpr int itsGroups = 18;
#else
constexpr const char* oneLongStream = "800";
constexpr int itsGroups = 37;
#endif
const std::vector<std::string> savedEverySecond = {
    "--method", "stream", "--part", "1/64", "--threads", "1", "--save-every", "1s", oneLongStream};
const std::vector<std::string> onEveryCpu = {
    "--method", "stream", "--part", "1/64", "--save-every", "1s", oneLongStream};

// The same stream with a smaller order in it: another list of orders, the same group and largest order. Its stream
// alone, on one thread, lasts some 25 s.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr const char* aSmallerOrder = "340";
#else
constexpr const char* aSmallerOrder = "680";
#endif
const std::vector<std::string> withASmallerOrder = {
    "--method", "stream", "--part", "1/64", "--save-every", "1s", aSmallerOrder, oneLongStream};

bool isSave(const std::string& name)
{
    return name[0] != '.' && name.size() > 5 && name.substr(name.size() - 5) == ".save";
}

// The name of the one save in the folder, or "".
std::string theSave(const std::string& folder)
{
    std::string found;
    for (const auto& [name, file] : folderState(folder)) {
        found = isSave(name) ? name : found;
    }
    return found;
}

// A run killed while it writes a save, and so before the save is whole, goes on from the save before to the group a
// run through works out; a save damaged since it was written is named and refused.
TEST(StreamSaves, ARunKilledWhileSavingGoesOnFromTheSaveBefore)
{
    const TemporaryFolder scratch;
    const std::string throughState = scratch.path + "/through";
    const std::string state = scratch.path + "/state";
    const Outcome through = runExact(withState(throughState, onEveryCpu));
    ASSERT_EQ(through.exitStatus, 0) << through.err;
    const std::string groupName = streamFile(0, std::stoi(oneLongStream));

    // The second save a run begins, killed as soon as its temporary file is made; once more if the kill came late.
    bool killedWhileSaving = false;
    for (int attempt = 0; attempt < 5 && !killedWhileSaving; ++attempt) {
        auto savesBegun = std::make_shared<int>(0);
        const Outcome killed = stoppedWhen(state, savedEverySecond, SIGKILL, [=](const std::string& name) {
            return name.rfind(".stream-", 0) == 0 && ++*savesBegun == 2;
        });
        ASSERT_EQ(killed.signal, SIGKILL) << "the run ended before its second save";
        const FolderState files = folderState(state);
        killedWhileSaving = hiddenFiles(files) == 1 && streamSaves(files) == 1;
    }
    ASSERT_TRUE(killedWhileSaving) << "no kill came while a save was written";

    const Outcome resumed = runExact(withState(state, onEveryCpu));
    EXPECT_EQ(resumed.exitStatus, 0) << resumed.err;
    EXPECT_EQ(readFile(state + "/" + groupName), readFile(throughState + "/" + groupName));
    const FolderState after = folderState(state);
    EXPECT_EQ(hiddenFiles(after), 0u) << "the killed run's temporary file is left";
    EXPECT_EQ(streamSaves(after), 0u);

    // A save with one byte changed, well inside its state.
    const std::string damaged = scratch.path + "/damaged";
    ASSERT_EQ(
        stoppedWhen(
            damaged, savedEverySecond, SIGTERM, [](const std::string& name) { return name.rfind("stream-", 0) == 0; })
            .exitStatus,
        75);
    std::string saveName;
    for (const auto& [name, file] : folderState(damaged)) {
        saveName = name.rfind("stream-", 0) == 0 ? name : saveName;
    }
    ASSERT_FALSE(saveName.empty());
    std::string save = readFile(damaged + "/" + saveName);
    save[save.size() / 2] = static_cast<char>(save[save.size() / 2] ^ 1);
    overwrite(damaged + "/" + saveName, save);
    const Outcome refused = runExact(withState(damaged, savedEverySecond));
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_EQ(refused.err,
              "magic-series-exact: stream save " + damaged + "/" + saveName +
                  " is damaged: its checksum does not match its contents\n");
}

// Whether a live process holds the lock of the file at `path` (an open file description lock, as runs take them).
bool lockedByARun(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    flock range{};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    const bool locked = fd >= 0 && fcntl(fd, F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK;
    if (fd >= 0) {
        close(fd);
    }
    return locked;
}

// A run of `arguments` started in the background, once it holds the lock at `lock`; 0 when it took no lock within
// two minutes (its standard error in `errors` says why).
pid_t startedHolding(const std::vector<std::string>& arguments, const std::string& errors, const std::string& lock)
{
    const pid_t run = fork();
    if (run == 0) {
        freopen("/dev/null", "w", stdout);
        freopen(errors.c_str(), "w", stderr);
        execProgram(MAGIC_SERIES_EXACT_PROGRAM, arguments);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (run > 0 && !lockedByARun(lock) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (run > 0 && !lockedByARun(lock)) {
        kill(run, SIGKILL);
        waitpid(run, nullptr, 0);
        return 0;
    }
    return run;
}

// Two first runs of different dimensions on a new folder at once: the first names the folder's dimension before any
// group is written, so the second, of the squares, is refused although the folder holds no group yet, and writes
// nothing (both ran, and the folder held both dimensions, before).
TEST(StreamSaves, TheSecondOfTwoFirstRunsOfOtherDimensionsIsRefused)
{
    const TemporaryFolder scratch;
    const std::string state = scratch.path + "/state";
    const pid_t cubes = startedHolding(
        withState(state, {"--dimension", "3", "--method", "stream", "--part", "1/64", "--threads", "1", "300"}),
        scratch.path + "/cubes.err",
        state + "/.lock.dimension-3-stream-group-0-to-300");
    ASSERT_GT(cubes, 0) << "the cubes' run took no lock: " << readFile(scratch.path + "/cubes.err");
    const Outcome squares = runExact(withState(state, {"10"}));
    const FolderState whileCubesRun = folderState(state);
    kill(cubes, SIGTERM);
    Outcome stopped;
    waitForExit(cubes, stopped);
    EXPECT_EQ(squares.exitStatus, 1);
    EXPECT_EQ(squares.out, "");
    EXPECT_EQ(squares.err,
              "magic-series-exact: state file " + state +
                  "/dimension.v1.txt holds counts of dimension 3, and this run counts dimension 2: a state folder "
                  "keeps the files of one dimension\n");
    for (const auto& [name, file] : whileCubesRun) {
        EXPECT_TRUE(name == "dimension.v1.txt" || name.rfind("dimension-3-", 0) == 0 || name[0] == '.') << name;
    }
    EXPECT_EQ(stopped.exitStatus, 75) << readFile(scratch.path + "/cubes.err");
}

// Two runs of one share at once, as a task started twice: the second finds the first's stream locked, leaves it to it
// and ends saying so, having written nothing; the first, stopped, saves and gives its lock back.
TEST(StreamSaves, ASecondRunOfAShareLeavesTheStreamTheFirstHoldsToIt)
{
    const TemporaryFolder scratch;
    const std::string state = scratch.path + "/state";
    const std::vector<std::string> share = withState(
        state, {"--method", "stream", "--part", "1/64", "--threads", "1", "--save-every", "1s", oneLongStream});
    const std::string lock = state + "/.lock.stream-group-0-to-" + oneLongStream;
    const pid_t first = startedHolding(share, scratch.path + "/first.err", lock);
    ASSERT_GT(first, 0) << "the first run took no lock: " << readFile(scratch.path + "/first.err");
    const Outcome second = runExact(share);
    const FolderState whileFirstRuns = folderState(state);
    // Stopped once its stream is at work, as its first save on schedule shows: a run stopped while its stream still
    // starts may have nothing to save yet.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (streamSaves(folderState(state)) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(first, SIGTERM);
    Outcome stopped;
    waitForExit(first, stopped);

    EXPECT_EQ(second.exitStatus, 0) << second.err;
    EXPECT_EQ(second.err,
              std::string("magic-series-exact: note: group 0 of order ") + oneLongStream +
                  " is being worked out by another run, which holds its lock: left to it\n");
    EXPECT_EQ(whileFirstRuns.size() - streamSaves(whileFirstRuns), 2u)
        << "the second run wrote to the folder: more than the lock, the dimension and the first run's save";
    EXPECT_EQ(stopped.exitStatus, 75) << readFile(scratch.path + "/first.err");
    const FolderState after = folderState(state);
    EXPECT_EQ(streamSaves(after), 1u);
    EXPECT_EQ(after.count(lock.substr(state.size() + 1)), 0u) << "the stopped run left its lock file";
}

// Where the file system takes no locks, two runs of one share may work on one stream. A run's save never replaces one
// further on: here the save of a run stopped at its fifth save is put back beside a run that started the stream over
// (as the other run would have written it meanwhile); that run's saves, at its next and at its stop, leave it as it
// is, and it says so once. The test waits some six seconds for those saves: the stream is one of order 1050 (500
// under the sanitizers), some two and a half minutes on one thread.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr const char* aStreamOfMinutes = "500";
#else
constexpr const char* aStreamOfMinutes = "1050";
#endif

TEST(StreamSaves, ASaveNeverReplacesOneFurtherOn)
{
    const TemporaryFolder scratch;
    const std::string state = scratch.path + "/state";
    const std::vector<std::string> minutesSavedEverySecond = {
        "--method", "stream", "--part", "1/64", "--threads", "1", "--save-every", "1s", aStreamOfMinutes};
    auto saves = std::make_shared<int>(0);
    ASSERT_EQ(stoppedWhen(state,
                          minutesSavedEverySecond,
                          SIGTERM,
                          [=](const std::string& name) { return isSave(name) && ++*saves == 5; })
                  .exitStatus,
              75);
    const std::string save = theSave(state);
    ASSERT_FALSE(save.empty());
    const std::string further = readFile(state + "/" + save);
    fs::rename(state + "/" + save, scratch.path + "/further");

    const std::string errors = scratch.path + "/behind.err";
    const pid_t behind = startedHolding(
        withState(state, minutesSavedEverySecond), errors, state + "/.lock.stream-group-0-to-" + aStreamOfMinutes);
    ASSERT_GT(behind, 0) << readFile(errors);
    fs::rename(scratch.path + "/further", state + "/" + save);
    const std::string note = "magic-series-exact: note: stream save " + state + "/" + save +
                             " is further on than this run's stream, another run's: it is kept, not replaced\n";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (readFile(errors).find(note) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(behind, SIGTERM);
    Outcome stopped;
    waitForExit(behind, stopped);
    EXPECT_EQ(stopped.exitStatus, 75) << readFile(errors);
    EXPECT_NE(readFile(errors).find(note), std::string::npos) << readFile(errors);
    EXPECT_EQ(readFile(state + "/" + save), further) << "the save further on was replaced";
}

// The status of a campaign none of whose groups is finished, so that no file says into how many shares it is cut: by
// group, the one a live run holds at work, the one stopped with its save, how far it had got and when, the rest not
// started.
TEST(StreamSaves, TheStatusTellsTheStreamsAtWorkAndThoseStoppedWithTheirSaves)
{
    const TemporaryFolder scratch;
    const std::string state = scratch.path + "/state";
    ASSERT_EQ(stoppedWhen(state, savedEverySecond, SIGTERM, isSave).exitStatus, 75);
    const pid_t atWork =
        startedHolding(withState(state, {"--method", "stream", "--part", "2/64", "--threads", "1", oneLongStream}),
                       scratch.path + "/at-work.err",
                       state + "/.lock.stream-group-1-to-" + oneLongStream);
    ASSERT_GT(atWork, 0) << readFile(scratch.path + "/at-work.err");
    const Outcome status = runExact({"--state", state, "--status", "--method", "stream", oneLongStream});
    kill(atWork, SIGTERM);
    waitpid(atWork, nullptr, 0);

    EXPECT_EQ(status.exitStatus, 0) << status.err;
    const std::string of = " of " + std::to_string(itsGroups) + " groups";
    const std::string head = "state folder " + state + ": " + std::to_string(itsGroups) +
                             " groups of primes, no finished group saying into how many shares the work is cut: "
                             "by group, from 0\n"
                             "done: 0" +
                             of + "\nat work: 1" + of + ": 1\nstopped part way: 1" + of +
                             ": 0\nnot started: " + std::to_string(itsGroups - 2) + of + ": 2-" +
                             std::to_string(itsGroups - 1) + "\nsaved: group 0 of order " + oneLongStream + ": ";
    EXPECT_EQ(status.out.substr(0, head.size()), head) << status.out;
    const std::string tail = " ago, no run at work on it\n";
    EXPECT_EQ(status.out.substr(status.out.size() - std::min(status.out.size(), tail.size())), tail) << status.out;
    EXPECT_EQ(std::count(status.out.begin(), status.out.end(), '\n'), 6) << status.out;
}

// A save is taken up only by a stream of the orders it holds, and no run of other orders may touch it: a run of the
// same stream with another order in it, in the same folder, makes and removes its own save and leaves the first one
// as it was. Once that run has written the stream's group, the first save is of no more use: the next run removes it
// and has nothing left to work out.
TEST(StreamSaves, ARunOfOtherOrdersLeavesAnothersSaveAloneAndAFinishedStreamsSaveGoes)
{
    const TemporaryFolder scratch;
    const std::string state = scratch.path + "/state";
    ASSERT_EQ(stoppedWhen(state, savedEverySecond, SIGTERM, isSave).exitStatus, 75);
    const std::string saveName = theSave(state);
    ASSERT_FALSE(saveName.empty());
    const FileState save = folderState(state).at(saveName);

    const Outcome other = runExact(withState(state, withASmallerOrder));
    EXPECT_EQ(other.exitStatus, 0) << other.err;
    const FolderState afterOther = folderState(state);
    ASSERT_EQ(afterOther.count(saveName), 1u) << "the other run removed the save";
    EXPECT_TRUE(afterOther.at(saveName) == save) << "the other run wrote over the save";
    EXPECT_EQ(streamSaves(afterOther), 1u);

    const Outcome again = runExact(withState(state, savedEverySecond));
    EXPECT_EQ(again.exitStatus, 0) << again.err;
    const FolderState after = folderState(state);
    EXPECT_EQ(streamSaves(after), 0u) << "the save of a stream whose group is written is left";
    EXPECT_EQ(after.count(streamFile(0, std::stoi(oneLongStream))), 1u);
}

// A save whose orders are not those its name gives (a save of one order renamed to another's, under today's name
// or the one of the version before) is refused, named, and left where it is, whatever it would otherwise be taken for.
TEST(StreamSaves, ASaveThatIsNotOfTheStreamItsNameGivesIsRefused)
{
    const TemporaryFolder scratch;
    const std::string made = scratch.path + "/made";
    const std::vector<std::string> ofASmallerOrder = {
        "--method", "stream", "--part", "1/64", "--threads", "1", "--save-every", "1s", aSmallerOrder};
    ASSERT_EQ(stoppedWhen(made, ofASmallerOrder, SIGTERM, isSave).exitStatus, 75);
    const std::string saveName = theSave(made);
    ASSERT_FALSE(saveName.empty());
    const std::string text = readFile(made + "/" + saveName);
    const std::string toOrder = std::string("-to-") + aSmallerOrder + ".";
    const std::string largerOrder = std::to_string(std::stoi(aSmallerOrder) + 1);
    const std::string renamed = saveName.substr(0, saveName.find(toOrder)) + "-to-" + largerOrder +
                                saveName.substr(saveName.find(toOrder) + toOrder.size() - 1);
    for (const std::string& name : {renamed, "stream-group-0-to-" + largerOrder + ".save"}) {
        const std::string state = scratch.path + "/" + name;
        fs::create_directory(state);
        overwrite(state + "/" + name, text);
        const Outcome refused =
            runExact(withState(state, {"--method", "stream", "--part", "1/64", "--threads", "1", largerOrder}));
        EXPECT_EQ(refused.exitStatus, 1) << name;
        EXPECT_EQ(refused.err,
                  "magic-series-exact: stream save " + state + "/" + name +
                      " does not belong here: it is the save of a stream of order " + aSmallerOrder +
                      ", not of its name's\n");
        EXPECT_EQ(readFile(state + "/" + name), text) << name;
    }
}

// A stream of the cubes (order 190, 110 under the sanitizers: some 25 s on one thread) saves itself under a name that
// gives its dimension, stopped goes on from its save, and ends with the group a run through works out.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr const char* aLongCubeStream = "110";
#else
constexpr const char* aLongCubeStream = "190";
#endif

TEST(StreamSaves, AStreamOfCubesGoesOnFromItsSave)
{
    const TemporaryFolder scratch;
    const std::vector<std::string> cubes = {
        "--dimension", "3", "--method", "stream", "--part", "1/64", "--save-every", "1s", aLongCubeStream};
    const std::string through = scratch.path + "/through";
    ASSERT_EQ(runExact(withState(through, cubes)).exitStatus, 0);
    const std::string state = scratch.path + "/state";
    std::vector<std::string> onOneThread = cubes;
    onOneThread.insert(onOneThread.begin(), {"--threads", "1"});
    const Outcome stopped = stoppedWhen(state, onOneThread, SIGTERM, isSave);
    ASSERT_EQ(stopped.exitStatus, 75) << stopped.err;
    const std::string save = theSave(state);
    EXPECT_EQ(save.rfind(std::string("dimension-3-stream-group-0-to-") + aLongCubeStream + ".", 0), 0u) << save;
    const Outcome resumed = runExact(withState(state, cubes));
    EXPECT_EQ(resumed.exitStatus, 0) << resumed.err;
    const std::string group = std::string("dimension-3-stream-group-0-to-") + aLongCubeStream + ".v3.txt";
    EXPECT_EQ(readFile(state + "/" + group), readFile(through + "/" + group));
    EXPECT_EQ(streamSaves(folderState(state)), 0u);
}

// A save needs room for itself beside the save before, which it replaces only once it is whole. On a disk with room
// for one save of the stream and not two, the run goes on past every save that fails, telling the first; a stop then
// says that the stream goes on from its save before, and the next run goes on from there to the group that a run
// through works out.
TEST(StreamSaves, ADiskWithRoomForOneSaveOnlyEndsNoRun)
{
    const TemporaryFolder scratch;
    const std::string sized = scratch.path + "/sized";
    ASSERT_EQ(stoppedWhen(sized, savedEverySecond, SIGTERM, isSave).exitStatus, 75);
    const std::size_t saveBytes = readFile(sized + "/" + theSave(sized)).size();
    const std::string through = scratch.path + "/through";
    ASSERT_EQ(runExact(withState(through, onEveryCpu)).exitStatus, 0);

    const std::string mountPoint = scratch.path + "/disk";
    fs::create_directory(mountPoint);
    const SmallDisk disk(mountPoint, saveBytes * 3 / 2);
    if (!disk.problem().empty()) {
        GTEST_SKIP() << disk.problem();
    }
    const std::string state = mountPoint + "/state";
    const std::string errors = scratch.path + "/errors";
    const pid_t stopped = disk.start(MAGIC_SERIES_EXACT_PROGRAM, withState(state, savedEverySecond), errors);
    ASSERT_GT(stopped, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    siginfo_t ended{};
    while (readFile(errors).find(": note: ") == std::string::npos && std::chrono::steady_clock::now() < deadline &&
           waitid(P_PID, static_cast<id_t>(stopped), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           ended.si_pid != stopped) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(stopped, SIGTERM);
    Outcome outcome;
    waitForExit(stopped, outcome);
    if (outcome.exitStatus == 127 && readFile(errors).rfind(cannotStart, 0) == 0) {
        GTEST_SKIP() << readFile(errors);
    }
    EXPECT_EQ(outcome.exitStatus, 75) << readFile(errors);
    const std::string save = state + "/" + theSave(disk.seen(state));
    const std::string noRoom = "cannot write stream save " + save + ": No space left on device";
    const std::string told = "magic-series-exact: note: " + noRoom +
                             "; the run goes on, and that stream's save before is kept (no further failed save is "
                             "told)\nmagic-series-exact: stopped by SIGTERM: the streams at work are saved in " +
                             state + ", but " + noRoom + ", and that stream goes on from its save before, written ";
    const std::string end = " ago; run the same command again to go on\n";
    const std::string err = withoutSaveLines(readFile(errors));
    EXPECT_EQ(err.substr(0, told.size()), told) << err;
    EXPECT_EQ(err.substr(err.size() - std::min(err.size(), end.size())), end) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;

    const pid_t resumed = disk.start(MAGIC_SERIES_EXACT_PROGRAM, withState(state, onEveryCpu), errors);
    ASSERT_GT(resumed, 0);
    waitForExit(resumed, outcome);
    EXPECT_EQ(outcome.exitStatus, 0) << readFile(errors);
    const std::string group = streamFile(0, std::stoi(oneLongStream));
    EXPECT_EQ(readFile(disk.seen(state) + "/" + group), readFile(through + "/" + group));
    EXPECT_EQ(streamSaves(folderState(disk.seen(state))), 0u);
}

// A run sent a stop signal while it starts up (planning a table, reading and preparing its state folder, working out
// its orders' terms) and later on: at each point, from the moment its handlers are in place, it ends with status 75
// and its line, as a batch scheduler's task must for the job to be queued again, never killed by the signal.
TEST(StreamSaves, AStopWhileTheRunStartsUpEndsItToGoOn)
{
    const TemporaryFolder scratch;
    int run = 0;
    for (const auto& [signal, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGUSR1, "SIGUSR1"}}) {
        for (const int milliseconds : {0, 2, 10, 30, 100, 300, 1000}) {
            const std::string state = scratch.path + "/state-" + std::to_string(++run);
            const pid_t child = fork();
            if (child == 0) {
                freopen("/dev/null", "w", stdout);
                freopen((state + ".err").c_str(), "w", stderr);
                execProgram(MAGIC_SERIES_EXACT_PROGRAM, {"--state", state, "--part", "1/300", "0-2000"});
            }
            ASSERT_GT(child, 0);
            const bool caught = waitUntilCaught(
                child, {SIGTERM, SIGINT, SIGUSR1}, std::chrono::steady_clock::now() + std::chrono::minutes(2));
            // The point of the start-up to stop at, counted from there.
            std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
            kill(child, signal);
            Outcome stopped;
            waitForExit(child, stopped);
            ASSERT_TRUE(caught) << "the run ended, or caught no stop signal, before it was stopped: "
                                << readFile(state + ".err");
            EXPECT_EQ(stopped.exitStatus, 75)
                << name << " " << milliseconds << " ms after its handlers, ended by signal " << stopped.signal;
            EXPECT_EQ(readFile(state + ".err"),
                      std::string("magic-series-exact: stopped by ") + name + ": the streams at work are saved in " +
                          state + "; run the same command again to go on\n");
        }
    }
}

}  // namespace
}  // namespace magic_series
