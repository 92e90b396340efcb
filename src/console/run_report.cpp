// Drives the sweep level by level and prints each order's count as soon as its level is done.
#include "console/run_report.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "common/kernel_choice.h"

#include "console/report_format.h"
#include "counting/count_table.h"
#include "counting/table_memory.h"

namespace magic_series {

namespace {

// A reader that goes away (a closed pipe) must not kill the run: writes then just fail.
void ignoreBrokenPipe()
{
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

// Standard output is line-buffered on a terminal, so there each line shows as its level completes; elsewhere it is
// held in one buffer, which the prompt writes out in one go rather than in 27 writes. A failed write changes nothing.
void print(const std::string& text)
{
    std::fputs(text.c_str(), stdout);
}

// The prompt has no line end, so it goes out by hand: it must be seen before the wait.
void printAndWriteOut(const std::string& text)
{
    print(text);
    std::fflush(stdout);
}

// A kernel named that this processor cannot run is refused before any work, rather than replaced by another. Only a
// refusal allocates, to word itself; without the memory for that it is said in fewer words.
bool chooseSweepKernel()
{
    const char* named = std::getenv(kernelVariable);
    try {
        const KernelChoice choice = chooseKernel(named);
        if (!choice.refusal.empty()) {
            std::fprintf(stderr, "magic-series: %s\n", choice.refusal.c_str());
            return false;
        }
        useKernel(choice.kernel);
        return true;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "magic-series: %s names no kernel this processor runs\n", kernelVariable);
        return false;
    }
}

}  // namespace

int runReport()
{
    ignoreBrokenPipe();

    if (!chooseSweepKernel()) {
        return 2;
    }

    // Not cleared: every cell is written before it is read.
    CountTable* table = allocateCountTable();
    if (table == nullptr) {
        std::fprintf(stderr, "magic-series: cannot allocate the count table (%zu bytes)\n", sizeof(CountTable));
        return 1;
    }

    print(reportHeading);
    const auto start = std::chrono::steady_clock::now();

    OrderBounds bounds;
    computeOrderBounds(bounds);
    seedFirstLevel(*table, bounds);
    for (int j = 2; j <= maxOrder; ++j) {
        sweepLevel(*table, bounds, j);
        print(orderLine(j, seriesCount(*table, bounds, j)));
    }

    const auto stop = std::chrono::steady_clock::now();
    print(timeLine(std::chrono::duration<double, std::milli>(stop - start).count()));

    releaseCountTable(table);
    printAndWriteOut(pressEnterPrompt);
    std::getchar();  // waits for Enter on a terminal; returns at once at end of input
    return 0;
}

}  // namespace magic_series
