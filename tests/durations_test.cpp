// Durations as the programs write them (common/durations.h): one rule for the time left, a save's age, what a run
// takes and its CPU time, each edge of a unit on both sides.
#include <gtest/gtest.h>

#include <string>

#include "common/durations.h"

namespace magic_series {
namespace {

struct DurationCase {
    double seconds;
    const char* text;
};

TEST(Durations, WholeSecondsThenMinutesThenHoursThenDays)
{
    const DurationCase cases[] = {
        {0.0, "0 s"},
        {0.4, "0 s"},
        {9.0, "9 s"},
        {59.4, "59 s"},
        {59.5, "1 min"},  // rounded to 60 s, a minute
        {89.0, "1 min"},
        {90.0, "2 min"},  // minutes to the nearest
        {3569.0, "59 min"},
        {3570.0, "60 min"},
        {3600.0, "1 h 0 min"},
        {3659.0, "1 h 0 min"},  // hours and whole minutes
        {11100.0, "3 h 5 min"},
        {356400.0, "99 h 0 min"},
        {359999.0, "99 h 59 min"},
        {360000.0, "4.2 days"},
        {864000.0, "10.0 days"},
    };
    for (const DurationCase& c : cases) {
        EXPECT_EQ(durationText(c.seconds), c.text) << c.seconds << " s";
    }
}

TEST(Durations, AMeasuredDurationKeepsTenthsOfASecondBelowAMinute)
{
    const DurationCase cases[] = {
        {0.04, "0.0 s"},
        {0.4, "0.4 s"},
        {12.0, "12.0 s"},
        {59.94, "59.9 s"},
        {60.0, "1 min"},
        {149.9, "2 min"},
        {150.0, "3 min"},
        {5000.0, "1 h 23 min"},
        {360000.0, "4.2 days"},
    };
    for (const DurationCase& c : cases) {
        EXPECT_EQ(measuredDurationText(c.seconds), c.text) << c.seconds << " s";
    }
}

TEST(Durations, TheTimeLeftIsAboutADurationOrLessThanASecond)
{
    const DurationCase cases[] = {
        {0.0, "less than a second left"},
        {0.49, "less than a second left"},
        {0.5, "about 1 s left"},
        {9.0, "about 9 s left"},
        {540.0, "about 9 min left"},
        {7800.0, "about 2 h 10 min left"},
        {356400.0, "about 99 h 0 min left"},
    };
    for (const DurationCase& c : cases) {
        EXPECT_EQ(timeLeft(c.seconds), c.text) << c.seconds << " s";
    }
}

// Never "0.0 CPU-hours": below a tenth of an hour, minutes, and below a minute seconds.
TEST(Durations, CpuTimeInHoursDownToATenthThenMinutesThenSeconds)
{
    const DurationCase cases[] = {
        {0.0, "0.0 CPU-seconds"},
        {58.5, "58.5 CPU-seconds"},
        {60.0, "1 CPU-minute"},
        {89.9, "1 CPU-minute"},
        {90.0, "2 CPU-minutes"},
        {359.0, "6 CPU-minutes"},
        {360.0, "0.1 CPU-hours"},
        {1440.0, "0.4 CPU-hours"},
        {35999.0, "10.0 CPU-hours"},
        {36000.0, "10 CPU-hours"},
        {739.0 * 3600, "739 CPU-hours"},
    };
    for (const DurationCase& c : cases) {
        EXPECT_EQ(cpuTimeText(c.seconds), c.text) << c.seconds << " s";
    }
}

}  // namespace
}  // namespace magic_series
