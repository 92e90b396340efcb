/*
 * Reads a whole number written as plain digits, as base^exponent, or as a decimal with a power of
 * ten, trying the forms in that order. The arithmetic saturates at tooLargeNumber instead of
 * wrapping, so a huge input still yields a number, while malformed or fractional text yields none.
 * Signs and spaces are refused, since each part must be digits alone.
 */
#include "common/written_numbers.h"

#include <algorithm>
#include <string>

namespace magic_series {

namespace {

bool allDigits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// a * b, or tooLargeNumber where it would pass it.
std::uint64_t timesWithin(std::uint64_t a, std::uint64_t b)
{
    // Dividing first finds the overflow before the product could wrap.
    return b != 0 && a > tooLargeNumber / b ? tooLargeNumber : std::min(a * b, tooLargeNumber);
}

// Digits as a number, tooLargeNumber beyond it.
std::uint64_t digitsValue(std::string_view digits)
{
    std::uint64_t value = 0;
    for (const char c : digits) {
        // The sum is at most 2^63 + 9, which still fits 64 bits before min brings it back.
        value = std::min(timesWithin(value, 10) + static_cast<std::uint64_t>(c - '0'), tooLargeNumber);
    }
    return value;
}

// base^exponent, tooLargeNumber beyond it.
std::uint64_t power(std::uint64_t base, std::uint64_t exponent)
{
    std::uint64_t value = 1;
    // With a base of 2 or more the value saturates within 63 rounds, and bases 0 and 1 stop early,
    // so a huge exponent costs no time.
    for (std::uint64_t k = 0; k < exponent && value != tooLargeNumber && value != 0 && base != 1; ++k) {
        value = timesWithin(value, base);
    }
    return exponent == 0 ? 1 : base <= 1 ? base : value;
}

}  // namespace

std::optional<std::uint64_t> readWrittenNumber(std::string_view text)
{
    if (allDigits(text)) {
        return digitsValue(text);
    }
    const std::size_t caret = text.find('^');
    if (caret != std::string_view::npos) {
        const std::string_view base = text.substr(0, caret);
        const std::string_view exponent = text.substr(caret + 1);
        if (!allDigits(base) || !allDigits(exponent)) {
            return std::nullopt;
        }
        return power(digitsValue(base), digitsValue(exponent));
    }
    const std::size_t e = text.find_first_of("eE");
    if (e == std::string_view::npos || !allDigits(text.substr(e + 1))) {
        return std::nullopt;
    }
    std::string_view whole = text.substr(0, e);
    std::string_view fraction;
    if (const std::size_t point = whole.find('.'); point != std::string_view::npos) {
        fraction = whole.substr(point + 1);
        whole = whole.substr(0, point);
        if (fraction.empty()) {
            return std::nullopt;
        }
    }
    if (!allDigits(whole)) {
        return std::nullopt;
    }
    // The fraction's digits beyond the power of ten must be zeros: the value is whole.
    const std::uint64_t exponent = digitsValue(text.substr(e + 1));
    // Trailing zeros must go before the length is compared: "1.50e1" is 15, yet its two places
    // would exceed the exponent 1.
    fraction = fraction.substr(0, fraction.find_last_not_of('0') + 1);  // none left where all are zeros
    if ((!fraction.empty() && !allDigits(fraction)) || fraction.size() > exponent) {
        return std::nullopt;
    }
    const std::uint64_t digits = digitsValue(std::string(whole).append(fraction));
    // "2.5e3" gives digits 25 and one fraction place, so 25 * 10^(3 - 1) = 2500. The subtraction
    // cannot wrap, as longer fractions were refused above.
    return digits == 0 ? 0 : timesWithin(digits, power(10, exponent - fraction.size()));
}

}  // namespace magic_series
