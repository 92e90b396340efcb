// The Slurm job script and the guide's recipes, run as written against a real Slurm (a private single-node cluster
// of the test's own): a job array of shares, then the join; a task cancelled before it ran, named by the join; the
// resubmitted task, which works out only what is missing; a task longer than its time limit, saved and queued again
// until it is done. Only the folder, the order, the number of shares and the time limit are changed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "guide_recipes.h"
#include "run_program.h"
#include "slurm_cluster.h"

namespace {

namespace fs = std::filesystem;

// Every group file in a folder: its contents and its inode, so that a file rewritten or replaced shows.
std::map<std::string, std::pair<std::string, ino_t>> groupFiles(const std::string& folder)
{
    std::map<std::string, std::pair<std::string, ino_t>> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename() == "dimension.v1.txt") {
            continue;  // written by the first run, whatever it works out
        }
        struct stat status {};
        stat(entry.path().c_str(), &status);
        files[entry.path().filename()] = {readFile(entry.path()), status.st_ino};
    }
    return files;
}

// The parent of a process: the fourth field of /proc/PID/stat, after the name in parentheses.
pid_t parentOf(pid_t process)
{
    const std::string stat = readFile("/proc/" + std::to_string(process) + "/stat");
    const std::size_t nameEnd = stat.rfind(')');
    std::istringstream fields(nameEnd == std::string::npos ? "" : stat.substr(nameEnd + 2));
    char state = 0;
    pid_t parent = 0;
    fields >> state >> parent;
    return parent;
}

// The fields of /proc/PID/status by name ("State", "ShdPnd"), each without the tab before it; none once the process
// has gone.
std::map<std::string, std::string> statusOf(pid_t process)
{
    std::map<std::string, std::string> fields;
    std::istringstream lines(readFile("/proc/" + std::to_string(process) + "/status"));
    for (std::string line; std::getline(lines, line);) {
        const std::size_t colon = line.find(":\t");
        if (colon != std::string::npos) {
            fields[line.substr(0, colon)] = line.substr(colon + 2);
        }
    }
    return fields;
}

bool isStopped(const std::map<std::string, std::string>& status)
{
    return status.count("State") == 1 && status.at("State").rfind('T', 0) == 0;
}

