#include "exact/residue/stream_state.h"

#include <algorithm>
#include <cstdint>

namespace magic_series {

namespace {

// A save holds, in this machine's byte order (told apart by its first word): the orders, the primes and the blocks
// done; for each order its binomial coefficients' place t, the sum of its term in progress, the total of its
// finished terms and the lower half of its coefficients; then the values of P below the next block that the
// passes still read, pass by pass as far as each has got.
constexpr std::uint32_t byteOrderMark = 0x01020304;

// The coefficients an order's terms keep at place t: the lower half, none once its last term is done.
Position keptCoefficients(int n, int t)
{
    return t >= 0 ? static_cast<Position>(t) * (n - t) / 2 + 1 : 0;
}

// The positions of the values that blocks from `block` on read below it.
Position historyFrom(const StreamState& state, long block)
{
    return std::max<Position>(0, block * blockLength - historyLength(state.orders.back()));
}

// Every value below its prime: what a sound save holds, and what the passes rely on.
bool belowPrimes(const GroupValues* values, Position count, const GroupValues& primes)
{
    for (Position k = 0; k < count; ++k) {
        for (int l = 0; l < primesPerGroup; ++l) {
            if (values[k].lane[l] >= primes.lane[l]) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

bool writeStreamState(const StreamState& state, long blocksDone, const StateBytesOut& out)
{
    const auto orderCount = static_cast<std::uint32_t>(state.orders.size());
    const std::int64_t position = blocksDone;
    bool written = out(&byteOrderMark, sizeof byteOrderMark) && out(&orderCount, sizeof orderCount) &&
                   out(state.orders.data(), orderCount * sizeof(int)) &&
                   out(state.primes.lane, sizeof state.primes.lane) && out(&position, sizeof position);
    for (const StreamOrder& order : state.streamOrders) {
        const std::int32_t t = order.terms.binomial.t;
        written = written && out(&t, sizeof t) && out(order.terms.sum.lane, sizeof order.terms.sum.lane) &&
                  out(order.terms.total.lane, sizeof order.terms.total.lane) &&
                  out(order.room, static_cast<std::size_t>(keptCoefficients(order.order, t)) * sizeof(GroupValues));
    }
    const Position from = historyFrom(state, blocksDone);
    const Position to = blocksDone * blockLength;
    return written && out(state.ring.values + (from - state.ring.baseFor(from)),
                          static_cast<std::size_t>(to - from) * sizeof(GroupValues));
}

bool readStreamState(StreamState& state, const StateBytesIn& in, long& blocksDone)
{
    std::uint32_t mark = 0;
    std::uint32_t orderCount = 0;
    if (!in(&mark, sizeof mark) || mark != byteOrderMark || !in(&orderCount, sizeof orderCount) ||
        orderCount != state.orders.size()) {
        return false;
    }
    std::vector<int> orders(orderCount);
    GroupValues primes;
    std::int64_t position = 0;
    if (!in(orders.data(), orderCount * sizeof(int)) || orders != state.orders ||
        !in(primes.lane, sizeof primes.lane) ||
        !std::equal(primes.lane, primes.lane + primesPerGroup, state.primes.lane) || !in(&position, sizeof position) ||
        position < 0 || position > state.blocks) {
        return false;
    }
    for (StreamOrder& order : state.streamOrders) {
        std::int32_t t = 0;
        NumeratorTerms<primesPerGroup>& terms = order.terms;
        terms = numeratorAtStart(order.order, state.dimension, order.room);
        if (!in(&t, sizeof t) || t < -1 || t > largestTerm(order.order, state.dimension) ||
            !in(terms.sum.lane, sizeof terms.sum.lane) || !in(terms.total.lane, sizeof terms.total.lane) ||
            !belowPrimes(&terms.total, 1, state.primes)) {
            return false;
        }
        terms.binomial.t = t;
        const Position kept = keptCoefficients(order.order, t);
        if (!in(order.room, static_cast<std::size_t>(kept) * sizeof(GroupValues)) ||
            !belowPrimes(order.room, kept, state.primes)) {
            return false;
        }
    }
    const Position from = historyFrom(state, static_cast<long>(position));
    const Position count = position * blockLength - from;
    GroupValues* const history = state.ring.values + (from - state.ring.baseFor(from));
    if (!in(history, static_cast<std::size_t>(count) * sizeof(GroupValues)) ||
        !belowPrimes(history, count, state.primes)) {
        return false;
    }
    blocksDone = static_cast<long>(position);
    return true;
}

bool readStreamPosition(const StateBytesIn& in, long& blocksDone)
{
    std::uint32_t mark = 0;
    std::uint32_t orderCount = 0;
    if (!in(&mark, sizeof mark) || mark != byteOrderMark || !in(&orderCount, sizeof orderCount) ||
        orderCount > static_cast<std::uint32_t>(maxExactOrder) + 1) {
        return false;
    }
    std::vector<int> orders(orderCount);
    GroupValues primes;
    std::int64_t position = 0;
    if (!in(orders.data(), orderCount * sizeof(int)) || !in(primes.lane, sizeof primes.lane) ||
        !in(&position, sizeof position) || position < 0) {
        return false;
    }
    blocksDone = static_cast<long>(position);
    return true;
}

}  // namespace magic_series
