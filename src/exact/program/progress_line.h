// On a terminal, a line on standard error telling how far a slow order has got and about how long it still needs;
// erased before each count is printed. Never shown for an order that takes less than a second, and never on
// standard output.
#pragma once

#include <chrono>
#include <cstddef>

namespace magic_series {

struct ProgressLine {
    bool terminal = false;  // shown only where standard error is a terminal
    std::chrono::steady_clock::time_point runStart = std::chrono::steady_clock::now();
    int order = -1;
    std::chrono::steady_clock::time_point orderStart;
    std::size_t shownLength = 0;
};

// A line that shows itself only where standard error is a terminal.
ProgressLine progressOnTerminal();

// "order 700: 37%, about 2 min left"; with several orders, the time left is that of all of them:
// "order 700: 37%, all orders: 81%, about 40 min left". A run's fraction below 0 means a single order.
void showProgress(ProgressLine& line, int order, double orderFraction, double runFraction);

void eraseProgress(ProgressLine& line);

}  // namespace magic_series
