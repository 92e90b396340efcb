// Threads that run on stacks of the program's own, given back whole when they are joined. The C library keeps the
// stacks it makes for threads that have ended, and where address space is limited, such a kept stack could be what
// a group worked out alone needs.
#pragma once

#include <pthread.h>

#include <cstddef>

namespace magic_series {

// Each thread's stack: 4 MiB of address space, little of it used.
inline constexpr std::size_t workerStackSize = std::size_t{4} << 20;

struct WorkerThread {
    pthread_t id{};
    void* mapping = nullptr;
    std::size_t mapped = 0;
};

// Starts `entry(argument)` on a thread of its own; false, with nothing started, when it cannot be had.
bool startWorkerThread(WorkerThread& worker, void* (*entry)(void*), void* argument);

// Waits for the thread to end, and gives back its stack.
void joinWorkerThread(WorkerThread& worker);

}  // namespace magic_series
