// magic-series-list: every magic series of an order, one a line, or those holding given numbers, or a piece of the
// list; or series drawn uniformly at random. Of the squares, or of the hypercubes of any dimension.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/hypercube.h"
#include "common/messages.h"
#include "common/options.h"
#include "common/whole_lines.h"
#include "common/written_numbers.h"
#include "list/list_progress.h"
#include "list/series_list.h"

namespace {

using namespace magic_series;

const char* const usageText = "Usage: magic-series-list [OPTION]... ORDER\n"
                              "  or:  magic-series-list [OPTION]... --random K ORDER\n";

// The limits in this text are written out by hand, while readOption and readArguments take theirs
// from largestDimension, largestListedOrder and largestDrawnOrder: a change there has to be
// carried over here.
const char* const helpText = "Print every magic series of ORDER (1 to 10), one a line: its numbers in\n"
                             "ascending order, separated by one blank, the lines in ascending lexicographic\n"
                             "order. A magic series of order n is a set of n distinct integers from 1 to n*n\n"
                             "whose sum is n(n*n+1)/2. With --random, K series drawn uniformly at random.\n"
                             "\n"
                             "  --random K         print K series of ORDER (1 to 10000) drawn independently\n"
                             "                     and uniformly from all series of that order\n"
                             "  --seed S           with --random: draw from seed S (0 to 2^64-1), the same\n"
                             "                     lines on every machine; by default the system gives a seed\n"
                             "  --count            print only how many lines would be printed\n"
                             "  --containing N,... list only the series that hold every number given\n"
                             "  --part K/N         print only piece K of N consecutive pieces of about equal\n"
                             "                     length: the pieces in turn are the whole list\n"
                             "  --dimension D      the series of the hypercubes of dimension D (1 to 59): n\n"
                             "                     numbers from 1 to n^D summing to n(n^D+1)/2; 2 (the\n"
                             "                     squares) by default. Lists go as far as the squares' order\n"
                             "                     10 in number of series, draws as far as magic-series-exact\n"
                             "                     counts while n numbers to n^D sum below 2^63 (5592 for the\n"
                             "                     cubes, 7 in dimension 20)\n"
                             "  -h, --help         print this help and exit\n"
                             "  -V, --version      print the version and exit\n"
                             "\n"
                             "Exit status: 0 when every line is printed; 1 when standard output cannot be\n"
                             "written (a regular file is cut back to its last whole line); 2 for an argument\n"
                             "refused. A reader that goes away (| head) ends the program by SIGPIPE.\n"
                             "\n"
                             "Full documentation: man magic-series-list\n";

void complain(const std::string& text)
{
    complainAs("magic-series-list", text);
}

// --part K/N: piece K of N.
struct Piece {
    // Counted from 1 and at most `parts`, which readOption checks before it sets a piece, so that
    // run can use part - 1 as the place where the piece starts.
    std::uint64_t part = 1;
    std::uint64_t parts = 1;
};

// What the arguments ask for, filled by readArguments. Where `error` is not empty the rest may be
// half filled, so main looks at it first; `order` stays 0 when help or the version is asked for.
struct Request {
    int order = 0;
    int dimension = squareDimension;
    // Optional, so that --random 0, a request for no lines, differs from no --random at all, which
    // means a list.
    std::optional<std::uint64_t> random;
    std::optional<std::uint64_t> seed;
    bool count = false;
    // Kept ascending and without repeats by readOption: readArguments takes the last as the
    // largest, and the list's searches by halves need the order.
    std::vector<std::int64_t> containing;
    std::optional<Piece> piece;  // --part K/N
    bool help = false;
    bool version = false;
    std::string error;
};

// Takes decimal digits and nothing else: from_chars skips no blanks and takes no sign here, the
// test on `end` refuses a tail as in "12x", and a value past 2^64-1 comes back as an error rather
// than wrapped.
std::optional<std::uint64_t> readNumber(std::string_view text)
{
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// "1,36": numbers from 1, ascending and each once; none when the text is not that.
std::optional<std::vector<std::int64_t>> readNumbers(const std::string& text)
{
    std::vector<std::int64_t> numbers;
    // The test is <= so that a comma at the end is refused: for "1," the second round starts at 2,
    // the text's size, and reads an empty number. For "1,36" the starts are 0 and 2, and the next,
    // 5, ends the loop. An empty text fails in its first round.
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::optional<std::uint64_t> number = readNumber(std::string_view(text).substr(start, comma - start));
        // The upper bound keeps the cast to a signed 64-bit number below exact; whether a number
        // suits the order is checked in readArguments, once the order and the dimension are known.
        if (!number || *number < 1 || *number > (std::uint64_t{1} << 62)) {
            return std::nullopt;
        }
        numbers.push_back(static_cast<std::int64_t>(*number));
        start = comma + 1;
    }
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    return numbers;
}

// These are places in `options` below, and a given argument's option is compared with them: the
// two must keep the same order, and a new option goes into both at the same place.
enum OptionIndex { random, seed, count, containing, part, dimension, help, version };
const std::vector<Option> options = {
    {.name = "random", .takesValue = true},
    {.name = "seed", .takesValue = true},
    {.name = "count"},
    {.name = "containing", .takesValue = true},
    {.name = "part", .takesValue = true},
    {.name = "dimension", .takesValue = true},
    {.name = "help", .shortName = 'h'},
    {.name = "version", .shortName = 'V'},
};

// The options' values, each checked as it comes; the order, the first operand, after all of them.
std::string readOption(const GivenArgument& given, Request& request)
{
    // The argument in quotes, for the messages below. An empty string returned means that the
    // option was taken; anything else becomes the request's error.
    std::string shown = "'";
    shown.append(shownArgument(given.text)).append("'");
    switch (given.option) {
    case OptionIndex::help:
        request.help = true;
        return "";
    case OptionIndex::version:
        request.version = true;
        return "";
    case OptionIndex::count:
        request.count = true;
        return "";
    case OptionIndex::random:
    case OptionIndex::seed: {
        const bool drawn = given.option == OptionIndex::random;
        const std::optional<std::uint64_t> number = readNumber(given.text);
        // Only the count of draws is held to 2^40; a seed may be any 64-bit number.
        if (!number || (drawn && *number > (std::uint64_t{1} << 40))) {
            return drawn ? "--random " + shown + " is not a number from 0 to 2^40"
                         : "--seed " + shown + " is not a number from 0 to 2^64-1";
        }
        (drawn ? request.random : request.seed) = number;
        return "";
    }
    case OptionIndex::containing: {
        const std::optional<std::vector<std::int64_t>> numbers = readNumbers(given.text);
        if (!numbers) {
            return "--containing " + shown + " is not a list of numbers from 1, such as 1,36";
        }
        // Given again, the numbers add up: each list holds them all.
        request.containing.insert(request.containing.end(), numbers->begin(), numbers->end());
        std::sort(request.containing.begin(), request.containing.end());
        request.containing.erase(std::unique(request.containing.begin(), request.containing.end()),
                                 request.containing.end());
        return "";
    }
    case OptionIndex::part: {
        const std::size_t slash = given.text.find('/');
        // Without a slash, substr takes the whole text as K, and the missing N below is what
        // refuses it. "2/5" gives K = 2 and N = 5.
        const std::optional<std::uint64_t> part = readNumber(std::string_view(given.text).substr(0, slash));
        const std::optional<std::uint64_t> parts =
            slash == std::string::npos ? std::nullopt : readNumber(std::string_view(given.text).substr(slash + 1));
        // The bound on N also serves run, whose products of a remainder below N and a K up to N
        // then stay below 10^12.
        if (!part || !parts || *part < 1 || *part > *parts || *parts > 1000000) {
            return "--part " + shown + " needs 1 <= K <= N <= 1000000";
        }
        request.piece = Piece{.part = *part, .parts = *parts};
        return "";
    }
    case OptionIndex::dimension: {
        const std::optional<std::uint64_t> number = readNumber(given.text);
        if (!number || *number < 1 || *number > static_cast<std::uint64_t>(largestDimension())) {
            return "--dimension " + shown + " is not a dimension from 1 to " + std::to_string(largestDimension());
        }
        request.dimension = static_cast<int>(*number);
        return "";
    }
    default:
        return "";
    }
}

// Reads the options first and the order last, since the largest order allowed depends on --random
// and --dimension, which may follow it on the command line. The first problem found ends the
// reading and is returned in `error`.
Request readArguments(const std::vector<std::string>& arguments)
{
    Request request;
    std::vector<std::string> orders;
    const CommandLine line = readCommandLine(arguments, options);
    for (const GivenArgument& given : line.given) {
        if (given.option < 0) {
            orders.push_back(given.text);
        } else if (request.error = readOption(given, request); !request.error.empty()) {
            return request;
        }
    }
    if (line.problem == CommandLine::Problem::missingValue) {
        request.error = "--" + std::string(options[static_cast<std::size_t>(line.option)].name) + " needs " +
                        (line.option == OptionIndex::containing ? "numbers"
                         : line.option == OptionIndex::part     ? "K/N"
                                                                : "a number");
    } else if (line.problem != CommandLine::Problem::none) {
        request.error = commandLineProblem(line, options);
    }
    // Help and version need no order, so they leave before the operands are counted; an error
    // found above still goes first.
    if (!request.error.empty() || request.help || request.version) {
        return request;
    }
    if (orders.size() != 1) {
        request.error = orders.empty() ? "no order given" : "one order at a time";
        return request;
    }
    const bool squares = request.dimension == squareDimension;
    const std::string ofDimension = squares ? "" : " of dimension " + std::to_string(request.dimension);
    // Draws and lists have different limits, as a draw does not go through the other series of its
    // order.
    const int most = request.random ? largestDrawnOrder(request.dimension) : largestListedOrder(request.dimension);
    const std::optional<std::uint64_t> order = readWrittenNumber(orders[0]);  // 1000, 1e3 and 10^3 alike
    if (!order || *order < 1 || *order > static_cast<std::uint64_t>(most)) {
        // For a list, the message adds the limit for draws: an order too large to list may still
        // be drawn from.
        request.error =
            "'" + shownArgument(orders[0]) + "' is not an order from 1 to " + std::to_string(most) + ofDimension +
            (request.random
                 ? ""
                 : " (orders to " + std::to_string(largestDrawnOrder(request.dimension)) + " with --random)");
        return request;
    }
    request.order = static_cast<int>(*order);
    if (request.seed && !request.random) {
        request.error = "--seed is for --random";
    } else if (request.random && (!request.containing.empty() || request.piece)) {
        // Either numbers or a piece was given here, so no numbers means that it was the piece.
        const char* given = request.containing.empty() ? "--part is"
                            : !request.piece           ? "--containing is"
                                                       : "--containing and --part are";
        request.error = std::string(given) + " for lists, not for --random";
    } else if (!request.containing.empty() &&
               request.containing.back() > largestNumber(request.order, request.dimension)) {
        request.error = "--containing " + std::to_string(request.containing.back()) + " is not a number from 1 to " +
                        std::to_string(largestNumber(request.order, request.dimension)) + ", those of order " +
                        std::to_string(request.order) + ofDimension;
    }
    return request;
}

// Returns the exit status, so that callers can hand it on as it is.
int printText(const std::string& text)
{
    if (!writeWholeLines(text)) {
        complain(std::string("cannot write: ") + std::strerror(errno));
        return 1;
    }
    return 0;
}

// K series drawn at random, written a buffer of whole lines at a time.
bool writeDraws(const Request& request)
{
    // A given seed fixes the engine's whole sequence, which the C++ standard lays down. Without
    // one, two 32-bit values from the system make up the 64-bit seed, the first shifted into the
    // upper half.
    std::mt19937_64 random(request.seed
                               ? *request.seed
                               : (static_cast<std::uint64_t>(std::random_device()()) << 32) ^ std::random_device()());
    std::string lines;
    for (std::uint64_t k = 0; k < *request.random; ++k) {
        const std::vector<std::int64_t> series = drawSeries(request.order, request.dimension, random);
        for (std::size_t j = 0; j < series.size(); ++j) {
            lines.append(std::to_string(series[j])).push_back(j + 1 < series.size() ? ' ' : '\n');
        }
        // Lines gather to 64 KiB, so that small orders do not cost a write per series, and the
        // last draw writes whatever is left. With K = 0 the loop does not run, and nothing written
        // counts as success.
        if (lines.size() >= (1u << 16) || k + 1 == *request.random) {
            if (!writeWholeLines(lines)) {
                return false;
            }
            lines.clear();
        }
    }
    return true;
}

// Carries out a request that readArguments has accepted and returns the exit status: 0, or 1 when
// writing fails. Draws are dealt with first and return; what follows is for lists.
int run(const Request& request)
{
    const int n = request.order;
    if (request.random) {
        // The number of lines is K itself, so nothing is drawn to count them.
        if (request.count) {
            return printText(std::to_string(*request.random) + "\n");
        }
        if (!writeDraws(request)) {
            complain(std::string("cannot write the series: ") + std::strerror(errno));
            return 1;
        }
        return 0;
    }
    const SeriesList list{.order = n, .dimension = request.dimension, .containing = request.containing};
    std::uint64_t first = 0;
    std::uint64_t length = listLength(list);
    if (request.piece) {
        // The K-th of N pieces: from place floor((K-1) L / N) to floor(K L / N), in 64 bits.
        const std::uint64_t parts = request.piece->parts;
        const auto at = [&](std::uint64_t part) {
            // Splitting L into quotient and remainder gives floor(part * L / N) without forming
            // part * L, which could pass 64 bits. For L = 86 and N = 4, the quotient is 21 and the
            // remainder 2, so the bounds are 0, 21, 43, 64 and 86: pieces of 21, 22, 21 and 22
            // lines, with no gap or overlap since each ends where the next starts.
            return length / parts * part + length % parts * part / parts;
        };
        first = at(request.piece->part - 1);
        // From here on `length` is that of the piece, which --count prints and the progress is
        // measured against.
        length = at(request.piece->part) - first;
    }
    if (request.count) {
        return printText(std::to_string(length) + "\n");
    }
    ListProgress progress = progressOnTerminal();
    std::uint64_t listed = 0;
    // listSeries hands over buffers of many whole lines, so the newlines are counted to know how
    // many series have come. Returning false stops the search, and listSeries then returns false
    // as well.
    const bool written = listSeries(list, first, length, [&](std::string_view lines) {
        listed += static_cast<std::uint64_t>(std::count(lines.begin(), lines.end(), '\n'));
        // The division is by at least 1: for an empty list or piece, listSeries returns before it
        // calls this.
        showProgress(progress, n, static_cast<double>(listed) / static_cast<double>(length));
        return writeWholeLines(lines);
    });
    // Wiped before any complaint, which goes to the terminal too and would otherwise run on from
    // the progress text.
    eraseProgress(progress);
    if (!written) {
        complain(std::string("cannot write the series: ") + std::strerror(errno));
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::signal(SIGXFSZ, SIG_IGN);  // a file-size limit is a full disk: the write fails, and the program says so
    const Request request = readArguments(std::vector<std::string>(argv + 1, argv + argc));
    // Errors go before help and version, so that a refused argument gives status 2 even beside
    // --help.
    if (!request.error.empty()) {
        refuseAs("magic-series-list", request.error);
        return 2;
    }
    if (request.help) {
        return printText(std::string(usageText) + helpText);
    }
    if (request.version) {
        return printText(versionText("magic-series-list", MAGIC_SERIES_VERSION));
    }
    return run(request);
}