// Holds `program` where it is in its work (SIGSTOP), so that it is still at work when Slurm stops it, however long
// Slurm takes. False if it has gone.
bool held(pid_t program)
{
    if (program <= 0 || kill(program, SIGSTOP) != 0) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (auto status = statusOf(program); !isStopped(status); status = statusOf(program)) {
        if (status.empty() || std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Lets the held `program` go on once a stop signal has reached it: TERM, INT or USR1 waits there (pending), or Slurm,
// which sends SIGCONT with its TERM, has let it go on itself. False if neither happened within `seconds`.
bool goesOnOnceSignalled(pid_t program, int seconds)
{
    if (program <= 0) {
        return false;
    }
    const unsigned long long stops = (1ULL << (SIGTERM - 1)) | (1ULL << (SIGINT - 1)) | (1ULL << (SIGUSR1 - 1));
    const auto pending = [](const std::map<std::string, std::string>& status, const std::string& field) {
        return status.count(field) == 1 ? std::stoull(status.at(field), nullptr, 16) : 0ULL;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    bool signalled = false;
    while (!signalled && std::chrono::steady_clock::now() < deadline) {
        const auto status = statusOf(program);
        signalled = !isStopped(status) || ((pending(status, "ShdPnd") | pending(status, "SigPnd")) & stops) != 0;
        if (!signalled) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    kill(program, SIGCONT);
    return signalled;
}

class SlurmRecipe : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        scratch = std::make_unique<TemporaryFolder>();
        cluster = std::make_unique<SlurmCluster>(scratch->path);
    }

    static void TearDownTestSuite()
    {
        cluster.reset();
        scratch.reset();
    }

    void SetUp() override
    {
        ASSERT_TRUE(cluster->problem().empty()) << cluster->problem();
    }

    // For order 80 (four groups) in three shares, kept in `state`: a text of the guide's or the job script.
    static std::string forOrder80(const std::string& text, const std::string& state)
    {
        return withReplacements(text, {{"50", "3"}, {"/shared/order-1000", state}, {" 1000", " 80"}});
    }

    // The guide's text for a recipe, for order 80.
    static std::string recipe(const std::string& name, const std::string& state)
    {
        const std::string text = guideRecipe(name);
        EXPECT_FALSE(text.empty()) << "no recipe '" << name << "' in the guide to long runs";
        return forOrder80(text, state);
    }

    // Runs `commands` with the shell in `folder`, the program found on the PATH as users have it installed.
    static Outcome shell(const std::string& commands, const std::string& folder)
    {
        const std::string programs = fs::path(MAGIC_SERIES_EXACT_PROGRAM).parent_path();
        return runProgram("/usr/bin/env",
                          {"PATH=" + programs + ":/usr/sbin:/usr/bin:/sbin:/bin",
                           cluster->environment(),
                           "/bin/sh",
                           "-c",
                           "cd '" + folder + "' && " + commands},
                          Output::pipe);
    }

    // A folder for one test's jobs, with the job script in it.
    static std::string jobFolder(const std::string& name, const std::string& state)
    {
        const std::string folder = scratch->path + "/" + name;
        fs::create_directory(folder);
        std::ofstream(folder + "/shares.sh") << forOrder80(jobScript(), state);
        return folder;
    }

    // The program of the task that runs `arguments` after its --state and --part, once it catches the stop signals
    // and its job script passes USR1 on; 0, with the failure reported, when that is not seen within a minute.
    static pid_t programAtWork(const std::string& state, const std::string& arguments, const std::string& jobs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        pid_t program = 0;
        while (program == 0 && std::chrono::steady_clock::now() < deadline) {
            const std::string found = shell("pgrep -f -x '" + fs::path(MAGIC_SERIES_EXACT_PROGRAM).filename().string() +
                                                " --state " + state + " --part " + arguments + "'",
                                            jobs)
                                          .out;
            program = found.empty() ? 0 : static_cast<pid_t>(std::stol(found));
            if (program == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        if (program == 0) {
            ADD_FAILURE() << "the task's program was not seen";
        } else if (!waitUntilCaught(program, {SIGTERM, SIGINT, SIGUSR1}, deadline)) {
            ADD_FAILURE() << "the program caught no stop signal";
            program = 0;
        } else if (!waitUntilCaught(parentOf(program), {SIGUSR1, SIGTERM}, deadline)) {
            ADD_FAILURE() << "the job script did not pass USR1 and TERM on";
            program = 0;
        }
        return program;
    }

    // Waits until the job has left the queue; then what `scontrol show job` says of it, on one line.
    static std::string whenEnded(const std::string& job, const std::string& jobs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        while (!shell("squeue -h -j " + job, jobs).out.empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        return shell("scontrol -o show job " + job, jobs).out;
    }

    // A folder for one test's jobs, with the job script in it: an array of `array` tasks (N being the last)
    // counting `order` into `state`.
    static std::string
    scriptFor(const std::string& name, const std::string& state, const std::string& array, const std::string& order)
    {
        const std::string folder = scratch->path + "/jobs-" + name;
        fs::create_directory(folder);
        std::ofstream(folder + "/shares.sh") << withReplacements(
            jobScript(), {{"--array=1-50", "--array=" + array}, {"/shared/order-1000", state}, {" 1000", " " + order}});
        return folder;
    }

    // Submits the folder's shares.sh with `options`: its job id, or "" with the failure reported.
    static std::string submit(const std::string& options, const std::string& jobs)
    {
        const Outcome submitted = shell("sbatch --parsable " + options + " shares.sh", jobs);
        EXPECT_EQ(submitted.exitStatus, 0) << submitted.err;
        return submitted.exitStatus == 0 ? submitted.out.substr(0, submitted.out.find_first_of(";\n")) : "";
    }

    static std::string plainCounts()
    {
        return runProgram(MAGIC_SERIES_EXACT_PROGRAM, {"80"}, Output::pipe).out;
    }

    static std::unique_ptr<TemporaryFolder> scratch;
    static std::unique_ptr<SlurmCluster> cluster;
};

std::unique_ptr<TemporaryFolder> SlurmRecipe::scratch;
std::unique_ptr<SlurmCluster> SlurmRecipe::cluster;

TEST_F(SlurmRecipe, TheJobArrayThenTheJoinGiveTheCountsOfAPlainRun)
{
    const std::string state = scratch->path + "/joined";
    const std::string jobs = jobFolder("jobs-joined", state);
    const Outcome outcome = shell(recipe("slurm-run", state), jobs);
    EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
    EXPECT_EQ(outcome.out.rfind("Submitted batch job ", 0), 0u) << outcome.out;
    EXPECT_EQ(outcome.out.substr(outcome.out.find('\n') + 1), plainCounts()) << outcome.out;
    EXPECT_EQ(groupFiles(state).size(), 4u);
}

// A task cancelled while it waited: the array ends, the join works out nothing and names the share, and the
// resubmitted share works out its group alone, leaving the others' files as they were.
TEST_F(SlurmRecipe, ACancelledTaskIsNamedByTheJoinAndWorkedOutWhenSubmittedAgain)
{
    const std::string state = scratch->path + "/cancelled";
    const std::string jobs = jobFolder("jobs-cancelled", state);
    const Outcome submitted = shell("sbatch --parsable --hold shares.sh", jobs);
    ASSERT_EQ(submitted.exitStatus, 0) << submitted.err;
    const std::string job = submitted.out.substr(0, submitted.out.find_first_of(";\n"));
    ASSERT_EQ(shell("scancel " + job + "_3 && scontrol release " + job, jobs).exitStatus, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!shell("squeue -h -j " + job, jobs).out.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const std::string run = recipe("slurm-run", state);
    const std::string join = run.substr(run.find('\n') + 1);  // the recipe's second line, without the submission
    const auto before = groupFiles(state);
    EXPECT_EQ(before.size(), 3u);

    const Outcome refused = shell(join, jobs);
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(
        refused.err,
        "magic-series-exact: not every group is in state folder " + state +
            ": order 80 lacks group 2 of 4 (--part 3/3); run again --part 3/3 (a job array: --array=3 "
            "--export=ALL,SHARES=3); 0 shares at work, 0 stopped part way, 1 not started (--status tells more)\n");
    EXPECT_EQ(groupFiles(state), before);

    const Outcome again = shell(withReplacements(recipe("slurm-again", state), {{"--array=18", "--array=3"}}), jobs);
    EXPECT_EQ(again.exitStatus, 0) << again.err;
    const auto after = groupFiles(state);
    for (const auto& [name, file] : before) {
        EXPECT_TRUE(after.count(name) == 1 && after.at(name) == file) << name << " was changed";
    }
    EXPECT_EQ(after.size(), 4u);
    const Outcome joined = shell(join, jobs);
    EXPECT_EQ(joined.exitStatus, 0) << joined.err;
    EXPECT_EQ(joined.out, plainCounts());
}

// One group of order 700, some tens of seconds of work on one CPU by either method (order 380 under the sanitizers,
// which run it some twenty times slower), in a task with a time limit of a minute and USR1 10 s before it. Slurm
// looks at its jobs' time every half minute and sends the signal at the first look less than 40 s before the limit,
// so some 20 to 50 s into each run; the first run is held at work until the signal has come, however fast the
// machine. Each run the signal reaches saves, ends with status 75 and is queued again, each time going on from its
// saves, until the group is done. It is the group a run through works out meanwhile on the other CPU, by the same
// method: the rates a first run recorded, which both folders hold. No save is left.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr const char* longerThanItsLimit = "380";
#else
constexpr const char* longerThanItsLimit = "700";
#endif

TEST_F(SlurmRecipe, ATaskLongerThanItsTimeLimitSavesAndGoesOnWhenQueuedAgain)
{
    const std::string state = scratch->path + "/limited";
    const std::string jobs = scratch->path + "/jobs-limited";
    const std::string reference = scratch->path + "/limited-reference";
    const std::string rates = "/method-rates.v1.txt";
    // Share 1000 of 1000 has no group: its run only times the machine and records the rates it chooses by.
    const Outcome chosen = runProgram(
        MAGIC_SERIES_EXACT_PROGRAM, {"--state", reference, "--part", "1000/1000", longerThanItsLimit}, Output::pipe);
    ASSERT_EQ(chosen.exitStatus, 0) << chosen.err;
    fs::create_directory(state);
    fs::copy_file(reference + rates, state + rates);
    fs::create_directory(jobs);
    std::ofstream(jobs + "/shares.sh") << withReplacements(jobScript(),
                                                           {{"--array=1-50", "--array=1"},
                                                            {"--time=24:00:00", "--time=1"},
                                                            {"USR1@300", "USR1@10"},
                                                            {"/shared/order-1000", state},
                                                            {" 1000", std::string(" ") + longerThanItsLimit}});
    Outcome throughRun;
    std::thread through([&] {
        throughRun = runProgram(MAGIC_SERIES_EXACT_PROGRAM,
                                {"--state", reference, "--part", "1/64", "--threads", "1", longerThanItsLimit},
                                Output::pipe);
    });
    const std::string job = submit("--export=ALL,SHARES=64", jobs);
    const pid_t program = job.empty() ? 0 : programAtWork(state, std::string("1/64 ") + longerThanItsLimit, jobs);
    const bool signalled = held(program) && goesOnOnceSignalled(program, 120);
    const std::string shown = job.empty() ? "" : whenEnded(job, jobs);
    through.join();
    ASSERT_EQ(throughRun.exitStatus, 0) << throughRun.err;
    ASSERT_FALSE(job.empty());
    EXPECT_TRUE(signalled) << "no USR1 reached the task's first run";
    EXPECT_NE(shown.find("JobState=COMPLETED "), std::string::npos) << shown;
    const std::string log = readFile(jobs + "/slurm-" + job + "_1.out");
    EXPECT_NE(log.find("magic-series-exact: stopped by SIGUSR1: the streams at work are saved in " + state +
                       "; run the same command again to go on\n"),
              std::string::npos)
        << "the task was not stopped before its time limit:\n"
        << log;
    // The group's file, by whichever method: the rates and that file are all the folder holds.
    const auto files = groupFiles(state);
    EXPECT_EQ(groupFiles(reference).size(), 2u);
    ASSERT_EQ(files.size(), 2u) << "a save is left: " << files.rbegin()->first;
    for (const auto& [name, file] : groupFiles(reference)) {
        EXPECT_EQ(files.count(name) == 1 ? files.at(name).first : "", file.first) << name;
    }
    const std::string group = std::string("-group-0-to-") + longerThanItsLimit + ".v3.txt";
    EXPECT_NE(files.rbegin()->first.find(group), std::string::npos) << files.rbegin()->first;
}

// Two tasks of one array at once, one on each CPU of the node; the one whose job id is the array's own (where
// `scontrol requeue "$SLURM_JOB_ID"` would name the whole array) is stopped as a preemption would stop it, by USR1 to
// its job script (scancel reaches a job script only with --batch). It saves and queues itself again, alone: the other
// task runs on to its end undisturbed, never queued again, and the join prints the counts of a plain run. Order 300
// (150 under the sanitizers) in two shares of some seconds each; each task's program is held at work as soon as it is
// found, so that both run at once however fast the machine, until the signal has reached the stopped one.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr const char* sharedByTwoTasks = "150";
#else
constexpr const char* sharedByTwoTasks = "300";
#endif

TEST_F(SlurmRecipe, ATaskThatRequeuesItselfLeavesTheOtherTasksOfItsArrayAlone)
{
    const std::string state = scratch->path + "/alone";
    const std::string jobs = scriptFor("alone", state, "1-2", sharedByTwoTasks);
    const std::string job = submit("", jobs);
    ASSERT_FALSE(job.empty());

    std::map<std::string, pid_t> programs;
    bool bothHeld = true;
    for (const std::string index : {"1", "2"}) {
        programs[index] = programAtWork(state, index + "/2 " + sharedByTwoTasks, jobs);
        bothHeld = held(programs[index]) && bothHeld;
    }
    // Each task's array index and job id.
    std::map<std::string, std::string> jobIds;
    std::istringstream tasks(shell("squeue -h -t RUNNING -j " + job + " -o '%K %A'", jobs).out);
    for (std::string index, id; tasks >> index >> id;) {
        jobIds[index] = id;
    }
    std::string stopped;
    for (const auto& [index, id] : jobIds) {
        stopped = id == job ? index : stopped;
    }
    bool signalled = false;
    if (bothHeld && jobIds.size() == 2 && !stopped.empty()) {
        EXPECT_EQ(shell("scancel --signal=USR1 --batch " + job + "_" + stopped, jobs).exitStatus, 0);
        signalled = goesOnOnceSignalled(programs[stopped], 60);
    }
    for (const auto& [index, program] : programs) {
        if (program > 0) {
            kill(program, SIGCONT);
        }
    }
    ASSERT_TRUE(bothHeld) << "the tasks' programs were not both held at work";
    ASSERT_EQ(jobIds.size(), 2u) << "the two tasks did not run at once";
    ASSERT_FALSE(stopped.empty()) << "no task has the array's job id";
    EXPECT_TRUE(signalled) << "USR1 did not reach the program of task " << stopped;
    const std::string other = stopped == "1" ? "2" : "1";

    const auto deadline = std::chrono::steady_clock::now();
    while (!shell("squeue -h -j " + job, jobs).out.empty() &&
           std::chrono::steady_clock::now() < deadline + std::chrono::minutes(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const auto restarts = [&](const std::string& index) {
        const std::string shown = shell("scontrol -o show job " + job + "_" + index, jobs).out;
        const std::size_t at = shown.find("Restarts=");
        return at == std::string::npos ? std::string("?") : shown.substr(at + 9, shown.find(' ', at) - at - 9);
    };
    EXPECT_EQ(restarts(stopped), "1") << "the stopped task was not queued again once";
    EXPECT_EQ(restarts(other), "0") << "the other task was stopped and queued again with it";
    const std::string stoppedLog = readFile(jobs + "/slurm-" + job + "_" + stopped + ".out");
    EXPECT_NE(stoppedLog.find("magic-series-exact: stopped by SIGUSR1: "), std::string::npos) << stoppedLog;
    const std::string otherLog = readFile(jobs + "/slurm-" + job + "_" + other + ".out");
    EXPECT_EQ(otherLog, "");

    const Outcome joined = shell("magic-series-exact --state " + state + " --join " + sharedByTwoTasks, jobs);
    EXPECT_EQ(joined.exitStatus, 0) << joined.err;
    EXPECT_EQ(joined.out, runProgram(MAGIC_SERIES_EXACT_PROGRAM, {sharedByTwoTasks}, Output::pipe).out);
}

// A program ended by TERM before it could catch it (sent while the system loads it, some milliseconds before its
// first line) has written nothing: the script queues its task again, as it does a program stopped with status 75,
// and the join prints the counts of a plain run. Here the shell that would start the program ends itself by TERM
// in its first run.
TEST_F(SlurmRecipe, ATaskWhoseProgramASignalEndedBeforeItsFirstLineIsQueuedAgain)
{
    const std::string state = scratch->path + "/before-main";
    const std::string jobs = scratch->path + "/jobs-before-main";
    fs::create_directory(jobs);
    std::ofstream(jobs + "/shares.sh") << withReplacements(
        jobScript(),
        {{"--array=1-50", "--array=1"},
         {"/shared/order-1000", state},
         {" 1000", " 60"},
         {"magic-series-exact --state",
          "sh -c '[ \"${SLURM_RESTART_COUNT:-0}\" -gt 0 ] || kill -TERM $$; exec \"$0\" \"$@\"' "
          "magic-series-exact --state"}});
    const Outcome submitted = shell("sbatch --parsable --wait shares.sh", jobs);
    EXPECT_EQ(submitted.exitStatus, 0) << submitted.out << submitted.err;
    const std::string job = submitted.out.substr(0, submitted.out.find_first_of(";\n"));
    const std::string shown = shell("scontrol -o show job " + job, jobs).out;
    EXPECT_NE(shown.find("Restarts=1 "), std::string::npos) << "the task was not queued again once:\n" << shown;
    EXPECT_NE(shown.find("JobState=COMPLETED "), std::string::npos) << shown;

    const Outcome joined = shell("magic-series-exact --state " + state + " --join 60", jobs);
    EXPECT_EQ(joined.exitStatus, 0) << joined.err;
    EXPECT_EQ(joined.out, runProgram(MAGIC_SERIES_EXACT_PROGRAM, {"60"}, Output::pipe).out);
}

// Order 250 (150 under the sanitizers) in one share: some 5 s of work on the task's one CPU (some 8 s), stopped as
// soon as its program is found at work, a tenth of a second or so after it starts.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr const char* cancelledOrKilled = "150";
#else
constexpr const char* cancelledOrKilled = "250";
#endif

// The owner cancels a running task: the job script passes the TERM on, the program saves and ends, and the script
// sees that the task was cancelled (not stopped by its time limit) and does not queue it again. The program is held
// at work until the TERM has come.
TEST_F(SlurmRecipe, ARunningTaskItsOwnerCancelsEndsCancelledAndIsNotQueuedAgain)
{
    const std::string state = scratch->path + "/cancel-running";
    const std::string jobs = scriptFor("cancel-running", state, "1", cancelledOrKilled);
    const std::string job = submit("", jobs);
    ASSERT_FALSE(job.empty());
    const pid_t program = programAtWork(state, std::string("1/1 ") + cancelledOrKilled, jobs);
    ASSERT_TRUE(held(program)) << "the task's program was not held at work";
    const Outcome cancelled = shell("scancel " + job + "_1", jobs);
    const bool signalled = goesOnOnceSignalled(program, 60);
    ASSERT_EQ(cancelled.exitStatus, 0) << cancelled.err;
    EXPECT_TRUE(signalled) << "no TERM reached the task's program";

    const std::string shown = whenEnded(job, jobs);
    EXPECT_NE(shown.find("JobState=CANCELLED "), std::string::npos) << shown;
    EXPECT_NE(shown.find("Restarts=0 "), std::string::npos) << "the cancelled task was queued again:\n" << shown;
    const std::string log = readFile(jobs + "/slurm-" + job + "_1.out");
    EXPECT_NE(log.find("magic-series-exact: stopped by SIG"), std::string::npos) << log;
    EXPECT_NE(log.find("shares.sh: task " + job + "_1 cancelled; its saves are kept\n"), std::string::npos) << log;
}

// The program killed by a signal it cannot catch (as the kernel kills it for want of memory): the job script queues
// the task again, it goes on, and the join prints the counts of a plain run.
TEST_F(SlurmRecipe, ATaskWhoseProgramIsKilledIsQueuedAgainAndItsCountsAreExact)
{
    const std::string state = scratch->path + "/killed";
    const std::string jobs = scriptFor("killed", state, "1", cancelledOrKilled);
    const std::string job = submit("", jobs);
    ASSERT_FALSE(job.empty());
    const pid_t program = programAtWork(state, std::string("1/1 ") + cancelledOrKilled, jobs);
    ASSERT_GT(program, 0);
    ASSERT_EQ(kill(program, SIGKILL), 0);

    const std::string shown = whenEnded(job, jobs);
    EXPECT_NE(shown.find("JobState=COMPLETED "), std::string::npos) << shown;
    EXPECT_NE(shown.find("Restarts=1 "), std::string::npos) << "the task was not queued again once:\n" << shown;
    const std::string log = readFile(jobs + "/slurm-" + job + "_1.out");
    EXPECT_NE(log.find("shares.sh: task " + job +
                       "_1: magic-series-exact was killed by SIGKILL; queued again to go "
                       "on from its saves\n"),
              std::string::npos)
        << log;
    const Outcome joined = shell("magic-series-exact --state " + state + " --join " + cancelledOrKilled, jobs);
    EXPECT_EQ(joined.exitStatus, 0) << joined.err;
    EXPECT_EQ(joined.out, runProgram(MAGIC_SERIES_EXACT_PROGRAM, {cancelledOrKilled}, Output::pipe).out);
}

// A task stopped from outside to go on later: preempted (a job of a partition above its own needs its CPUs; Slurm
// cancels the task, with TERM first), or queued again by hand with scontrol. The program saves; the script queues the
// preempted task again itself, and leaves the requeued one to Slurm; each goes on to a count that --check confirms.
TEST_F(SlurmRecipe, ATaskPreemptedOrRequeuedGoesOnToExactCounts)
{
    const std::string allCpus = "--cpus-per-task=" + std::to_string(std::thread::hardware_concurrency());
    // Slurm may take its time to preempt (half a minute has been seen): the task's program is held at work until the
    // stop has reached it. Its work, by the stream on all the CPUs, is some 6 s here (order 250 under the sanitizers,
    // some 13 s), far more than the tenth of a second or so it takes to find the program.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const std::string order = "--method stream 250";
#else
    const std::string order = "--method stream 400";
#endif
    for (const auto& [name, stop] :
         {std::pair<std::string, std::string>{"preempted", "sbatch --partition=urgent " + allCpus + " --wrap true"},
          std::pair<std::string, std::string>{"requeued", "scontrol requeue TASK"}}) {
        const std::string state = scratch->path + "/" + name;
        const std::string jobs = scriptFor(name, state, "1", order);
        const std::string job = submit(allCpus, jobs);
        ASSERT_FALSE(job.empty()) << name;
        const pid_t program = programAtWork(state, std::string("1/1 ") + order, jobs);
        ASSERT_TRUE(held(program)) << name << ": the task's program was not held at work";
        const Outcome stopping = shell(withReplacements(stop, {{"TASK", job + "_1"}}), jobs);
        const bool signalled = goesOnOnceSignalled(program, 180);
        ASSERT_EQ(stopping.exitStatus, 0) << name << ": " << stopping.err;
        EXPECT_TRUE(signalled) << name << ": no stop signal reached the task's program";

        const std::string shown = whenEnded(job, jobs);
        EXPECT_NE(shown.find("JobState=COMPLETED "), std::string::npos) << name << ": " << shown;
        EXPECT_NE(shown.find("Restarts=1 "), std::string::npos) << name << ": not queued again once:\n" << shown;
        const std::string log = readFile(jobs + "/slurm-" + job + "_1.out");
        EXPECT_NE(log.find("magic-series-exact: stopped by SIG"), std::string::npos) << name << ": " << log;
        EXPECT_EQ(log.find("cancelled;"), std::string::npos) << name << ": " << log;
        EXPECT_EQ(log.find("pending execution"), std::string::npos) << name << ": queued again twice:\n" << log;
        // The joined count, checked modulo primes drawn afresh: a fraction of counting it again.
        const Outcome checked = shell("magic-series-exact --state " + state + " --join " + order +
                                          " | magic-series-exact --method stream --check -",
                                      jobs);
        EXPECT_EQ(checked.exitStatus, 0) << name << ": " << checked.err;
        EXPECT_EQ(checked.out,
                  "checked 1 order against 16 primes, and the leading digits of 1 against the expansion: all agree\n")
            << name;
    }
}

}  // namespace
