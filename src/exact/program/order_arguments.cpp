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

// The range counted when no order and no table is given; its upper end is lowered where the
// dimension or method allows less.
constexpr int firstDefaultOrder = 2;
constexpr int lastDefaultOrder = 25;

bool allDigits(std::string_view text)
{
    // Empty text is refused here, since all_of holds for an empty range. Signs and spaces fail
    // too, so callers may hand the text straight to readNumber.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits as a number; a number far beyond int still reads, as `tooLarge`.
int readNumber(std::string_view digits, int tooLarge)
{
    int value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Overflow is reported as an error and ends as `tooLarge`, like any value at or above it. With
    // tooLarge 10001, "10000" gives 10000 and "99999999999" gives 10001, so callers need only one
    // comparison.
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
    // A missing slash leaves the second half empty, which the digit check then refuses.
    const std::string_view partsText = slash == std::string::npos ? "" : std::string_view(text).substr(slash + 1);
    if (!allDigits(partText) || !allDigits(partsText)) {
        return complaint("--part ", text, " is not K/N");
    }
    part = readNumber(partText, mostParts + 1);
    parts = readNumber(partsText, mostParts + 1);
    // K needs no bound of its own: K <= N and N <= mostParts together limit it. "0/4" and "5/4"
    // are refused, "4/4" is accepted.
    if (part < 1 || parts > mostParts || part > parts) {
        return complaint("--part ", text, " needs 1 <= K <= N <= " + std::to_string(mostParts));
    }
    return "";
}

// "90s", "10m", "2h" or "0": seconds, -1 when it is not a duration. At most a year: a save a year apart is never.
long readDuration(const std::string& text)
{
    // Zero is the one duration accepted without a unit; "0s" gives the same result.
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
    // The value is capped just past a year in its own unit and compared before it is multiplied.
    // For hours the limit is 8760, so "9000h" reads as 8761 and is refused, while "2h" gives 7200.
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
        // The position in the unit string sets the power: K is at 0 and shifts by 10, T is at 3
        // and shifts by 40.
        shift = 10 * (1 + static_cast<int>(units.find(digits.back())));
        digits.remove_suffix(1);
    }
    std::uint64_t value = 0;
    if (!allDigits(digits)) {
        return 0;
    }
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The limit of 2^50 bytes is shifted down rather than the value up, so the test cannot
    // overflow. "1024T" is exactly the limit and passes; "1025T" does not.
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
    request.mode = ProgramMode::refused;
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
    version,
    orderOperands  // not an option: orders named on the command line, for the rules below
};
const std::vector<Option> options = {
    {.name = "state", .takesValue = true},
    {.name = "save-every", .takesValue = true},
    {.name = "part", .takesValue = true},
    {.name = "join"},
    {.name = "status"},
    {.name = "threads", .takesValue = true},
    {.name = "memory", .takesValue = true},
    {.name = "output", .takesValue = true},
    {.name = "check", .takesValue = true},
    {.name = "estimate"},
    {.name = "dimension", .takesValue = true},
    {.name = "method", .takesValue = true},
    {.name = "approximate"},
    {.name = "digits", .takesValue = true},
    {.name = "progress", .takesValue = true, .valueOptional = true},
    {.name = "help", .shortName = 'h'},
    {.name = "version", .shortName = 'V'},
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

// Which options were given: a bit for each OptionIndex.
using GivenOptions = std::uint32_t;
constexpr GivenOptions bit(OptionIndex option)
{
    return GivenOptions{1} << option;
}

// Which options each option or mode takes, in the order they are held to it: a rule applies when its option is
// given, and refuses the command line when one of those it refuses is given too, or none of those it needs (if it
// needs any).
struct OptionRule {
    OptionIndex option;
    GivenOptions refuses = 0;
    GivenOptions needsOneOf = 0;
    const char* line = "";
};
const OptionRule optionRules[] = {
    {.option = estimate,
     .refuses = bit(state) | bit(join) | bit(check),
     .line = "--estimate works out nothing and keeps nothing: it takes no --state, --join or --check"},
    {.option = part,
     .needsOneOf = bit(state) | bit(estimate),
     .line = "--part needs --state: a share's work is kept only in the state folder"},
    {.option = saveEvery,
     .refuses = bit(join),
     .needsOneOf = bit(state),
     .line = "--save-every needs --state and something to work out: streams are saved in the state folder"},
    {.option = status,
     .refuses = bit(join),
     .line = "--status and --join each read the state folder: give one of them"},
    {.option = status,
     .needsOneOf = bit(state),
     .line = "--status needs --state: it tells where the work kept in the state folder stands"},
    {.option = status, .refuses = bit(part), .line = "--status tells of every share, so it takes no --part"},
    {.option = join, .needsOneOf = bit(state), .line = "--join needs --state: it prints what the state folder holds"},
    {.option = join, .refuses = bit(part), .line = "--join works out nothing, so it takes no --part"},
    {.option = check,
     .refuses = bit(orderOperands),
     .line = "--check takes its orders from the table, not from the command line"},
    // --status reads the folder as --join does, and is refused where --join is without being named.
    {.option = check,
     .refuses = bit(state) | bit(join) | bit(status) | bit(part),
     .line = "--check works out its own primes and keeps nothing: it takes no --state, --part or --join"},
    {.option = progress,
     .refuses = bit(join) | bit(status) | bit(estimate) | bit(approximate),
     .line = "--progress is for a run that works out counts or checks a table: it takes no --join, --status, "
             "--estimate or --approximate"},
    {.option = digits,
     .needsOneOf = bit(approximate),
     .line = "--digits needs --approximate: exact counts have all their digits"},
    {.option = approximate,
     .refuses = bit(state) | bit(join) | bit(status) | bit(check) | bit(estimate) | bit(part),
     .line = "--approximate works out no exact count: it takes no --state, --part, --join, --check or --estimate"},
};

// The line of the first rule the options given break, or "".
std::string brokenRule(GivenOptions given)
{
    for (const OptionRule& rule : optionRules) {
        const bool applies = (given & bit(rule.option)) != 0;
        if (applies && ((given & rule.refuses) != 0 || (rule.needsOneOf != 0 && (given & rule.needsOneOf) == 0))) {
            return rule.line;
        }
    }
    return "";
}

// The mode the options given choose: the rules leave at most one of the modes' options given.
ProgramMode chosenMode(GivenOptions given)
{
    constexpr std::pair<OptionIndex, ProgramMode> modes[] = {{help, ProgramMode::help},
                                                             {version, ProgramMode::version},
                                                             {approximate, ProgramMode::approximate},
                                                             {estimate, ProgramMode::estimate},
                                                             {check, ProgramMode::check},
                                                             {status, ProgramMode::status},
                                                             {join, ProgramMode::join}};
    for (const auto& [option, mode] : modes) {
        if ((given & bit(option)) != 0) {
            return mode;
        }
    }
    return ProgramMode::count;
}

// A number from `least` to `most` written in digits, or nothing.
std::optional<int> boundedNumber(const std::string& text, int least, int most)
{
    const int value = allDigits(text) ? readNumber(text, most + 1) : 0;
    return value >= least && value <= most ? std::optional<int>(value) : std::nullopt;
}

std::string readMemory(const std::string& value, OrderRequest& request)
{
    request.memory = readSize(value);
    if (*request.memory == 0) {
        return complaint("--memory ", value, " is not a size, such as 512M or 4G");
    }
    if (*request.memory < leastMemory) {
        return complaint("--memory ",
                         value,
                         " is less than any run works in: give 1M or more, such as 512M or 4G (K, M, G and T are "
                         "powers of 1024; a number alone is bytes)");
    }
    return "";
}

std::string readMethod(const std::string& value, OrderRequest& request)
{
    if (value != "stream" && value != "recurrence" && value != "auto") {
        return complaint("--method ", value, " is not stream, recurrence or auto");
    }
    request.method = value == "stream"       ? MethodChoice::stream
                     : value == "recurrence" ? MethodChoice::recurrence
                                             : MethodChoice::automatic;
    return "";
}

std::string readDimension(const std::string& value, OrderRequest& request)
{
    request.givenDimension = boundedNumber(value, 1, largestCountedDimension());
    if (!request.givenDimension) {
        return complaint(
            "--dimension ", value, " is not a dimension from 1 to " + std::to_string(largestCountedDimension()));
    }
    request.dimension = *request.givenDimension;
    return "";
}

std::string readShare(const std::string& value, OrderRequest& request)
{
    Share share;
    const std::string error = checkPart(value, share.part, share.parts);
    if (error.empty()) {
        request.share = share;
    }
    return error;
}

// The value of a duration option: --save-every takes 0 (only when stopped), --progress does not.
std::string readInterval(const GivenArgument& given, std::optional<long>& interval)
{
    if (given.option == saveEvery) {
        interval = readDuration(given.text);
        return *interval < 0 ? complaint("--save-every ",
                                         given.text,
                                         " is not a duration, such as 90s, 10m or 2h, or 0 (up to a year)")
                             : "";
    }
    // A minute between lines by default: a batch job's log grows by some 1,500 lines a day.
    interval = given.valueGiven ? readDuration(given.text) : 60;
    return *interval <= 0 ? complaint("--progress ",
                                      given.text,
                                      " is not a duration, such as 90s, 10m or 2h (from 1s up to a year)")
                          : "";
}

// A folder or file option's value, refused when empty.
std::string readPath(const GivenArgument& given, std::string& path)
{
    path = given.text;
    return path.empty() ? valueMissing[given.option] : "";
}

// Reads the value of one option (not an order) into `request`: why it is refused, or "".
std::string readOptionValue(const GivenArgument& given, OrderRequest& request)
{
    const std::string& value = given.text;
    switch (given.option) {
    case state:
        return readPath(given, request.stateFolder);
    case output:
        return readPath(given, request.outputFile);
    case check:
        return readPath(given, request.checkFile);
    case threads:
        request.threads = boundedNumber(value, 1, mostThreads);
        return request.threads
                   ? ""
                   : complaint("--threads ", value, " is not a number from 1 to " + std::to_string(mostThreads));
    case digits:
        request.digits = boundedNumber(value, 1, mostDigits);
        return request.digits ? ""
                              : complaint("--digits ",
                                          value,
                                          " is not a number of digits from 1 to " + std::to_string(mostDigits));
    case memory:
        return readMemory(value, request);
    case method:
        return readMethod(value, request);
    case dimension:
        return readDimension(value, request);
    case part:
        return readShare(value, request);
    case saveEvery:
        return readInterval(given, request.saveEvery);
    case progress:
        return readInterval(given, request.progressEvery);
    default:
        return "";  // the modes' options, which take no value
    }
}

// The orders named on the command line, as given and as ranges, up to 10^9 (--approximate's bound) each.
struct OrderArguments {
    std::vector<std::string> texts;           // as given, for a line that names one above a bound
    std::vector<std::pair<int, int>> ranges;  // the first and last order of each
    // The first order argument refused: why, counting exactly and with --approximate.
    std::pair<std::string, std::string> tooLarge;
};

void readOrderArgument(const std::string& value, OrderArguments& arguments)
{
    int first = 0;
    int last = 0;
    // How large an order may be depends on --approximate, which may come later: the line for the bound that applies
    // is chosen once every argument is read.
    const std::string error = checkOrderArgument(value, first, last, largestApproximateOrder);
    if (!error.empty()) {
        if (arguments.tooLarge.first.empty()) {
            arguments.tooLarge = {checkOrderArgument(value, first, last), error};
        }
        return;
    }
    arguments.ranges.emplace_back(first, last);
    arguments.texts.push_back(value);
}

// Why the orders cannot be counted: to 10000 when counted exactly, from 1 to 10^9 for --approximate, a million of
// them at most; or "".
std::string orderBoundsBroken(const OrderArguments& arguments, bool approximating)
{
    long orderCount = 0;
    for (std::size_t k = 0; k < arguments.ranges.size(); ++k) {
        const auto [first, last] = arguments.ranges[k];
        if (!approximating && last > maxExactOrder) {
            return complaint("order above " + std::to_string(maxExactOrder) + " in ", arguments.texts[k], "");
        }
        if (approximating && first == 0) {
            return complaint("--approximate counts orders from 1: ", arguments.texts[k], " starts at 0");
        }
        orderCount += last - first + 1;
        if (orderCount > mostApproximateOrders) {
            return "more than " + std::to_string(mostApproximateOrders) + " orders asked for";
        }
    }
    return "";
}

// The line for an argument the command line's reading stopped at, or "".
std::string unreadArgument(const CommandLine& line)
{
    switch (line.problem) {
    case CommandLine::Problem::none:
        return "";
    case CommandLine::Problem::missingValue:
        return valueMissing[line.option];
    case CommandLine::Problem::unknownOption: {
        // A negative order, or any other argument that starts with a dash: named as an order argument is.
        int first = 0;
        int last = 0;
        return checkOrderArgument(line.argument, first, last);
    }
    case CommandLine::Problem::ambiguousOption:
    case CommandLine::Problem::unwantedValue:
        break;
    }
    return commandLineProblem(line, options);
}

// The largest order counted in the request's dimension: with --method stream, the largest the stream counts.
int largestOrderAsked(const OrderRequest& request)
{
    if (request.method != MethodChoice::stream) {
        return largestCountedOrder(request.dimension);
    }
    return request.dimension <= largestDimension() ? largestOrder(request.dimension) : 0;
}

// Orders beyond the largest of another dimension than the squares', named as the argument that asks for them; with
// --method stream, beyond the largest the stream counts. "" when there are none.
std::string beyondLargestOrder(const OrderArguments& arguments, const OrderRequest& request)
{
    const bool streamOnly = request.method == MethodChoice::stream;
    const int largest = largestOrderAsked(request);
    for (const std::string& argument : arguments.texts) {
        int first = 0;
        int last = 0;
        checkOrderArgument(argument, first, last);
        if (last > largest) {
            return complaint("order above " + std::to_string(largest) + ", the largest " +
                                 (streamOnly ? "the stream counts" : std::string("counted")) + " in dimension " +
                                 std::to_string(request.dimension) +
                                 (streamOnly ? " (--method recurrence goes further)" : "") + ", in ",
                             argument,
                             "");
        }
    }
    return "";
}

// The orders asked for, ascending and each once; without any, 2 to 25 (or to the dimension's largest), except for
// --check, which takes the table's.
std::vector<int> ordersAsked(const OrderArguments& arguments, const OrderRequest& request)
{
    std::set<int> orders;
    for (const auto& [first, last] : arguments.ranges) {
        for (int order = first; order <= last; ++order) {
            orders.insert(order);
        }
    }
    if (orders.empty() && request.mode != ProgramMode::check) {
        for (int order = firstDefaultOrder; order <= std::min(lastDefaultOrder, largestOrderAsked(request)); ++order) {
            orders.insert(order);
        }
    }
    return {orders.begin(), orders.end()};
}

}  // namespace

