// The progress line on standard error, rewritten in place with a carriage return.
#include "exact/program/progress_line.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "exact/program/output.h"

namespace magic_series {

namespace {

// "3 h 12 min", "12 min", "40 s": as precise as an estimate deserves.
std::string roughDuration(double seconds)
{
    // Rounding to whole seconds comes before the unit is chosen, so 59.6 becomes 60 and reads "1
    // min", not "60 s".
    const long whole = static_cast<long>(seconds + 0.5);
    if (whole >= 3600) {
        return std::to_string(whole / 3600) + " h " + std::to_string(whole % 3600 / 60) + " min";
    }
    if (whole >= 60) {
        // To the nearest minute: 90 s gives (90 + 30) / 60 = 2.
        return std::to_string((whole + 30) / 60) + " min";
    }
    return std::to_string(whole) + " s";
}

}  // namespace

ProgressLine progressOnTerminal()
{
    ProgressLine line;
    line.terminal = isatty(STDERR_FILENO) != 0;
    return line;
}

void showProgress(ProgressLine& line, int order, double orderFraction, double runFraction)
{
    const auto now = std::chrono::steady_clock::now();
    // A new order restarts the order's clock, while runStart keeps running over all orders.
    if (order != line.order) {
        line.order = order;
        line.orderStart = now;
    }
    const double orderElapsed = std::chrono::duration<double>(now - line.orderStart).count();
    const auto percent = [](double fraction) {
        // Cut down, not rounded, and held at 99, so that even a fraction of 1.0 does not read as
        // finished.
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
    // The time left supposes a steady pace: 30 s spent at a fraction of 0.25 leave 30 * 0.75 /
    // 0.25 = 90 s. Below a thousandth the estimate would be wild, and at 0 a division by zero.
    if (fraction > 0.001) {
        text += ", about " + roughDuration(elapsed * (1.0 - fraction) / fraction) + " left";
    }
    // Kept before the early return, because logProgressAtSave needs the text just where nothing is
    // drawn.
    line.text = text;
    if (!line.terminal || orderElapsed < 1.0) {
        return;
    }
    const std::size_t shown = text.size();
    text.resize(std::max(shown, line.shownLength), ' ');  // blanks over the end of a longer line before
    std::fprintf(stderr, "\r%s", text.c_str());
    std::fflush(stderr);
    // The length without the padding, so that the next line blanks no more than what is really
    // visible.
    line.shownLength = shown;
}

void eraseProgress(ProgressLine& line)
{
    if (line.shownLength > 0) {
        std::fprintf(stderr, "\r%s\r", std::string(line.shownLength, ' ').c_str());
        std::fflush(stderr);
        line.shownLength = 0;
    }
    // No order matches -1, so the next showProgress starts the order's clock afresh, even for the
    // same order.
    line.order = -1;
}

void logProgressAtSave(const ProgressLine& line)
{
    if (!line.terminal && !line.text.empty()) {
        complain("saved; " + line.text);
    }
}

}  // namespace magic_series
