// Command lines read as GNU tools read them, with glibc's getopt_long: --name VALUE and --name=VALUE, unambiguous
// abbreviations of the long names, short names such as -h, and -- to end the options; every other argument is an
// operand. The arguments come back in the order given, options and operands as they come, so that a program can
// check them in that order and name the first that is wrong.
#pragma once

#include <string>
#include <vector>

namespace magic_series {

struct Option {
    const char* name = "";  // the long name, without "--"
    bool takesValue = false;
    char shortName = 0;          // 0 when none
    bool valueOptional = false;  // with takesValue: given only after '=' (--progress=10s), else none (--progress)
};

struct GivenArgument {
    int option = -1;         // the index of the option in the program's list, or -1 for an operand
    std::string text{};      // the option's value, or the operand
    bool valueGiven = true;  // false for an option whose optional value was left out
};

struct CommandLine {
    std::vector<GivenArgument> given;  // in the order given, up to the first that cannot be read
    // What is wrong with the argument after those, if one cannot be read.
    enum class Problem { none, unknownOption, ambiguousOption, missingValue, unwantedValue };
    Problem problem = Problem::none;
    std::string argument;  // that argument as given
    int option = -1;       // with missingValue and unwantedValue: which option
};

// Reads `arguments` (without the program's name) against `options`.
CommandLine readCommandLine(const std::vector<std::string>& arguments, const std::vector<Option>& options);

// One line for a problem other than a missing value, which each program words for its options: "unknown option
// '--frob'", "ambiguous option '--s' (--save-every, --state)", "--join takes no value ('--join=yes')". The
// argument is shown escaped.
std::string commandLineProblem(const CommandLine& line, const std::vector<Option>& options);

}  // namespace magic_series
