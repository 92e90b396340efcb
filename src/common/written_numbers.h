// Whole numbers as people write them on a command line: 1000000, 1e6, 2.5e3 or 10^6, read alike by the programs.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace magic_series {

// The value of digits, of digits with a decimal fraction times a power of ten ("1e6", "2.5E3"), or of a power
// ("10^6"); none when the text is none of these or its value is not whole ("1.5e0"). A value beyond 2^63 reads as
// `tooLargeNumber`, so that a bound can still name it as too large rather than malformed.
std::optional<std::uint64_t> readWrittenNumber(std::string_view text);

inline constexpr std::uint64_t tooLargeNumber = std::uint64_t{1} << 63;

}  // namespace magic_series
