// The texts of the report, and its numbers printed with the report's own two-step decimal rounding.
#pragma once

#include <string>

namespace magic_series {

inline constexpr const char* reportHeading = " Number of magic series for squares \n\n";
inline constexpr const char* pressEnterPrompt = "\n Press Enter !  ";

// "d.ddddddddddddddE+xxx": 15 significant digits and a signed three-digit exponent.
std::string formatScientific(double value);

// Fixed notation with `decimals` places behind the point.
std::string formatFixed(double value, int decimals);

// " Order  j:  <count> \n", the order right-aligned in two columns.
std::string orderLine(int j, double count);

// "\n Time: <milliseconds, three decimals> ms \n"
std::string timeLine(double milliseconds);

}  // namespace magic_series
