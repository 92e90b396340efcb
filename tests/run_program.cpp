/*
 * Runs programs in child processes for tests and collects their output, exit status or signal, and
 * peak memory. The child made by runProgram sets up its descriptors and limits and then becomes
 * the program through execProgram; the parent drains the pipes to their end and only then reaps
 * through waitForExit. For a child that is still running, readUntil and waitUntilCaught wait up to
 * a deadline. The rest supplies scratch folders and a table of kernel names matched to the
 * processor's flags.
 */
#include "run_program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

void execProgram(const char* program, const std::vector<std::string>& arguments)
{
    // The array points into the caller's strings without copying, which holds because a successful
    // execv replaces the process before they can go away.
    std::vector<char*> argv{const_cast<char*>(program)};
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    execv(program, argv.data());
    // Reached only if execv failed. 127 is what a shell reports for a command not found, and _exit
    // skips the exit handlers and buffered output inherited from the test process.
    _exit(127);
}

void waitForExit(pid_t child, Outcome& outcome)
{
    int status = 0;
    rusage usage{};
    // Reaps the child and gets the usage of this child alone, not a total over every child so far.
    wait4(child, &status, 0, &usage);
    outcome.peakResidentKiB = usage.ru_maxrss;
    // Only one of the two branches applies, so the other field of the outcome keeps its initial
    // value.
    if (WIFEXITED(status)) {
        outcome.exitStatus = WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        outcome.signal = WTERMSIG(status);
    }
}

Outcome
runProgram(const char* program, const std::vector<std::string>& arguments, Output output, rlim_t addressSpaceLimit)
{
    int outPipe[2];
    int errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    char outFile[] = "/tmp/run-program-out-XXXXXX";
    const bool toFile = output == Output::smallFile || output == Output::appendingToSmallFile;
    // mkstemp fills in the X's of outFile before the fork, so the child can open the same file by
    // name while the parent keeps this descriptor to read the result.
    const int outFileDescriptor = toFile ? mkstemp(outFile) : -1;
    if (output == Output::appendingToSmallFile) {
        const std::string before = textBeforeAppending;
        if (write(outFileDescriptor, before.data(), before.size()) != static_cast<ssize_t>(before.size())) {
            ADD_FAILURE() << "cannot write " << outFile;
        }
    }
    const pid_t child = fork();
    if (child == 0) {
        std::signal(SIGPIPE, SIG_DFL);  // as a shell would start it, whatever this test process does
        // A program that reads its input gets end of file at once instead of waiting on the
        // terminal.
        const int input = open("/dev/null", O_RDONLY);
        dup2(input, STDIN_FILENO);
        if (output == Output::devFull) {
            dup2(open("/dev/full", O_WRONLY), STDOUT_FILENO);
        } else if (output == Output::closed) {
            close(STDOUT_FILENO);
        } else if (toFile) {
            // An ignored signal stays ignored across exec; with the default action, a write beyond
            // the limit ends the program by SIGXFSZ unless it arranges otherwise.
            std::signal(SIGXFSZ, SIG_DFL);
            const rlimit limit{smallFileSize, smallFileSize};
            setrlimit(RLIMIT_FSIZE, &limit);
            const int flags = output == Output::appendingToSmallFile ? O_WRONLY | O_APPEND : O_WRONLY;
            dup2(open(outFile, flags), STDOUT_FILENO);
        } else {
            dup2(outPipe[1], STDOUT_FILENO);
        }
        dup2(errPipe[1], STDERR_FILENO);
        // This copy of the read end must go too: in the closedPipe case it would still count as a
        // reader, and writing would not raise SIGPIPE.
        close(outPipe[0]);
        close(outPipe[1]);
        close(errPipe[0]);
        close(errPipe[1]);
        // Zero means no limit. Limits set here survive exec and so bind the program.
        if (addressSpaceLimit != 0) {
            const rlimit limit{addressSpaceLimit, addressSpaceLimit};
            setrlimit(RLIMIT_AS, &limit);
            // New threads reserve as much stack as this allows; 8 MiB each would leave no room under small limits.
            const rlimit stack{threadStackLimit, threadStackLimit};
            setrlimit(RLIMIT_STACK, &stack);
        }
        execProgram(program, arguments);
    }
    // While the parent held a write end, read would never report end of file and the loop below
    // would not finish.
    close(outPipe[1]);
    close(errPipe[1]);
    if (output == Output::closedPipe) {
        close(outPipe[0]);  // nobody will ever read
        // poll skips negative descriptors, and the loop takes them as finished.
        outPipe[0] = -1;
    }

    Outcome outcome;
    pollfd sources[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&outcome.out, &outcome.err};
    // Both pipes are served together, since a program blocked on one full pipe would never close
    // the other.
    while (sources[0].fd >= 0 || sources[1].fd >= 0) {
        poll(sources, 2, -1);
        for (int i = 0; i < 2; ++i) {
            // Any event counts, not just POLLIN: a hangup with no data left arrives as POLLHUP,
            // and read then returns 0.
            if (sources[i].fd >= 0 && sources[i].revents != 0) {
                char buffer[4096];
                const ssize_t got = read(sources[i].fd, buffer, sizeof buffer);
                if (got > 0) {
                    sinks[i]->append(buffer, static_cast<std::size_t>(got));
                } else {
                    close(sources[i].fd);
                    sources[i].fd = -1;
                }
            }
        }
    }
    waitForExit(child, outcome);
    if (outFileDescriptor >= 0) {
        char buffer[4096];
        // In the file modes nothing came through the pipe, so the size of out is also the next
        // file offset. A 5000-byte file gives 4096 bytes at 0, 904 at 4096, then none at 5000.
        for (ssize_t got = pread(outFileDescriptor, buffer, sizeof buffer, 0); got > 0;
             got = pread(outFileDescriptor, buffer, sizeof buffer, static_cast<off_t>(outcome.out.size()))) {
            outcome.out.append(buffer, static_cast<std::size_t>(got));
        }
        close(outFileDescriptor);
        unlink(outFile);
    }
    return outcome;
}

