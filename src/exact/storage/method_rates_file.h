// The rates a campaign chooses its methods by, kept in its state folder: the first run that times the machine
// records them, and every later run, and every other share, chooses by the same, so that no two shares count an
// order by different methods. Plain text, versioned in its first line, checksummed in its last:
//
//     magic-series-exact method rates 1
//     stream 3412057
//     recurrence 615220
//     crc32 5e0c1a7f
//
// named method-rates.v1.txt: each method's seconds against the typical rates, in millionths.
#pragma once

#include <string>

#include "exact/residue/exact_count.h"
#include "exact/storage/state_folder.h"

namespace magic_series {

inline constexpr const char* methodRatesFileName = "method-rates.v1.txt";

// The rates the folder holds, read strictly; false when it holds none. A FileError names a damaged file.
bool readMethodRates(const std::string& folder, MethodRates& rates);

// Records `timed` in the folder, unless another run has recorded rates first: the rates that are recorded.
MethodRates recordMethodRates(const StateFolder& folder, const MethodRates& timed);

}  // namespace magic_series
