// The progress line on standard error, rewritten in place with a carriage return.
#include "exact/program/progress_line.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "common/durations.h"
#include "common/messages.h"
#include "exact/program/output.h"

namespace magic_series {

// Builds the progress line and shows it on a terminal, or logs it at intervals elsewhere. The
// caller keeps one ProgressLine and passes it to each call: showProgress updates its text, clocks
// and shown length, eraseProgress blanks what was shown, and logProgressAtSave reuses the last
// text.
ProgressLine progressOnTerminal(double logEvery)
{
    ProgressLine line;
    line.terminal = isatty(STDERR_FILENO) != 0;
    line.logEvery = logEvery;
    return line;
}

void showProgress(ProgressLine& line, int order, double orderFraction, double runFraction)
{
    const auto now = std::chrono::steady_clock::now();
    // A change of order restarts that order's clock; eraseProgress sets -1, so even the same order
    // starts afresh after it.
    if (order != line.order) {
        line.order = order;
        line.orderStart = now;
    }
    const double orderElapsed = std::chrono::duration<double>(now - line.orderStart).count();
    const auto percent = [](double fraction) {
        // Held at 99, so that work still going on never reads 100%.
        return std::to_string(std::clamp(static_cast<int>(fraction * 100.0), 0, 99)) + "%";
    };
    std::string text = "order " + std::to_string(order) + ": " + percent(orderFraction);
    double elapsed = orderElapsed;
    double fraction = orderFraction;
    if (runFraction >= 0.0) {
        text += ", all orders: " + percent(runFraction);
        elapsed = std::chrono::duration<double>(now - line.runStart).count();
        fraction = runFraction;
    }
    // Assumes a steady pace: 60 s for a fraction of 0.25 leaves 60 * 0.75 / 0.25 = 180 s. Near 0
    // the quotient would be wild, and at 0 a division by zero.
    if (fraction > 0.001) {
        text += ", " + timeLeft(elapsed * (1.0 - fraction) / fraction);
    }
    line.text = text;
    // lastLogged begins as the run's start, so the first line comes only after a full interval.
    if (!line.terminal && line.logEvery > 0 &&
        std::chrono::duration<double>(now - line.lastLogged).count() >= line.logEvery) {
        complain(text);
        line.lastLogged = now;
    }
    if (!line.terminal || orderElapsed < 1.0) {
        return;
    }
    const std::size_t shown = text.size();
    text.resize(std::max(shown, line.shownLength), ' ');  // blanks over the end of a longer line before
    std::fprintf(stderr, "\r%s", text.c_str());
    std::fflush(stderr);
    // The length without the padding, or the line could never get shorter again.
    line.shownLength = shown;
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

void logProgressAtSave(const ProgressLine& line)
{
    if (!line.terminal && !line.text.empty()) {
        complain("saved; " + line.text);
    }
}

}  // namespace magic_series
