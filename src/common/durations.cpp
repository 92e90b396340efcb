/*
 * Turns a count of seconds into short English text, choosing the unit by size. The plain and the
 * measured duration share one helper from a minute up and differ only below it; the time left
 * wraps the plain one, while CPU time has thresholds of its own.
 */
#include "common/durations.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace magic_series {

namespace {

constexpr long minute = 60;
constexpr long hour = 60 * minute;
constexpr long day = 24 * hour;
constexpr long hoursBeforeDays = 100;  // "99 h 0 min", then "4.2 days"

// From a minute on, the same for every duration.
std::string minutesAndMore(double seconds)
{
    const long whole = static_cast<long>(seconds);
    char text[48];
    if (whole >= hoursBeforeDays * hour) {
        std::snprintf(text, sizeof text, "%.1f days", seconds / day);
    } else if (whole >= hour) {
        // The remainder is taken first, then cut to whole minutes: 11100 s leaves 300 after 3
        // hours, giving "3 h 5 min".
        std::snprintf(text, sizeof text, "%ld h %ld min", whole / hour, whole % hour / minute);
    } else {
        std::snprintf(text, sizeof text, "%ld min", (whole + minute / 2) / minute);
    }
    return text;
}

}  // namespace

std::string durationText(double seconds)
{
    // Rounding comes before the choice of unit, so 59.7 s reads "1 min", not "60 s"; negative
    // input counts as 0.
    const long whole = std::lround(std::max(seconds, 0.0));
    return whole < minute ? std::to_string(whole) + " s" : minutesAndMore(static_cast<double>(whole));
}

std::string measuredDurationText(double seconds)
{
    if (seconds >= minute) {
        return minutesAndMore(seconds);
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

std::string timeLeft(double seconds)
{
    // From 0.5 up, lround gives at least 1, so "about 0 s left" cannot appear.
    return seconds < 0.5 ? "less than a second left" : "about " + durationText(seconds) + " left";
}

std::string cpuTimeText(double seconds)
{
    char text[48];
    if (seconds >= hour / 10) {
        std::snprintf(text, sizeof text, seconds >= 10 * hour ? "%.0f CPU-hours" : "%.1f CPU-hours", seconds / hour);
    } else if (seconds >= minute) {
        const long minutes = std::lround(seconds / minute);
        std::snprintf(text, sizeof text, minutes == 1 ? "%ld CPU-minute" : "%ld CPU-minutes", minutes);
    } else {
        std::snprintf(text, sizeof text, "%.1f CPU-seconds", seconds);
    }
    return text;
}

}  // namespace magic_series
