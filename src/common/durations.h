// Durations as the programs write them: the time left, a save's age, what a run takes, its CPU time. One rule for
// all: whole seconds below a minute, minutes to the nearest below an hour, hours and whole minutes below 100 hours
// (a few days, still read in hours), days to a tenth from there.
#pragma once

#include <string>

namespace magic_series {

// "9 s", "12 min", "3 h 5 min", "4.2 days".
std::string durationText(double seconds);

// The same with tenths of a second below a minute ("12.0 s", "0.4 s"): for a time worked out, which a second's
// rounding would hide below a few seconds.
std::string measuredDurationText(double seconds);

// "about 40 s left", "about 12 min left", "about 3 h 12 min left", as precise as an estimate deserves, and "less than a
// second left" at the end.
std::string timeLeft(double seconds);

// "739 CPU-hours", "0.4 CPU-hours"; below a tenth of an hour, where hours would read 0.0, "12 CPU-minutes" or "58.5
// CPU-seconds".
std::string cpuTimeText(double seconds);

}  // namespace magic_series
