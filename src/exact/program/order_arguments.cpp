#include "exact/program/order_arguments.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>
#include <string_view>

#include "common/hypercube.h"
#include "common/messages.h"
#include "common/options.h"
#include "common/written_numbers.h"
#include "exact/residue/exact_count.h"

namespace magic_series {

namespace {

constexpr int firstDefaultOrder = 2;
constexpr int lastDefaultOrder = 25;

bool allDigits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits as a number; a number far beyond int still reads, as `tooLarge`.
int readNumber(std::string_view digits, int tooLarge)
{
    int value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return error == std::errc() && end == digits.data() + digits.size() && value < tooLarge ? value : tooLarge;
}

// The argument in single quotes, after `before` and followed by `after`.
std::string complaint(std::string_view before, const std::string& argument, std::string_view after)
{
    std::string text(before);
    text += '\'';
    text += shownArgument(argument);
    text += '\'';
    text += after;
    return text;
}

// Why an argument is not an order or a range of orders, or empty when it is one; `first` and `last` get the range.
std::string checkOrderArgument(const std::string& argument, int& first, int& last, int largest = maxExactOrder)
{
    if (argument.size() > 1 && argument[0] == '-') {
        const std::string_view digits = std::string_view(argument).substr(1);
        if (!allDigits(digits)) {
            return complaint("unknown option ", argument, "");
        }
        if (digits.find_first_not_of('0') != std::string_view::npos) {
            return complaint("negative order ", argument, "");
        }
        return complaint("", argument, " is not an order or a range of orders");
    }
    const std::size_t dash = argument.find('-');
    const std::string_view firstText = std::string_view(argument).substr(0, dash);
    const std::string_view lastText =
        dash == std::string::npos ? firstText : std::string_view(argument).substr(dash + 1);
    // 1000000, 1e6 and 10^6 alike.
    const std::optional<std::uint64_t> firstValue = readWrittenNumber(firstText);
    const std::optional<std::uint64_t> lastValue = readWrittenNumber(lastText);
    if (!firstValue || !lastValue) {
        return complaint("", argument, " is not an order or a range of orders");
    }
    first = static_cast<int>(std::min<std::uint64_t>(*firstValue, static_cast<std::uint64_t>(largest) + 1));
    last = static_cast<int>(std::min<std::uint64_t>(*lastValue, static_cast<std::uint64_t>(largest) + 1));
    if (first > largest || last > largest) {
        return complaint("order above " + std::to_string(largest) + " in ", argument, "");
    }
    if (last < first) {
        return complaint("range ", argument, " ends below its start");
    }
    return "";
}

// Why `text` is not a share K/N with 1 <= K <= N, or empty when it is one.
std::string checkPart(const std::string& text, int& part, int& parts)
{
    const std::size_t slash = text.find('/');
    const std::string_view partText = std::string_view(text).substr(0, slash);
    const std::string_view partsText = slash == std::string::npos ? "" : std::string_view(text).substr(slash + 1);
    if (!allDigits(partText) || !allDigits(partsText)) {
        return complaint("--part ", text, " is not K/N");
    }
    part = readNumber(partText, mostParts + 1);
    parts = readNumber(partsText, mostParts + 1);
    if (part < 1 || parts > mostParts || part > parts) {
        return complaint("--part ", text, " needs 1 <= K <= N <= " + std::to_string(mostParts));
    }
    return "";
}

// "90s", "10m", "2h" or "0": seconds, -1 when it is not a duration. At most a year: a save a year apart is never.
long readDuration(const std::string& text)
{
    if (text == "0") {
        return 0;
    }
    const std::string_view units = "smh";
    if (text.size() < 2 || units.find(text.back()) == std::string_view::npos) {
        return -1;
    }
    const std::string_view digits = std::string_view(text).substr(0, text.size() - 1);
    if (!allDigits(digits)) {
        return -1;
    }
    constexpr long year = 365L * 24 * 3600;
    const long scale = text.back() == 's' ? 1 : text.back() == 'm' ? 60 : 3600;
    const long value = readNumber(digits, static_cast<int>(year / scale + 1));
    return value <= year / scale ? value * scale : -1;
}

// "512M", "4G", "3000000": bytes, with K, M, G or T for 2^10, 2^20, 2^30, 2^40 of them; 0 when it is not a size.
std::uint64_t readSize(const std::string& text)
{
    std::string_view digits = text;
    int shift = 0;
    const std::string_view units = "KMGT";
    if (!digits.empty() && units.find(digits.back()) != std::string_view::npos) {
        shift = 10 * (1 + static_cast<int>(units.find(digits.back())));
        digits.remove_suffix(1);
    }
    std::uint64_t value = 0;
    if (!allDigits(digits)) {
        return 0;
    }
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size() || value > (std::uint64_t{1} << 50) >> shift) {
        return 0;
    }
    return value << shift;
}

// A stream's block alone, its residues for every prime of a group, takes a mebibyte.
constexpr std::uint64_t leastMemory = std::uint64_t{1} << 20;

OrderRequest refused(std::string error)
{
    OrderRequest request;
    request.action = OrderRequest::Action::refuse;
    request.error = std::move(error);
    return request;
}

// The options, and what each says when its value is missing.
enum OptionIndex {
    state,
    saveEvery,
    part,
    join,
    status,
    threads,
    memory,
    output,
    check,
    estimate,
    dimension,
    method,
    approximate,
    digits,
    progress,
    help,
    version
};
const std::vector<Option> options = {
    {"state", true, 0},
    {"save-every", true, 0},
    {"part", true, 0},
    {"join", false, 0},
    {"status", false, 0},
    {"threads", true, 0},
    {"memory", true, 0},
    {"output", true, 0},
    {"check", true, 0},
    {"estimate", false, 0},
    {"dimension", true, 0},
    {"method", true, 0},
    {"approximate", false, 0},
    {"digits", true, 0},
    {"progress", true, 0, true},
    {"help", false, 'h'},
    {"version", false, 'V'},
};
const char* const valueMissing[] = {
    "--state needs a folder",
    "--save-every needs a duration, such as 90s, 10m or 2h, or 0",
    "--part needs K/N",
    "",
    "",
    "--threads needs a number of worker threads",
    "--memory needs a size, such as 512M or 4G",
    "--output needs a file",
    "--check needs a file, or - for standard input",
    "",
    "--dimension needs a number",
    "--method needs stream, recurrence or auto",
    "",
    "--digits needs a number of digits",
    "",
    "",
    "",
};

}  // namespace

