// On a terminal, a line on standard error telling how far a slow order has got and about how long it still needs;
// erased before each count is printed. Never shown for an order that takes less than a second, and never on
// standard output.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace magic_series {

struct ProgressLine {
    bool terminal = false;  // shown only where standard error is a terminal
    std::chrono::steady_clock::time_point runStart = std::chrono::steady_clock::now();
    // Where it is not (a batch job's log): every this many seconds, the line as it stands, a line each; 0: never.
    double logEvery = 0;
    std::chrono::steady_clock::time_point lastLogged = runStart;
    int order = -1;
    std::chrono::steady_clock::time_point orderStart;
    std::size_t shownLength = 0;
    std::string text;  // the line as it stands, shown or not
};

// A line that shows itself only where standard error is a terminal; elsewhere, with `logEvery` above 0 seconds
// (--progress), written as a line of its own that often: "magic-series-exact: order 700: 37%, about 2 min left".
ProgressLine progressOnTerminal(double logEvery = 0);

// "order 700: 37%, about 2 min left"; with several orders, the time left is that of all of them:
// "order 700: 37%, all orders: 81%, about 40 min left". A run's fraction below 0 means a single order.
void showProgress(ProgressLine& line, int order, double orderFraction, double runFraction);

void eraseProgress(ProgressLine& line);

// Where standard error is not a terminal (a batch job's log), the line as it stands, as a line of its own after a
// save: "magic-series-exact: saved; order 700: 37%, about 2 min left".
void logProgressAtSave(const ProgressLine& line);

}  // namespace magic_series
