// The state folder's files as the tests read, name, change and watch them.
#include "state_folder_files.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

namespace magic_series {

namespace fs = std::filesystem;

// Gives tests a state folder as data: a snapshot maps names to contents and inodes, and the
// counting helpers work on that snapshot, not on the disk. Other helpers build file names and
// checksum lines, so that tests can alter files. To catch a run at a chosen moment, one loop
// watches the folder with inotify and hands new names to a callback until it returns true;
// stoppedWhen and heldWhen differ in what that callback does to the process.
FolderState folderState(const std::string& folder)
{
    FolderState files;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        struct stat status {};
        // lstat looks at a link itself, so links are not followed; opening a FIFO to read it would
        // block until a writer came.
        lstat(entry.path().c_str(), &status);
        files[entry.path().filename()] = {S_ISREG(status.st_mode) ? readFile(entry.path()) : "", status.st_ino};
    }
    return files;
}

bool isStreamFile(const std::string& name)
{
    // With a start of 0, rfind can match only at the front:
    // "dimension-3-stream-group-0-to-12.v3.txt" does not count, nor does a name with a leading
    // dot.
    return name.rfind("stream-group-", 0) == 0 && name.size() > 7 && name.substr(name.size() - 7) == ".v3.txt";
}

std::size_t groupFiles(const FolderState& files)
{
    std::size_t count = 0;
    for (const auto& [name, file] : files) {
        count += name.rfind("order-", 0) == 0 || isStreamFile(name) ? 1 : 0;
    }
    return count;
}

std::string withoutSaveLines(const std::string& err)
{
    std::string kept;
    for (std::size_t at = 0; at < err.size();) {
        // Without a final newline, find gives npos and the minimum falls back to the last index:
        // for "ab\ncd", end is 3, then min(npos, 4) + 1 = 5, the size. Empty text never gets here,
        // so size() - 1 cannot wrap.
        const std::size_t end = std::min(err.find('\n', at), err.size() - 1) + 1;
        const std::string line = err.substr(at, end - at);
        if (line.rfind("magic-series-exact: saved; ", 0) != 0) {
            kept += line;
        }
        at = end;
    }
    return kept;
}

std::size_t hiddenFiles(const FolderState& files)
{
    std::size_t count = 0;
    for (const auto& [name, file] : files) {
        count += name.rfind('.', 0) == 0 && name.rfind(".lock.", 0) != 0 ? 1 : 0;
    }
    return count;
}

std::string groupFile(int order, int group)
{
    return "order-" + std::to_string(order) + "-group-" + std::to_string(group) + ".v2.txt";
}

std::string streamFile(int group, int largestOrder)
{
    return "stream-group-" + std::to_string(group) + "-to-" + std::to_string(largestOrder) + ".v3.txt";
}

std::string recurrenceFile(int group, int order)
{
    return "recurrence-group-" + std::to_string(group) + "-to-" + std::to_string(order) + ".v3.txt";
}

std::string crc32Line(const std::string& body)
{
    char line[32];
    std::snprintf(
        line,
        sizeof line,
        "crc32 %08lx\n",
        crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    return line;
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

void overwrite(const std::string& path, const std::string& contents)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

std::string withChecksumRedone(const std::string& text)
{
    // Cuts at the last "crc32 "; text without one is kept whole and gains a line.
    const std::string body = text.substr(0, text.rfind("crc32 "));
    return body + crc32Line(body);
}

std::size_t streamSaves(const FolderState& files)
{
    std::size_t count = 0;
    for (const auto& [name, file] : files) {
        count += name.size() > 5 && name.substr(name.size() - 5) == ".save" && name[0] != '.' ? 1 : 0;
    }
    return count;
}

namespace {

// A run with state folder `state` (made first, so that it can be watched from the start), each file made in the folder
// handed to `madeFile` with the run's process until it returns true. The outcome is that of the run, whose standard
// error is kept beside the folder.
Outcome watchedRun(const std::string& state,
                   const std::vector<std::string>& arguments,
                   const std::function<bool(pid_t run, const std::string& madeFile)>& madeFile)
{
    fs::create_directory(state);
    const int watch = inotify_init1(IN_CLOEXEC);
    // Must precede the fork, or early files would be missed. A file renamed into the folder raises
    // only IN_MOVED_TO, hence both events.
    inotify_add_watch(watch, state.c_str(), IN_CREATE | IN_MOVED_TO);
    const pid_t child = fork();
    const std::string errors = state + ".err";
    if (child == 0) {
        freopen("/dev/null", "w", stdout);
        freopen(errors.c_str(), "w", stderr);
        execProgram(MAGIC_SERIES_EXACT_PROGRAM, withState(state, arguments));
    }
    Outcome outcome;
    alignas(inotify_event) char events[64 * 1024];
    bool done = false;
    while (!done) {
        pollfd watched{watch, POLLIN, 0};
        if (poll(&watched, 1, 100) == 0) {
            siginfo_t ended{};
            // WNOHANG leaves si_pid at 0 while the run goes on; WNOWAIT leaves an ended run
            // unreaped, so that waitForExit can still collect its status.
            if (waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 ||
                ended.si_pid == child) {
                break;  // ended by itself, or it cannot be waited for
            }
            continue;
        }
        const ssize_t got = read(watch, events, sizeof events);
        for (ssize_t at = 0; at < got && !done;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            done = event->len > 0 && madeFile(child, event->name);
            // Events vary in length: each is a header followed by len bytes of padded name.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    close(watch);
    waitForExit(child, outcome);
    outcome.err = readFile(errors);
    return outcome;
}

}  // namespace

Outcome stoppedWhen(const std::string& state,
                    const std::vector<std::string>& arguments,
                    int signal,
                    const std::function<bool(const std::string& madeFile)>& stopNow)
{
    return watchedRun(state, arguments, [&](pid_t run, const std::string& madeFile) {
        if (!stopNow(madeFile)) {
            return false;
        }
        // The run has not been reaped yet, so its process number cannot have passed to another
        // process, even if it has just ended.
        kill(run, signal);
        return true;
    });
}

Outcome heldWhen(const std::string& state,
                 const std::vector<std::string>& arguments,
                 const std::function<bool(const std::string& madeFile)>& holdNow,
                 const std::function<void()>& meanwhile)
{
    return watchedRun(state, arguments, [&](pid_t run, const std::string& madeFile) {
        if (!holdNow(madeFile)) {
            return false;
        }
        kill(run, SIGSTOP);
        siginfo_t held{};
        // kill returns before the stop has taken hold, so wait for it; WEXITED keeps this from
        // hanging if the run ended first.
        waitid(P_PID, static_cast<id_t>(run), &held, WSTOPPED | WEXITED | WNOWAIT);  // every thread has stopped
        meanwhile();
        kill(run, SIGCONT);
        return true;
    });
}

std::function<bool(const std::string&)> afterStreamFiles(int count)
{
    // std::function copies its callable; the shared pointer makes all copies advance one count. A
    // second run needs a fresh function, as the count never restarts.
    auto seen = std::make_shared<int>(0);
    return [=](const std::string& name) {
        // Other names leave the count alone, and equality makes this true once only: with count 2,
        // a lock file and two stream files give false, false, true.
        return isStreamFile(name) && ++*seen == count;
    };
}

}  // namespace magic_series
