// The command line of magic-series-exact: orders and ranges of orders, the state folder, the share of the work, the
// workers and their memory, a table to check, an estimate, or --help, or --version.
#pragma once

#include <cstdint>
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

struct OrderRequest {
    enum class Action { count, help, version, refuse };
    Action action = Action::count;
    std::vector<int> orders;   // ascending, each once, when counting
    bool ordersGiven = false;  // named on the command line; else 2 to 25 (with --join or --status: the folder's)
    int dimension = 2;         // --dimension D: of the hypercubes whose series are counted; 2, the squares, without it
    bool dimensionGiven = false;  // --dimension given: a checked table's first line must then name the same
    MethodChoice method = MethodChoice::automatic;  // --method stream|recurrence|auto
    std::string stateFolder;                        // --state DIR; empty without it
    int part = 0;                                   // --part K/N: K and N; 0 without it
    int parts = 0;
    bool join = false;         // --join: only print what the state folder holds (set by --status too)
    bool status = false;       // --status: only tell where the work kept in the state folder stands
    bool estimate = false;     // --estimate: only say what counting the orders would take
    int threads = 0;           // --threads N; 0 without it
    std::uint64_t memory = 0;  // --memory SIZE, in bytes; 0 without it
    std::string checkFile;     // --check FILE: the table to check; empty without it ("-" is standard input)
    long saveEvery = -1;       // --save-every DURATION, in seconds (0: only when stopped); -1 without it
    long progressEvery = 0;    // --progress[=INTERVAL], in seconds: a progress line each where standard error is
                               // no terminal; 0 without it
    std::string outputFile;    // --output FILE: where the counts go instead of standard output; empty without it
    bool approximate = false;  // --approximate: the leading digits of each count from an expansion
    int digits = 0;            // --digits D: how many of them; 0 without it (30)
    std::string error;         // when refusing: what is wrong with which argument, on one line
};

// Checks every argument before anything else happens. Without orders, orders 2 to 25, unless a table is checked:
// then its orders are the table's.
OrderRequest readOrderArguments(const std::vector<std::string>& arguments);

}  // namespace magic_series
