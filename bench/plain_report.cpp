// The report as plainly as it can be made: the one-row sweep on a table from operator new, each text printed as it
// comes. It prints what magic-series prints; the baseline for timing that program as a whole process.
#include <chrono>
#include <cstdio>

#include "console/report_format.h"
#include "counting/count_table.h"
#include "counting/reference_sweep.h"

int main()
{
    using namespace magic_series;
    CountTable* table = new CountTable;
    std::fputs(reportHeading, stdout);
    const auto start = std::chrono::steady_clock::now();
    OrderBounds bounds;
    computeOrderBounds(bounds);
    seedFirstLevel(*table, bounds);
    for (int j = 2; j <= maxOrder; ++j) {
        referenceSweepLevel(*table, bounds, j);
        std::fputs(orderLine(j, seriesCount(*table, bounds, j)).c_str(), stdout);
        std::fflush(stdout);
    }
    const auto stop = std::chrono::steady_clock::now();
    std::fputs(timeLine(std::chrono::duration<double, std::milli>(stop - start).count()).c_str(), stdout);
    delete table;
    std::fputs(pressEnterPrompt, stdout);
    std::fflush(stdout);
    std::getchar();
    return 0;
}