OrderRequest readOrderArguments(const std::vector<std::string>& arguments)
{
    OrderRequest request;
    OrderArguments orderArguments;
    GivenOptions given = 0;
    const CommandLine line = readCommandLine(arguments, options);
    for (const GivenArgument& argument : line.given) {
        if (argument.option < 0) {
            readOrderArgument(argument.text, orderArguments);
            continue;
        }
        if (std::string error = readOptionValue(argument, request); !error.empty()) {
            return refused(std::move(error));
        }
        given |= bit(static_cast<OptionIndex>(argument.option));
    }
    const bool approximating = (given & bit(approximate)) != 0;
    if (!orderArguments.tooLarge.first.empty()) {
        return refused(approximating ? orderArguments.tooLarge.second : orderArguments.tooLarge.first);
    }
    request.mode = chosenMode(given);
    const bool helpOrVersion = request.mode == ProgramMode::help || request.mode == ProgramMode::version;
    if (std::string error = helpOrVersion ? "" : orderBoundsBroken(orderArguments, approximating); !error.empty()) {
        return refused(std::move(error));
    }
    if (std::string error = unreadArgument(line); !error.empty()) {
        return refused(std::move(error));
    }
    if (helpOrVersion) {
        return request;  // whatever else is given
    }
    given |= orderArguments.ranges.empty() ? 0 : bit(orderOperands);
    if (std::string error = approximating ? "" : beyondLargestOrder(orderArguments, request); !error.empty()) {
        return refused(std::move(error));
    }
    if (std::string error = brokenRule(given); !error.empty()) {
        return refused(std::move(error));
    }
    request.ordersGiven = !orderArguments.ranges.empty();
    request.orders = ordersAsked(orderArguments, request);
    return request;
}

}  // namespace magic_series
