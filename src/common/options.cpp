/*
 * Turns a program's option table into the forms getopt_long wants, runs it over the arguments, and
 * gathers options and operands in the order they came. Reading stops at the first argument that
 * cannot be read, and the result records that argument and the kind of problem. commandLineProblem
 * later words it, looking the name up again in the same table. getopt_long keeps its state in
 * globals, so two threads must not read command lines at once.
 */
#include "common/options.h"

#include <getopt.h>

#include <algorithm>

#include "common/messages.h"

namespace magic_series {

namespace {

// The options whose long names begin with `name`: the one of that very name alone, where there is one.
std::vector<int> optionsNamed(const std::string& name, const std::vector<Option>& options)
{
    std::vector<int> found;
    for (std::size_t k = 0; k < options.size(); ++k) {
        // An exact name wins over longer names that begin with it, as in getopt_long, so it does
        // not count as ambiguous.
        if (name == options[k].name) {
            return {static_cast<int>(k)};
        }
        if (std::string(options[k].name).compare(0, name.size(), name) == 0) {
            found.push_back(static_cast<int>(k));
        }
    }
    return found;
}

// The long name an argument such as "--sta=x" gives, without its dashes and value.
std::string longName(const std::string& argument)
{
    // For "--sta=x" the '=' is at 5, so 3 characters are taken: "sta". Without '=', npos - 2 is
    // still far beyond the end, and substr takes the rest.
    return argument.substr(2, argument.find('=') - 2);
}

}  // namespace

CommandLine readCommandLine(const std::vector<std::string>& arguments, const std::vector<Option>& options)
{
    // Each option's getopt value: its short name where it has one, else a number past every character.
    constexpr int firstLongOnly = 256;
    std::vector<option> longs;
    std::string shorts = "-:";  // operands returned in order, as 1; a missing value as ':'
    for (std::size_t k = 0; k < options.size(); ++k) {
        // Values from 256 up cannot collide with a short name, nor with the 1, ':' and '?' that
        // getopt_long returns itself. The option at index 3 without a short name gets 259.
        const int value = options[k].shortName != 0 ? options[k].shortName : firstLongOnly + static_cast<int>(k);
        const int argument = !options[k].takesValue     ? no_argument
                             : options[k].valueOptional ? optional_argument
                                                        : required_argument;
        longs.push_back({.name = options[k].name, .has_arg = argument, .flag = nullptr, .val = value});
        if (options[k].shortName != 0) {
            shorts += options[k].shortName;
            shorts += options[k].takesValue ? ":" : "";
        }
    }
    // getopt_long finds the end of the table by this all-zero entry.
    longs.push_back({.name = nullptr, .has_arg = 0, .flag = nullptr, .val = 0});
    // The inverse of the numbering above: from getopt's value back to the index in options. Both
    // must use the same formula.
    const auto optionOf = [&](int value) {
        for (std::size_t k = 0; k < options.size(); ++k) {
            if (value == (options[k].shortName != 0 ? options[k].shortName : firstLongOnly + static_cast<int>(k))) {
                return static_cast<int>(k);
            }
        }
        return -1;
    };

    // getopt_long takes pointers to writable characters, so it works on copies. They must outlive
    // the loop, since optarg points into them; each value is copied into a std::string before the
    // return.
    std::vector<std::string> copies = arguments;
    // getopt_long skips argv[0] as the program's name, so an empty one stands in and the arguments
    // start at index 1.
    std::vector<char*> argv{const_cast<char*>("")};
    for (std::string& argument : copies) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    const int argc = static_cast<int>(argv.size()) - 1;

    CommandLine line;
    // Keeps getopt_long from printing its own messages; the program words the problem itself.
    opterr = 0;
    optind = 0;  // glibc starts afresh
    for (;;) {
        // Taken before the call, which may move optind on. On the first round optind is still 0,
        // hence the max.
        const int at = std::max(optind, 1);  // the argument being read, where a problem is found
        const int found = getopt_long(argc, argv.data(), shorts.c_str(), longs.data(), nullptr);
        if (found == -1) {
            break;
        }
        if (found == 1) {
            line.given.push_back({.option = -1, .text = optarg});
        } else if (found == ':') {
            line.problem = CommandLine::Problem::missingValue;
            line.argument = argv[static_cast<std::size_t>(at)];
            line.option = optionOf(optopt);
            return line;
        } else if (found == '?') {
            line.argument = argv[static_cast<std::size_t>(at)];
            // getopt_long answers '?' alike for unknown, ambiguous and unwanted-value cases, so
            // the long name is matched again to tell them apart. Several matches mean ambiguous; a
            // single one means the name was fine and its value was not; none means unknown. An
            // argument without "--" counts as unknown.
            const std::vector<int> named = line.argument.compare(0, 2, "--") == 0
                                               ? optionsNamed(longName(line.argument), options)
                                               : std::vector<int>{};
            line.problem = named.size() > 1    ? CommandLine::Problem::ambiguousOption
                           : named.size() == 1 ? CommandLine::Problem::unwantedValue
                                               : CommandLine::Problem::unknownOption;
            line.option = named.size() == 1 ? named[0] : -1;
            return line;
        } else {
            // optarg is null when the option takes no value or its optional one was left out;
            // valueGiven tells that apart from an empty value such as "--name=".
            line.given.push_back(
                {.option = optionOf(found), .text = optarg != nullptr ? optarg : "", .valueGiven = optarg != nullptr});
        }
    }
    // Operands before "--" were returned as 1 in the loop, so what remains here are the arguments
    // after it, taken as operands even when they begin with a dash.
    for (int k = optind; k < argc; ++k) {
        line.given.push_back({.option = -1, .text = argv[static_cast<std::size_t>(k)]});
    }
    return line;
}

// `options` must be the list the line was read with, because line.option is an index into it.
std::string commandLineProblem(const CommandLine& line, const std::vector<Option>& options)
{
    const std::string shown = std::string("'") + shownArgument(line.argument) + "'";
    switch (line.problem) {
    case CommandLine::Problem::ambiguousOption: {
        std::string text = "ambiguous option " + shown + " (";
        const std::vector<int> named = optionsNamed(longName(line.argument), options);
        for (std::size_t k = 0; k < named.size(); ++k) {
            text += (k > 0 ? ", --" : "--") + std::string(options[static_cast<std::size_t>(named[k])].name);
        }
        return text + ")";
    }
    case CommandLine::Problem::unwantedValue:
        return "--" + std::string(options[static_cast<std::size_t>(line.option)].name) + " takes no value (" + shown +
               ")";
    case CommandLine::Problem::missingValue:
        return "--" + std::string(options[static_cast<std::size_t>(line.option)].name) + " needs a value";
    case CommandLine::Problem::unknownOption:
    case CommandLine::Problem::none:
        break;
    }
    return "unknown option " + shown;
}

}  // namespace magic_series
