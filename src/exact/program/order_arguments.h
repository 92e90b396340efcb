// The command line of magic-series-exact: the mode (count, join, status, check, estimate, approximate, --help or
// --version), orders and ranges of orders, the state folder, the share of the work, the workers and their memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "exact/running/machine_limits.h"
#include "exact/running/method_choice.h"
#include "exact/storage/state_folder.h"

namespace magic_series {

// --approximate reaches any order to 10^9, and --digits to 300 digits; a run asks for a million orders at most.
inline constexpr int largestApproximateOrder = 1000000000;
inline constexpr int mostDigits = 300;
inline constexpr long mostApproximateOrders = 1000000;

// What the program does, chosen once from the command line.
enum class ProgramMode {
    count,        // work out the orders' counts (with --part, a share of them into the state folder)
    join,         // --join: print what the state folder holds
    status,       // --status: tell where the work kept in the state folder stands
    check,        // --check FILE: check a table
    estimate,     // --estimate: say what counting the orders would take
    approximate,  // --approximate: the leading digits of each count from an expansion
    help,         // --help
    version,      // --version
    refused       // an argument refused: `error` says why
};

// --part K/N: share K of N.
struct Share {
    int part = 1;
    int parts = 1;
};

// Each option's value, or nothing where it is not given.
struct OrderRequest {
    ProgramMode mode = ProgramMode::count;
    std::vector<int> orders;   // ascending, each once, when counting
    bool ordersGiven = false;  // named on the command line; else 2 to 25 (with --join or --status: the folder's)
    int dimension = 2;         // of the hypercubes whose series are counted: --dimension D, 2 (the squares) without it
    std::optional<int> givenDimension;              // --dimension D: a checked table's first line must name the same
    MethodChoice method = MethodChoice::automatic;  // --method stream|recurrence|auto
    std::string stateFolder;                        // --state DIR; empty without it (an empty DIR is refused)
    std::optional<Share> share;                     // --part K/N
    std::optional<int> threads;                     // --threads N
    std::optional<std::uint64_t> memory;            // --memory SIZE, in bytes
    std::string checkFile;              // --check FILE: the table to check; empty without it ("-" is standard input)
    std::optional<long> saveEvery;      // --save-every DURATION, in seconds (0: only when stopped)
    std::optional<long> progressEvery;  // --progress[=INTERVAL], in seconds: a progress line each where standard
                                        // error is no terminal
    std::string outputFile;     // --output FILE: where the counts go instead of standard output; empty without it
    std::optional<int> digits;  // --digits D: how many leading digits --approximate prints (30 without it)
    std::string error;          // with ProgramMode::refused: what is wrong with which argument, on one line
};

// Checks every argument before anything else happens. Without orders, orders 2 to 25, unless a table is checked:
// then its orders are the table's.
OrderRequest readOrderArguments(const std::vector<std::string>& arguments);

}  // namespace magic_series
