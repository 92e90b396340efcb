// The progress line of a long list on standard error, where it is a terminal: how far the list has got and about how
// long it still needs.
#pragma once

#include <chrono>
#include <string>

namespace magic_series {

// The progress line of a list of order n that has got as far as `fraction` (below 0 where its length is not known)
// in `elapsed` seconds: "order 9: 37%, about 4 min left", the time left once a second has gone.
std::string progressText(int n, double fraction, double elapsed);

// The line shown a few times a second, and blanked out at the end.
struct ListProgress {
    bool terminal = false;  // standard error is a terminal: else nothing is shown
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point lastShown = start;
    int shownLength = 0;
};

// A progress line that shows where standard error is a terminal.
ListProgress progressOnTerminal();

void showProgress(ListProgress& progress, int n, double fraction);

void eraseProgress(const ListProgress& progress);

}  // namespace magic_series
