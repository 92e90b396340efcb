// Exact decimal digits of doubles, rounded the way the report prints them.
#include "console/report_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace magic_series {

namespace {

// Decimal digits d1 d2 d3 ... of a magnitude, d1 standing at 10^exponent. No digits means zero.
struct DecimalDigits {
    std::string digits;
    int exponent = 0;
};

// Where the second rounding cuts the digits: after a number of significant digits (scientific form),
// or after a number of places behind the decimal point (fixed form).
enum class CutAfter { significantDigits, decimals };

constexpr int firstRoundingDigits = 17;
// A double's exact decimal expansion is finite; it never has more significant digits than this.
constexpr int maxExactDigits = 767;

// Adds one unit in the last digit, carrying through 9s; a carry out of the first digit raises the
// exponent. An empty string (a value that rounded to nothing) becomes a single 1.
void raiseLastDigit(DecimalDigits& number)
{
    std::string& digits = number.digits;
    for (auto position = digits.size(); position > 0; --position) {
        if (digits[position - 1] != '9') {
            ++digits[position - 1];
            return;
        }
        digits[position - 1] = '0';
    }
    const auto length = digits.size();
    digits.assign(1, '1');
    if (length > 1) {
        digits.append(length - 1, '0');
    }
    ++number.exponent;
}

// The magnitude's exact value rounded half away from zero to 17 significant digits.
DecimalDigits seventeenDigits(double magnitude)
{
    // "d.ddd...de+xx" with every digit of the exact value and trailing zeros after them.
    char text[maxExactDigits + 16];
    const auto written =
        std::to_chars(text, text + sizeof text, magnitude, std::chars_format::scientific, maxExactDigits - 1);
    const char* exponentMark = text;
    while (*exponentMark != 'e') {
        ++exponentMark;
    }
    const char* exponentText = exponentMark + 1;
    if (*exponentText == '+') {
        ++exponentText;
    }
    DecimalDigits number;
    std::from_chars(exponentText, written.ptr, number.exponent);

    number.digits.assign(1, text[0]);
    number.digits.append(text + 2, firstRoundingDigits - 1);
    const char firstDropped = text[2 + firstRoundingDigits - 1];
    if (firstDropped >= '5') {
        raiseLastDigit(number);
    }
    return number;
}

// The report's rounding of a finite double's magnitude, in two steps: its exact value is first rounded
// half away from zero to 17 significant digits; that digit string is then cut as `cut` and `count` say,
// and its last kept digit raised by one, carrying through 9s, when the first dropped digit is 5 or more.
// A carry out of the first digit raises the exponent.
DecimalDigits roundTwoSteps(double value, CutAfter cut, int count)
{
    DecimalDigits number = seventeenDigits(std::fabs(value));
    const int kept = cut == CutAfter::significantDigits ? count : number.exponent + 1 + count;
    if (kept >= firstRoundingDigits) {
        number.digits.append(static_cast<std::size_t>(kept - firstRoundingDigits), '0');
        return number;
    }
    if (kept < 0) {
        number.digits.clear();  // even the first dropped digit lies below the first significant one
        return number;
    }
    const char firstDropped = number.digits[static_cast<std::size_t>(kept)];
    number.digits.resize(static_cast<std::size_t>(kept));
    if (firstDropped >= '5') {
        raiseLastDigit(number);
    }
    return number;
}

}  // namespace

std::string formatScientific(double value)
{
    constexpr int significantDigits = 15;
    const DecimalDigits number = roundTwoSteps(value, CutAfter::significantDigits, significantDigits);
    std::string text = std::signbit(value) ? "-" : "";
    text += number.digits[0];
    text += '.';
    text.append(number.digits, 1);
    text += number.exponent < 0 ? "E-" : "E+";
    const int exponentDigits = std::abs(number.exponent);
    text += static_cast<char>('0' + exponentDigits / 100);
    text += static_cast<char>('0' + exponentDigits / 10 % 10);
    text += static_cast<char>('0' + exponentDigits % 10);
    return text;
}

std::string formatFixed(double value, int decimals)
{
    const DecimalDigits number = roundTwoSteps(value, CutAfter::decimals, decimals);
    const int highestPlace = !number.digits.empty() && number.exponent > 0 ? number.exponent : 0;
    std::string text = std::signbit(value) ? "-" : "";
    for (int place = highestPlace; place >= -decimals; --place) {
        if (place == -1) {
            text += '.';
        }
        const int index = number.exponent - place;
        const bool hasDigit = index >= 0 && index < static_cast<int>(number.digits.size());
        text += hasDigit ? number.digits[static_cast<std::size_t>(index)] : '0';
    }
    return text;
}

std::string orderLine(int j, double count)
{
    return std::string(" Order ") + (j < 10 ? " " : "") + std::to_string(j) + ":  " + formatScientific(count) + " \n";
}

std::string timeLine(double milliseconds)
{
    return "\n Time: " + formatFixed(milliseconds, 3) + " ms \n";
}

}  // namespace magic_series
