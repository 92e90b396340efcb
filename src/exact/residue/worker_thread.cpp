/*
 * Each thread gets one mapping, a guard page with its stack above, which is unmapped only after
 * pthread_join, since the thread runs on it until then.
 */
#include "exact/residue/worker_thread.h"

#include <sys/mman.h>
#include <unistd.h>

namespace magic_series {

bool startWorkerThread(WorkerThread& worker, void* (*entry)(void*), void* argument)
{
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // With 4 KiB pages this is 4194304 + 4096 = 4198400 bytes, kept because munmap needs the full
    // length later.
    worker.mapped = workerStackSize + page;
    worker.mapping =
        mmap(nullptr, worker.mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (worker.mapping == MAP_FAILED) {
        worker.mapping = nullptr;
        return false;
    }
    mprotect(worker.mapping, page, PROT_NONE);  // an overflow meets this page, not other memory
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // The C library adds no guard to a stack supplied by the caller, hence the page left out below
    // it.
    pthread_attr_setstack(&attributes, static_cast<char*>(worker.mapping) + page, workerStackSize);
    const int error = pthread_create(&worker.id, &attributes, entry, argument);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        munmap(worker.mapping, worker.mapped);
        worker.mapping = nullptr;
        return false;
    }
    return true;
}

void joinWorkerThread(WorkerThread& worker)
{
    pthread_join(worker.id, nullptr);
    munmap(worker.mapping, worker.mapped);
    worker.mapping = nullptr;
}

}  // namespace magic_series
