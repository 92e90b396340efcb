/*
 * Draws one line on standard error and rewrites it in place, the carriage return before each text
 * taking the cursor back to its start. The caller's ListProgress carries the time of the last
 * redraw and the longest length shown between calls, so the same object has to go to showProgress
 * and then to eraseProgress.
 */
#include "list/list_progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "common/durations.h"

namespace magic_series {

std::string progressText(int n, double fraction, double elapsed)
{
    std::string text = "order " + std::to_string(n) + ": ";
    if (fraction < 0) {
        return text + "at work";
    }
    text += std::to_string(static_cast<int>(100 * fraction)) + "%";
    if (fraction <= 0 || elapsed < 1) {
        return text;
    }
    // At 0.25 after 60 seconds, 60 * 0.75 / 0.25 gives 180 seconds.
    return text + ", " + timeLeft(elapsed * (1 - fraction) / fraction);
}

ListProgress progressOnTerminal()
{
    return {.terminal = isatty(STDERR_FILENO) != 0};
}

void showProgress(ListProgress& progress, int n, double fraction)
{
    const auto now = std::chrono::steady_clock::now();
    if (!progress.terminal || now - progress.lastShown < std::chrono::milliseconds(200)) {
        return;
    }
    progress.lastShown = now;
    const std::string text = progressText(n, fraction, std::chrono::duration<double>(now - progress.start).count());
    const int length = std::fprintf(stderr, "\r%s", text.c_str()) - 1;
    // Blanks cover what a longer text before would leave showing.
    if (length < progress.shownLength) {
        std::fprintf(stderr, "%*s", progress.shownLength - length, "");
    }
    progress.shownLength = std::max(progress.shownLength, length);
}

void eraseProgress(const ListProgress& progress)
{
    if (progress.shownLength > 0) {
        std::fprintf(stderr, "\r%*s\r", progress.shownLength, "");
    }
}

}  // namespace magic_series