OrderRequest readOrderArguments(const std::vector<std::string>& arguments)
{
    OrderRequest request;
    std::set<int> orders;
    std::vector<std::string> orderArguments;       // as given, for a line that names one above the dimension's largest
    std::vector<std::pair<int, int>> ranges;       // the first and last order of each
    std::pair<std::string, std::string> tooLarge;  // the first order argument refused: why, counting exactly or not
    bool help = false;
    bool version = false;
    const CommandLine line = readCommandLine(arguments, options);
    for (const GivenArgument& given : line.given) {
        const std::string& value = given.text;
        switch (given.option) {
        case OptionIndex::help:
            help = true;
            break;
        case OptionIndex::version:
            version = true;
            break;
        case OptionIndex::state:
            if (value.empty()) {
                return refused(valueMissing[state]);
            }
            request.stateFolder = value;
            break;
        case OptionIndex::join:
            request.join = true;
            break;
        case OptionIndex::status:
            request.status = true;
            break;
        case OptionIndex::estimate:
            request.estimate = true;
            break;
        case OptionIndex::threads:
            request.threads = allDigits(value) ? readNumber(value, mostThreads + 1) : 0;
            if (request.threads < 1 || request.threads > mostThreads) {
                return refused(
                    complaint("--threads ", value, " is not a number from 1 to " + std::to_string(mostThreads)));
            }
            break;
        case OptionIndex::memory:
            request.memory = readSize(value);
            if (request.memory == 0) {
                return refused(complaint("--memory ", value, " is not a size, such as 512M or 4G"));
            }
            if (request.memory < leastMemory) {
                return refused(complaint("--memory ",
                                         value,
                                         " is less than any run works in: give 1M or more, such as 512M or 4G (K, "
                                         "M, G and T are powers of 1024; a number alone is bytes)"));
            }
            break;
        case OptionIndex::saveEvery:
            request.saveEvery = readDuration(value);
            if (request.saveEvery < 0) {
                return refused(complaint(
                    "--save-every ", value, " is not a duration, such as 90s, 10m or 2h, or 0 (up to a year)"));
            }
            break;
        case OptionIndex::output:
            if (value.empty()) {
                return refused(valueMissing[output]);
            }
            request.outputFile = value;
            break;
        case OptionIndex::check:
            if (value.empty()) {
                return refused(valueMissing[check]);
            }
            request.checkFile = value;
            break;
        case OptionIndex::method:
            if (value == "stream" || value == "recurrence" || value == "auto") {
                request.method = value == "stream"       ? MethodChoice::stream
                                 : value == "recurrence" ? MethodChoice::recurrence
                                                         : MethodChoice::automatic;
            } else {
                return refused(complaint("--method ", value, " is not stream, recurrence or auto"));
            }
            break;
        case OptionIndex::dimension:
            request.dimension = allDigits(value) ? readNumber(value, largestCountedDimension() + 1) : 0;
            request.dimensionGiven = true;
            if (request.dimension < 1 || request.dimension > largestCountedDimension()) {
                return refused(complaint("--dimension ",
                                         value,
                                         " is not a dimension from 1 to " + std::to_string(largestCountedDimension())));
            }
            break;
        case OptionIndex::part: {
            const std::string error = checkPart(value, request.part, request.parts);
            if (!error.empty()) {
                return refused(error);
            }
            break;
        }
        case OptionIndex::progress:
            // A minute between lines by default: a batch job's log grows by some 1,500 lines a day.
            request.progressEvery = given.valueGiven ? readDuration(value) : 60;
            if (request.progressEvery <= 0) {
                return refused(complaint(
                    "--progress ", value, " is not a duration, such as 90s, 10m or 2h (from 1s up to a year)"));
            }
            break;
        case OptionIndex::approximate:
            request.approximate = true;
            break;
        case OptionIndex::digits:
            request.digits = allDigits(value) ? readNumber(value, mostDigits + 1) : 0;
            if (request.digits < 1 || request.digits > mostDigits) {
                return refused(complaint(
                    "--digits ", value, " is not a number of digits from 1 to " + std::to_string(mostDigits)));
            }
            break;
        default: {
            int first = 0;
            int last = 0;
            // How large an order may be depends on --approximate, which may come later: the line for the bound
            // that applies is chosen once every argument is read.
            const std::string error = checkOrderArgument(value, first, last, largestApproximateOrder);
            if (!error.empty()) {
                if (tooLarge.first.empty()) {
                    tooLarge = {checkOrderArgument(value, first, last), error};
                }
                break;
            }
            ranges.emplace_back(first, last);
            orderArguments.push_back(value);
        }
        }
    }
    if (!tooLarge.first.empty()) {
        return refused(request.approximate ? tooLarge.second : tooLarge.first);
    }
    // The orders: to 10000 when counted exactly, from 1 to 10^9 for --approximate, a million of them at most.
    long orderCount = 0;
    for (std::size_t k = 0; k < ranges.size(); ++k) {
        const auto [first, last] = ranges[k];
        if (!request.approximate && last > maxExactOrder && !help && !version) {
            return refused(complaint("order above " + std::to_string(maxExactOrder) + " in ", orderArguments[k], ""));
        }
        if (request.approximate && first == 0 && !help && !version) {
            return refused(complaint("--approximate counts orders from 1: ", orderArguments[k], " starts at 0"));
        }
        orderCount += last - first + 1;
        if (orderCount > mostApproximateOrders && !help && !version) {
            return refused("more than " + std::to_string(mostApproximateOrders) + " orders asked for");
        }
    }
    for (const auto& [first, last] : ranges) {
        for (int order = first; order <= last; ++order) {
            orders.insert(order);
        }
    }
    switch (line.problem) {
    case CommandLine::Problem::none:
        break;
    case CommandLine::Problem::missingValue:
        return refused(valueMissing[line.option]);
    case CommandLine::Problem::unknownOption: {
        // A negative order, or any other argument that starts with a dash: named as an order argument is.
        int first = 0;
        int last = 0;
        return refused(checkOrderArgument(line.argument, first, last));
    }
    case CommandLine::Problem::ambiguousOption:
    case CommandLine::Problem::unwantedValue:
        return refused(commandLineProblem(line, options));
    }
    // Orders beyond the largest of another dimension than the squares', named as the argument that asks for them;
    // with --method stream, beyond the largest the stream counts.
    const bool streamOnly = request.method == MethodChoice::stream;
    const int largest = streamOnly ? (request.dimension <= largestDimension() ? largestOrder(request.dimension) : 0)
                                   : largestCountedOrder(request.dimension);
    if (!orders.empty() && *orders.rbegin() > largest && !request.approximate && !help && !version) {
        for (const std::string& argument : orderArguments) {
            int first = 0;
            int last = 0;
            checkOrderArgument(argument, first, last);
            if (last > largest) {
                return refused(complaint("order above " + std::to_string(largest) + ", the largest " +
                                             (streamOnly ? "the stream counts" : std::string("counted")) +
                                             " in dimension " + std::to_string(request.dimension) +
                                             (streamOnly ? " (--method recurrence goes further)" : "") + ", in ",
                                         argument,
                                         ""));
            }
        }
    }
    if (request.estimate && !help && !version &&
        (!request.stateFolder.empty() || request.join || !request.checkFile.empty())) {
        return refused("--estimate works out nothing and keeps nothing: it takes no --state, --join or --check");
    }
    if (request.parts > 0 && request.stateFolder.empty() && !request.estimate && !help && !version) {
        return refused("--part needs --state: a share's work is kept only in the state folder");
    }
    if (request.saveEvery >= 0 && (request.stateFolder.empty() || request.join) && !help && !version) {
        return refused("--save-every needs --state and something to work out: streams are saved in the state folder");
    }
    if (request.status && !help && !version) {
        if (request.join) {
            return refused("--status and --join each read the state folder: give one of them");
        }
        if (request.stateFolder.empty()) {
            return refused("--status needs --state: it tells where the work kept in the state folder stands");
        }
        if (request.parts > 0) {
            return refused("--status tells of every share, so it takes no --part");
        }
        request.join = true;  // from here on, a mode that reads the folder and works out nothing, as --join is
    }
    if (request.join && request.stateFolder.empty() && !help && !version) {
        return refused("--join needs --state: it prints what the state folder holds");
    }
    if (request.join && request.parts > 0 && !help && !version) {
        return refused("--join works out nothing, so it takes no --part");
    }
    if (!request.checkFile.empty() && !help && !version) {
        if (!orders.empty()) {
            return refused("--check takes its orders from the table, not from the command line");
        }
        if (!request.stateFolder.empty() || request.join || request.parts > 0) {
            return refused("--check works out its own primes and keeps nothing: it takes no --state, --part or --join");
        }
    }
    if (request.progressEvery > 0 && (request.join || request.estimate || request.approximate) && !help && !version) {
        return refused("--progress is for a run that works out counts or checks a table: it takes no --join, "
                       "--status, --estimate or --approximate");
    }
    if (request.digits > 0 && !request.approximate && !help && !version) {
        return refused("--digits needs --approximate: exact counts have all their digits");
    }
    if (request.approximate && !help && !version &&
        (!request.stateFolder.empty() || request.join || !request.checkFile.empty() || request.estimate ||
         request.parts > 0)) {
        return refused("--approximate works out no exact count: it takes no --state, --part, --join, --check or "
                       "--estimate");
    }
    request.ordersGiven = !orders.empty();
    if (help) {
        request.action = OrderRequest::Action::help;
    } else if (version) {
        request.action = OrderRequest::Action::version;
    } else if (orders.empty() && request.checkFile.empty()) {
        for (int order = firstDefaultOrder; order <= std::min(lastDefaultOrder, largest); ++order) {
            orders.insert(order);
        }
    }
    request.orders.assign(orders.begin(), orders.end());
    return request;
}

}  // namespace magic_series
