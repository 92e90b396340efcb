// Runs a built program as a separate process, as its users do, and gathers what it writes.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

enum class Output { pipe, devFull, closedPipe };

struct Outcome {
    int exitStatus = -1;  // -1 unless the process exited normally
    int signal = 0;       // the signal that ended it, if any
    std::string out;
    std::string err;
};

// Waits for `child` and records how it ended.
void waitForExit(pid_t child, Outcome& outcome);

// Starts `program` with standard input at end of input and standard output as `output`. A non-zero
// `addressSpaceLimit` caps the child's address space in bytes.
Outcome
runProgram(const char* program, const std::vector<std::string>& arguments, Output output, rlim_t addressSpaceLimit = 0);

// Reads from `source` until `wanted` has appeared or `deadline` has passed.
bool readUntil(int source,
               const std::string& wanted,
               std::string& seen,
               std::chrono::steady_clock::time_point deadline);
