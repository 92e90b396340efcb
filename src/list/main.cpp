// magic-series-list: every magic series of an order, one a line, or series drawn uniformly at random.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/messages.h"
#include "common/options.h"
#include "common/whole_lines.h"
#include "list/series_list.h"

namespace {

using namespace magic_series;

constexpr const char* usageLine = "magic-series-list [--count] ORDER | [--count] [--seed S] --random K ORDER";

const char* const helpText =
    "Prints every magic series of ORDER (1 to 10), one a line: its numbers in ascending order,\n"
    "separated by one blank, the lines in ascending lexicographic order. A magic series of order\n"
    "n is a set of n distinct integers from 1 to n*n whose sum is n(n*n+1)/2.\n"
    "\n"
    "  --random K     print K series of ORDER (1 to 10000) drawn independently and uniformly\n"
    "                 from all series of that order\n"
    "  --seed S       with --random: draw from seed S (0 to 2^64-1), so that the same S gives\n"
    "                 the same lines; without it the seed comes from the system\n"
    "  --count        print only how many lines would be printed\n"
    "  -h, --help     print this help and exit\n"
    "  -V, --version  print the version and exit\n"
    "\n"
    "Exit status: 0 when every line is printed; 1 when standard output cannot be written (on a\n"
    "regular file it is cut back to its last whole line); 2 for an argument that is not an order,\n"
    "a number or an option. A reader that goes away (| head) ends the program by SIGPIPE.\n";

void complain(const std::string& text)
{
    complainAs("magic-series-list", text);
}

// How far a long list has got, on standard error when it is a terminal, a few times a second; blanked out at the
// end.
struct Progress {
    bool terminal = isatty(STDERR_FILENO) != 0;
    std::chrono::steady_clock::time_point lastShown = std::chrono::steady_clock::now();
    int shownLength = 0;

    void show(int n, double fraction)
    {
        const auto now = std::chrono::steady_clock::now();
        if (!terminal || now - lastShown < std::chrono::milliseconds(200)) {
            return;
        }
        lastShown = now;
        shownLength = std::fprintf(stderr, "\rorder %d: %d%%", n, static_cast<int>(100 * fraction)) - 1;
    }

    void erase() const
    {
        if (shownLength > 0) {
            std::fprintf(stderr, "\r%*s\r", shownLength, "");
        }
    }
};

struct Request {
    int order = 0;
    std::optional<std::uint64_t> random;
    std::optional<std::uint64_t> seed;
    bool count = false;
    bool help = false;
    bool version = false;
    std::string error;
};

std::optional<std::uint64_t> readNumber(const std::string& text)
{
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

enum OptionIndex { random, seed, count, help, version };
const std::vector<Option> options = {
    {"random", true, 0},
    {"seed", true, 0},
    {"count", false, 0},
    {"help", false, 'h'},
    {"version", false, 'V'},
};

Request readArguments(const std::vector<std::string>& arguments)
{
    Request request;
    std::vector<std::string> orders;
    const CommandLine line = readCommandLine(arguments, options);
    for (const GivenArgument& given : line.given) {
        if (!request.error.empty()) {
            break;
        }
        switch (given.option) {
        case OptionIndex::help:
            request.help = true;
            break;
        case OptionIndex::version:
            request.version = true;
            break;
        case OptionIndex::count:
            request.count = true;
            break;
        case OptionIndex::random:
        case OptionIndex::seed: {
            const bool random = given.option == OptionIndex::random;
            const std::optional<std::uint64_t> number = readNumber(given.text);
            if (!number || (random && *number > (std::uint64_t{1} << 40))) {
                request.error = random ? "--random '" + shownArgument(given.text) + "' is not a number from 0 to 2^40"
                                       : "--seed '" + shownArgument(given.text) + "' is not a number from 0 to 2^64-1";
                break;
            }
            (random ? request.random : request.seed) = number;
            break;
        }
        default:
            orders.push_back(given.text);
        }
    }
    if (request.error.empty() && line.problem == CommandLine::Problem::missingValue) {
        request.error = "--" + std::string(options[static_cast<std::size_t>(line.option)].name) + " needs a number";
    } else if (request.error.empty() && line.problem != CommandLine::Problem::none) {
        request.error = commandLineProblem(line, options);
    }
    if (!request.error.empty() || request.help || request.version) {
        return request;
    }
    if (orders.size() != 1) {
        request.error = orders.empty() ? "no order given" : "one order at a time";
        return request;
    }
    const int most = request.random ? maxDrawnOrder : maxListedOrder;
    const std::optional<std::uint64_t> order = readNumber(orders[0]);
    if (!order || *order < 1 || *order > static_cast<std::uint64_t>(most)) {
        request.error = "'" + shownArgument(orders[0]) + "' is not an order from 1 to " + std::to_string(most) +
                        (request.random ? "" : " (orders to 10000 with --random)");
        return request;
    }
    if (request.seed && !request.random) {
        request.error = "--seed is for --random";
        return request;
    }
    request.order = static_cast<int>(*order);
    return request;
}

int printText(const std::string& text)
{
    if (!writeWholeLines(text)) {
        complain(std::string("cannot write: ") + std::strerror(errno));
        return 1;
    }
    return 0;
}

int run(const Request& request)
{
    const int n = request.order;
    if (request.count) {
        return printText(std::to_string(request.random ? *request.random : countSeries(n)) + "\n");
    }
    bool written = true;
    if (request.random) {
        std::mt19937_64 random(request.seed ? *request.seed
                                            : (static_cast<std::uint64_t>(std::random_device()()) << 32) ^
                                                  std::random_device()());
        std::string lines;
        for (std::uint64_t k = 0; k < *request.random && written; ++k) {
            const std::vector<std::int64_t> series = drawSeries(n, random);
            for (std::size_t j = 0; j < series.size(); ++j) {
                lines.append(std::to_string(series[j])).push_back(j + 1 < series.size() ? ' ' : '\n');
            }
            if (lines.size() >= (1u << 16) || k + 1 == *request.random) {
                written = writeWholeLines(lines);
                lines.clear();
            }
        }
    } else {
        Progress progress;
        const double total = static_cast<double>(countSeries(n));
        double printed = 0;
        written = listSeries(n, [&](std::string_view lines) {
            printed += static_cast<double>(std::count(lines.begin(), lines.end(), '\n'));
            progress.show(n, printed / total);
            return writeWholeLines(lines);
        });
        progress.erase();
    }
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
    if (!request.error.empty()) {
        complain(request.error + "; usage: " + usageLine);
        return 2;
    }
    if (request.help) {
        return printText(std::string("Usage: ") + usageLine + "\n" + helpText);
    }
    if (request.version) {
        return printText(std::string("magic-series-list ") + MAGIC_SERIES_VERSION + "\n");
    }
    return run(request);
}
