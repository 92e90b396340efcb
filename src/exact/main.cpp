// magic-series-exact: the exact number of magic series of each order asked for, one "order count" line each.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "exact/count_orders.h"
#include "exact/exact_count.h"
#include "exact/order_arguments.h"

namespace {

using namespace magic_series;

const std::string usageLine =
    "magic-series-exact [ORDER | FIRST-LAST]... (orders 0 to " + std::to_string(maxExactOrder) + ")";

void printHelp()
{
    std::printf("Usage: %s\n"
                "Prints the exact number of magic series of each order asked for: sets of n distinct integers\n"
                "from 1 to n*n whose sum is n(n*n+1)/2. One line per order, in ascending order, as soon as it is\n"
                "known: the order, one blank, the count. Without arguments: orders 2 to 25.\n"
                "\n"
                "  -h, --help     print this help and exit\n"
                "  -V, --version  print the version and exit\n"
                "\n"
                "Exit status: 0 when every count is printed; 1 when the output cannot be written or memory runs\n"
                "out; 2 for an argument that is not an order or a range of orders.\n",
                usageLine.c_str());
}

// On a terminal, a line on standard error telling how far a slow order has got; erased before each count is
// printed. Never shown for an order that takes less than a second, and never on standard output.
struct ProgressLine {
    bool terminal = false;
    int order = -1;
    std::chrono::steady_clock::time_point orderStart;
    std::size_t shownLength = 0;
};

void showProgress(ProgressLine& line, int order, double fraction)
{
    const auto now = std::chrono::steady_clock::now();
    if (order != line.order) {
        line.order = order;
        line.orderStart = now;
    }
    if (!line.terminal || now - line.orderStart < std::chrono::seconds(1)) {
        return;
    }
    const int percent = std::clamp(static_cast<int>(fraction * 100.0), 0, 99);
    const std::string text = "order " + std::to_string(order) + ": " + std::to_string(percent) + "%";
    std::fprintf(stderr, "\r%s", text.c_str());
    std::fflush(stderr);
    line.shownLength = text.size();
}

void eraseProgress(ProgressLine& line)
{
    if (line.shownLength > 0) {
        std::fprintf(stderr, "\r%s\r", std::string(line.shownLength, ' ').c_str());
        std::fflush(stderr);
        line.shownLength = 0;
    }
    line.order = -1;
}

int usedThreads()
{
    const unsigned available = std::thread::hardware_concurrency();
    return available >= 2 ? 2 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const OrderRequest request = readOrderArguments(std::vector<std::string>(argv + 1, argv + argc));
    switch (request.action) {
    case OrderRequest::Action::refuse:
        std::fprintf(stderr, "magic-series-exact: %s; usage: %s\n", request.error.c_str(), usageLine.c_str());
        return 2;
    case OrderRequest::Action::help:
        printHelp();
        return std::fflush(stdout) == 0 ? 0 : 1;
    case OrderRequest::Action::version:
        std::printf("magic-series-exact %s\n", MAGIC_SERIES_VERSION);
        return std::fflush(stdout) == 0 ? 0 : 1;
    case OrderRequest::Action::count:
        break;
    }

    ProgressLine progress;
    progress.terminal = isatty(STDERR_FILENO) != 0;
    int writeError = 0;
    const auto printCount = [&](int order, const mpz_class& count) {
        eraseProgress(progress);
        const std::string line = std::to_string(order) + " " + count.get_str() + "\n";
        if (std::fputs(line.c_str(), stdout) == EOF || std::fflush(stdout) != 0) {
            writeError = errno;
            return false;
        }
        return true;
    };
    const auto onProgress = [&](int order, double fraction) {
        showProgress(progress, order, fraction);
    };

    int failedOrder = 0;
    const CountOutcome outcome = countOrders(request.orders, usedThreads(), printCount, onProgress, failedOrder);
    eraseProgress(progress);
    if (outcome == CountOutcome::stopped) {
        std::fprintf(stderr, "magic-series-exact: cannot write the counts: %s\n", std::strerror(writeError));
        return 1;
    }
    if (outcome == CountOutcome::outOfMemory) {
        std::fprintf(stderr, "magic-series-exact: not enough memory to count order %d\n", failedOrder);
        return 1;
    }
    return 0;
}
