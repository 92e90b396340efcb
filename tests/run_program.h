// Runs a built program as a separate process, as its users do, and gathers what it writes.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

// Where the program's standard output goes: a pipe that is read; /dev/full; a pipe nobody reads; no descriptor at
// all; a new regular file that may grow to smallFileSize bytes only (a write past that raises SIGXFSZ, as a shell's
// `ulimit -f` makes it); the same limit on a file that holds textBeforeAppending and is opened for appending, as
// `>>` opens it. Outcome::out is then what the file holds in the end.
enum class Output { pipe, devFull, closedPipe, closed, smallFile, appendingToSmallFile };

inline constexpr rlim_t smallFileSize = 1024;

inline constexpr const char* textBeforeAppending = "results of an earlier run\n";

inline constexpr rlim_t threadStackLimit = rlim_t{256} << 10;

struct Outcome {
    int exitStatus = -1;  // -1 unless the process exited normally
    int signal = 0;       // the signal that ended it, if any
    std::string out;
    std::string err;
    long peakResidentKiB = 0;  // the most memory it held at once
};

// In a forked child: runs `program` with `arguments` in its place, or ends the child with status 127.
[[noreturn]] void execProgram(const char* program, const std::vector<std::string>& arguments);

// Waits for `child` and records how it ended.
void waitForExit(pid_t child, Outcome& outcome);

// Starts `program` with standard input at end of input and standard output as `output`. A non-zero
// `addressSpaceLimit` caps the child's address space in bytes, and its stacks, each thread's too, at
// threadStackLimit.
Outcome
runProgram(const char* program, const std::vector<std::string>& arguments, Output output, rlim_t addressSpaceLimit = 0);

// Reads from `source` until `wanted` has appeared or `deadline` has passed.
bool readUntil(int source,
               const std::string& wanted,
               std::string& seen,
               std::chrono::steady_clock::time_point deadline);

// Waits until `child` catches each of `signals` (the caught signals of /proc/PID/status), so that a signal sent then
// meets the program's own handler, not the default of a process still starting. False if `child` ends first, or
// has not caught them by `deadline`. `child` may also be another's process, then seen to end when it is gone.
bool waitUntilCaught(pid_t child, const std::vector<int>& signals, std::chrono::steady_clock::time_point deadline);

// The whole contents of a file; empty if it cannot be read.
std::string readFile(const std::string& path);

// A new empty folder under /tmp, open to every user, removed with all it holds at the end of the scope.
struct TemporaryFolder {
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    std::string path;
};

// Whether the first processor in /proc/cpuinfo has `flag`: which kernels a program should run here.
bool processorHas(const std::string& flag);

// A value of MAGIC_SERIES_KERNEL, whether this processor runs it, and the line after the program's name that refuses
// it where it does not.
struct KernelCase {
    std::string name;
    bool runsHere = false;
    std::string refusal;
};

// portable, avx2 and avx512 as this processor takes them, and a name that is no kernel.
std::vector<KernelCase> kernelCasesHere();
