// Text from outside the program (arguments, names of files) as one-line messages show it.
#pragma once

#include <string>

namespace magic_series {

// The argument as it can be shown on one line of a terminal: control characters and bytes beyond ASCII escaped.
std::string shownArgument(const std::string& argument);

}  // namespace magic_series