// Searches all the text gathered so far, so a match split over two reads is found and one already
// in `seen` needs no read. False means the deadline passed, the source ended or a call failed;
// what was read stays in `seen`.
bool readUntil(int source, const std::string& wanted, std::string& seen, std::chrono::steady_clock::time_point deadline)
{
    while (seen.find(wanted) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd waiting{source, POLLIN, 0};
        if (left.count() <= 0 || poll(&waiting, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char buffer[4096];
        const ssize_t got = read(source, buffer, sizeof buffer);
        if (got <= 0) {
            return false;
        }
        seen.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

// Returns true once the child has handlers for all the given signals, so that sending one no
// longer triggers its default action.
bool waitUntilCaught(pid_t child, const std::vector<int>& signals, std::chrono::steady_clock::time_point deadline)
{
    unsigned long long wanted = 0;
    for (const int signal : signals) {
        // Signal n is bit n - 1 of the kernel's mask: SIGINT (2) gives 0x2 and SIGTERM (15) gives
        // 0x4000, together 0x4002.
        wanted |= 1ULL << (signal - 1);
    }
    const std::string status = "/proc/" + std::to_string(child) + "/status";
    for (;;) {
        const std::string text = readFile(status);
        if (text.empty()) {
            return false;  // gone, and reaped
        }
        std::istringstream lines(text);
        unsigned long long caught = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("SigCgt:", 0) == 0) {
                caught = std::stoull(line.substr(7), nullptr, 16);
            }
        }
        // Zeroed because waitid also returns 0 when the child has not ended; si_pid then tells the
        // two apart.
        siginfo_t ended{};
        if ((caught & wanted) == wanted) {
            return true;
        }
        // WNOWAIT leaves an ended child unreaped, so a later waitForExit can still collect its
        // status.
        if (std::chrono::steady_clock::now() >= deadline ||
            (waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
             ended.si_pid == child)) {
            return false;
        }
        usleep(200);
    }
}

// A file that cannot be opened yields an empty string, which waitUntilCaught relies on to notice a
// vanished process.
std::string readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TemporaryFolder::TemporaryFolder()
{
    char pattern[] = "/tmp/magic-series-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
        // The path stays empty, which tells the destructor there is nothing to remove.
        return;
    }
    // mkdtemp creates the folder for its owner alone; this lets other users list and enter it.
    chmod(pattern, 0755);
    path = pattern;
}

TemporaryFolder::~TemporaryFolder()
{
    if (!path.empty()) {
        std::error_code ignored;
        // A test may have taken away the owner's rights, without which the contents could not be
        // deleted. The error_code overloads report failure without throwing from the destructor.
        std::filesystem::permissions(
            path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(path, ignored);
    }
}

// Whether the first processor in /proc/cpuinfo has `flag`.
bool processorHas(const std::string& flag)
{
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.rfind("flags", 0) == 0) {
            std::istringstream words(line.substr(line.find(':') + 1));
            for (std::string word; words >> word;) {
                // Whole words are compared, so "avx" does not match "avx2".
                if (word == flag) {
                    return true;
                }
            }
            return false;
        }
    }
    return false;
}

// Pairs each kernel name with whether it can run here and the message expected if not. With AVX2
// but no AVX-512, the messages list "portable, avx2"; "fast" is refused on every processor.
std::vector<KernelCase> kernelCasesHere()
{
#if defined(__x86_64__)
    const bool hasAvx2 = processorHas("avx2");
    const bool hasAvx512 = processorHas("avx512f");
#else
    const bool hasAvx2 = false;
    const bool hasAvx512 = false;
#endif
    const std::string runs = std::string("portable") + (hasAvx2 ? ", avx2" : "") + (hasAvx512 ? ", avx512" : "");
    return {
        {"portable", true, ""},
        {"avx2", hasAvx2, "MAGIC_SERIES_KERNEL=avx2: this processor cannot run it; it runs " + runs},
        {"avx512", hasAvx512, "MAGIC_SERIES_KERNEL=avx512: this processor cannot run it; it runs " + runs},
        {"fast",
         false,
         "MAGIC_SERIES_KERNEL=fast is not a kernel: avx512, avx2 or portable (this processor runs " + runs + ")"},
    };
}

// Each kernel this processor runs counts what the default one does; one it cannot run, or a name that is no kernel,
// is refused before any work, in one line with status 2, never replaced by another.
