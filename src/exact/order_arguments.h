// The command line of magic-series-exact: orders and ranges of orders, or --help, or --version.
#pragma once

#include <string>
#include <vector>

namespace magic_series {

struct OrderRequest {
    enum class Action { count, help, version, refuse };
    Action action = Action::count;
    std::vector<int> orders;  // ascending, each once, when counting
    std::string error;        // when refusing: what is wrong with which argument
};

// Checks every argument before anything else happens. Without arguments, orders 2 to 25.
OrderRequest readOrderArguments(const std::vector<std::string>& arguments);

}  // namespace magic_series
