// --approximate: each order's count to the leading digits the expansion at its centre vouches for.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/messages.h"
#include "common/whole_lines.h"
#include "exact/approximate/approximate_count.h"
#include "exact/program/modes.h"
#include "exact/program/output.h"

namespace magic_series {

namespace {

// Up to this order an exact count takes no time to speak of: a note on fewer digits names the command for it.
constexpr int exactAtOnce = 50;

struct ShortOrder {
    long order = 0;
    int vouched = 0;
};

// One note for every order whose expansion vouches for fewer digits than asked for: "note: orders 5-12: the expansion
// vouches for 1 to 6 digits, fewer than the 30 asked for (the exact counts are at once: magic-series-exact 5-12)".
std::string shortOrdersNote(const std::vector<ShortOrder>& orders, int wanted, int dimension)
{
    std::vector<long> all;
    std::vector<long> guessed;  // no digit vouched for
    std::vector<long> atOnce;
    int fewest = wanted;
    int most = 0;
    for (const ShortOrder& order : orders) {
        all.push_back(order.order);
        if (order.vouched == 0) {
            guessed.push_back(order.order);
        }
        if (order.order <= exactAtOnce) {
            atOnce.push_back(order.order);
        }
        fewest = order.vouched > 0 ? std::min(fewest, order.vouched) : fewest;
        most = std::max(most, order.vouched);
    }
    std::string note =
        std::string("note: ") + (all.size() == 1 ? "order " : "orders ") + ranges(all) + ": the expansion vouches for ";
    const std::string fewer = all.size() > 1 ? ", fewer than the " + std::to_string(wanted) + " asked for" : "";
    if (most == 0) {
        note += all.size() == 1 ? "no digit; the one shown is its guess" : "no digit; each one shown is its guess";
    } else {
        note += fewest == most ? counted(most, "digit", "digits")
                               : std::to_string(fewest) + " to " + counted(most, "digit", "digits");
        note += fewer;
        if (!guessed.empty()) {
            note += std::string("; for none at ") + (guessed.size() == 1 ? "order " : "orders ") + ranges(guessed) +
                    ", where the one shown is its guess";
        }
    }
    if (!atOnce.empty()) {
        note += std::string(" (the exact ") + (atOnce.size() == 1 ? "count is" : "counts are") +
                " at once: magic-series-exact " +
                (dimension == 2 ? "" : "--dimension " + std::to_string(dimension) + " ") + ranges(atOnce, " ") + ")";
    }
    return note;
}

}  // namespace

int approximateMode(const OrderRequest& request)
{
    const int wanted = request.digits.value_or(30);
    std::vector<ShortOrder> shortOrders;
    for (const int n : request.orders) {
        const Approximation approximation = approximateCount(n, request.dimension, wanted);
        if (approximation.vouched < wanted) {
            shortOrders.push_back({.order = n, .vouched = approximation.vouched});
        }
        std::string line = std::to_string(n);
        line += ' ';
        line += scientific(approximation);
        line += '\n';
        if (!writeWholeLines(line)) {
            complain(std::string("cannot write the counts: ") + std::strerror(errno));
            return 1;
        }
    }
    if (!shortOrders.empty()) {
        complain(shortOrdersNote(shortOrders, wanted, request.dimension));
    }
    return 0;
}

}  // namespace magic_series
