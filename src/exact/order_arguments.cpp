#include "exact/order_arguments.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <string_view>

#include "exact/exact_count.h"

namespace magic_series {

namespace {

constexpr int firstDefaultOrder = 2;
constexpr int lastDefaultOrder = 25;

bool allDigits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A number far beyond int is still a valid spelling, only too large: it reads as one past the largest order.
int readOrder(std::string_view digits)
{
    int value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return error == std::errc() && end == digits.data() + digits.size() ? value : maxExactOrder + 1;
}

// The argument in single quotes, after `before` and followed by `after`. Built by appending, one piece at a time.
std::string complaint(std::string_view before, std::string_view argument, std::string_view after)
{
    std::string text(before);
    text += '\'';
    text += argument;
    text += '\'';
    text += after;
    return text;
}

// Why an argument is not an order or a range of orders, or empty when it is one; `first` and `last` get the range.
std::string checkOrderArgument(std::string_view argument, int& first, int& last)
{
    if (argument.size() > 1 && argument[0] == '-') {
        const bool number = argument[1] >= '0' && argument[1] <= '9';
        return complaint(number ? "negative order " : "unknown option ", argument, "");
    }
    const std::size_t dash = argument.find('-');
    const std::string_view firstText = argument.substr(0, dash);
    const std::string_view lastText = dash == std::string_view::npos ? firstText : argument.substr(dash + 1);
    if (!allDigits(firstText) || !allDigits(lastText)) {
        return complaint("", argument, " is not an order or a range of orders");
    }
    first = readOrder(firstText);
    last = readOrder(lastText);
    if (last < first) {
        return complaint("range ", argument, " ends below its start");
    }
    if (last > maxExactOrder) {
        return complaint("order above " + std::to_string(maxExactOrder) + " in ", argument, "");
    }
    return "";
}

}  // namespace

OrderRequest readOrderArguments(const std::vector<std::string>& arguments)
{
    OrderRequest request;
    std::set<int> orders;
    bool help = false;
    bool version = false;
    for (const std::string& argument : arguments) {
        if (argument == "--help" || argument == "-h") {
            help = true;
            continue;
        }
        if (argument == "--version" || argument == "-V") {
            version = true;
            continue;
        }
        int first = 0;
        int last = 0;
        const std::string error = checkOrderArgument(argument, first, last);
        if (!error.empty()) {
            request.action = OrderRequest::Action::refuse;
            request.error = error;
            return request;
        }
        for (int order = first; order <= last; ++order) {
            orders.insert(order);
        }
    }
    if (help) {
        request.action = OrderRequest::Action::help;
    } else if (version) {
        request.action = OrderRequest::Action::version;
    } else if (orders.empty()) {
        for (int order = firstDefaultOrder; order <= lastDefaultOrder; ++order) {
            orders.insert(order);
        }
    }
    request.orders.assign(orders.begin(), orders.end());
    return request;
}

}  // namespace magic_series
