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

#include "common/shown_text.h"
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
    std::fprintf(stderr, "magic-series-list: %s\n", text.c_str());
}

// Standard output written a buffer of whole lines at a time. On a regular file, a write that fails cuts the file
// back to its last whole line, so that no line cut short can be read as a series.
struct LineOutput {
    off_t wholeUpTo = -1;  // the end of the last whole line written, on a regular file
    int error = 0;

    LineOutput()
    {
        struct stat status {};
        if (fstat(STDOUT_FILENO, &status) == 0 && S_ISREG(status.st_mode)) {
            const int flags = fcntl(STDOUT_FILENO, F_GETFL);
            wholeUpTo = flags >= 0 && (flags & O_APPEND) ? status.st_size : lseek(STDOUT_FILENO, 0, SEEK_CUR);
        }
    }

    bool write(std::string_view lines)
    {
        std::size_t done = 0;
        while (done < lines.size()) {
            const ssize_t now = ::write(STDOUT_FILENO, lines.data() + done, lines.size() - done);
            if (now < 0 && errno == EINTR) {
                continue;
            }
            if (now <= 0) {
                error = now < 0 ? errno : ENOSPC;
                if (wholeUpTo >= 0) {
                    // Keep the whole lines that went out, and nothing of the line that was cut.
                    const std::size_t lastEnd = lines.substr(0, done).rfind('\n');
                    const off_t kept = lastEnd == std::string_view::npos ? 0 : static_cast<off_t>(lastEnd + 1);
                    (void)!ftruncate(STDOUT_FILENO, wholeUpTo + kept);
                }
                return false;
            }
            done += static_cast<std::size_t>(now);
        }
        if (wholeUpTo >= 0) {
            wholeUpTo += static_cast<off_t>(lines.size());
        }
        return true;
    }
};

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

Request readArguments(const std::vector<std::string>& arguments)
{
    Request request;
    std::vector<std::string> orders;
    const auto value = [&](std::size_t& index, const std::string& name) -> std::optional<std::string> {
        if (index + 1 == arguments.size()) {
            request.error = name + " needs a number";
            return std::nullopt;
        }
        return arguments[++index];
    };
    for (std::size_t index = 0; index < arguments.size() && request.error.empty(); ++index) {
        const std::string& argument = arguments[index];
        if (argument == "--help" || argument == "-h") {
            request.help = true;
        } else if (argument == "--version" || argument == "-V") {
            request.version = true;
        } else if (argument == "--count") {
            request.count = true;
        } else if (argument == "--random" || argument == "--seed") {
            const std::optional<std::string> text = value(index, argument);
            if (!text) {
                break;
            }
            const std::optional<std::uint64_t> number = readNumber(*text);
            if (!number || (argument == "--random" && *number > (std::uint64_t{1} << 40))) {
                request.error = argument == "--random"
                                    ? "--random '" + shownArgument(*text) + "' is not a number from 0 to 2^40"
                                    : "--seed '" + shownArgument(*text) + "' is not a number from 0 to 2^64-1";
                break;
            }
            (argument == "--random" ? request.random : request.seed) = number;
        } else if (!argument.empty() && argument[0] == '-') {
            request.error = "unknown option '" + shownArgument(argument) + "'";
        } else {
            orders.push_back(argument);
        }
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
    LineOutput output;
    if (!output.write(text)) {
        complain(std::string("cannot write: ") + std::strerror(output.error));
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
    LineOutput output;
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
                written = output.write(lines);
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
            return output.write(lines);
        });
        progress.erase();
    }
    if (!written) {
        complain(std::string("cannot write the series: ") + std::strerror(output.error));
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
