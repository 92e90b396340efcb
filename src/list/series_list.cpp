#include "list/series_list.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <mutex>
#include <string>

#include "common/hypercube.h"

namespace magic_series {

namespace {

// The count of the series of order n and dimension D: the coefficient of q^T, T = n(n^D - n)/2, in the product over
// i = 1 .. n of (1 - q^(n^D - n + i)) / (1 - q^i), modulo 2^64, and roughly, as a double, to tell when it passes 2^64.
// Orders above 2 whose T passes 10^8 have far more series than any list: they are not worked out.
struct SeriesCount {
    std::uint64_t exact = 0;
    double rough = std::numeric_limits<double>::infinity();
};

SeriesCount gaussianCount(int n, int dimension)
{
    const std::int64_t all = largestNumber(n, dimension);
    if (n <= 2 && all >= 0) {
        // Order 2's series are the pairs a, n^D + 1 - a with a below the half: its count needs no coefficients.
        const auto count = static_cast<std::uint64_t>(n == 2 ? all / 2 : 1);
        return {count, static_cast<double>(count)};
    }
    if (all < 0 || static_cast<double>(all) * n > 2e8) {
        return {};
    }
    const std::int64_t largestPart = all - n;
    const std::int64_t target = n * largestPart / 2;
    std::vector<std::uint64_t> exact(static_cast<std::size_t>(target) + 1, 0);
    std::vector<double> rough(exact.size(), 0.0);
    exact[0] = 1;
    rough[0] = 1;
    for (std::int64_t i = 1; i <= n; ++i) {
        for (std::int64_t x = target; x >= largestPart + i; --x) {  // times (1 - q^(m+i))
            exact[static_cast<std::size_t>(x)] -= exact[static_cast<std::size_t>(x - largestPart - i)];
            rough[static_cast<std::size_t>(x)] -= rough[static_cast<std::size_t>(x - largestPart - i)];
        }
        for (std::int64_t x = i; x <= target; ++x) {  // divided by (1 - q^i)
            exact[static_cast<std::size_t>(x)] += exact[static_cast<std::size_t>(x - i)];
            rough[static_cast<std::size_t>(x)] += rough[static_cast<std::size_t>(x - i)];
        }
    }
    return {exact.back(), rough.back()};
}

// The high and low 64 bits of a * b, from four products of 32-bit halves.
void multiply(std::uint64_t a, std::uint64_t b, std::uint64_t& high, std::uint64_t& low)
{
    constexpr std::uint64_t half = 0xffffffff;
    const std::uint64_t lowLow = (a & half) * (b & half);
    const std::uint64_t lowHigh = (a & half) * (b >> 32);
    const std::uint64_t highLow = (a >> 32) * (b & half);
    const std::uint64_t middle = (lowLow >> 32) + (lowHigh & half) + (highLow & half);
    low = (middle << 32) | (lowLow & half);
    high = (a >> 32) * (b >> 32) + (lowHigh >> 32) + (highLow >> 32) + (middle >> 32);
}

// The search for the series, depth first in ascending order, with each line built up as it goes: the text of the
// numbers chosen so far stays in `line`, and a finished line is copied to the output buffer whole. Each next number is
// tried from the least that leaves the rest of the sum reachable to the first that leaves too little, and never past
// a number the series must hold and does not yet.
struct Lister {
    int n;
    std::int64_t largest;  // n^D
    const std::vector<std::int64_t>& required;
    const std::vector<std::int64_t>& start;  // the first series to give, or none: from the first of all
    std::uint64_t left;                      // series still to give
    const std::function<bool(std::string_view)>& write;
    std::string line;
    std::string out;
    bool failed = false;

    // The least and the most that `count` numbers above `above`, each at most n^D, can sum to.
    static std::int64_t fewest(std::int64_t count, std::int64_t above)
    {
        return count * above + count * (count + 1) / 2;
    }
    std::int64_t most(std::int64_t count) const
    {
        return count * largest - count * (count - 1) / 2;
    }

    bool flush()
    {
        failed = failed || !(out.empty() || write(out));
        out.clear();
        return !failed;
    }

    // False once the list is done or cannot be written.
    bool choose(std::size_t chosen, std::int64_t last, std::int64_t rest, std::size_t nextRequired, bool onStart)
    {
        const auto numbersLeft = static_cast<std::size_t>(n) - chosen;
        if (required.size() - nextRequired > numbersLeft) {
            return true;  // too few numbers left to hold the rest of those required
        }
        if (numbersLeft == 1) {
            // The last number is the rest, when it lies above the others (and is the one required, if one is).
            if (rest <= last || rest > largest || (nextRequired < required.size() && rest != required[nextRequired])) {
                return true;
            }
            out.append(line);
            appendNumber(out, rest);
            out.push_back('\n');
            --left;
            return left > 0 && (out.size() < (1u << 20) || flush());
        }
        const std::size_t length = line.size();
        std::int64_t x = std::max(last + 1, rest - most(static_cast<std::int64_t>(numbersLeft) - 1));
        if (onStart) {
            x = std::max(x, start[chosen]);
        }
        for (; x <= largest; ++x) {
            if (rest - x < fewest(static_cast<std::int64_t>(numbersLeft) - 1, x) ||
                (nextRequired < required.size() && x > required[nextRequired])) {
                break;
            }
            const bool holdsRequired = nextRequired < required.size() && x == required[nextRequired];
            appendNumber(line, x);
            line.push_back(' ');
            const bool going =
                choose(chosen + 1, x, rest - x, nextRequired + (holdsRequired ? 1 : 0), onStart && x == start[chosen]);
            line.resize(length);
            if (!going) {
                return false;
            }
        }
        return true;
    }

    static void appendNumber(std::string& text, std::int64_t value)
    {
        char digits[24];
        const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
        text.append(digits, end);
    }
};

// The series at place `rank` (from 0) of the list: number by number, the least whose series beyond outnumber what is
// left of the rank.
std::vector<std::int64_t> seriesAt(const SeriesList& list, const ListCounts& counts, std::uint64_t rank)
{
    std::vector<std::int64_t> series;
    std::int64_t rest = counts.sum;
    for (int chosen = 0; chosen < list.order; ++chosen) {
        const int after = list.order - chosen - 1;
        for (std::int64_t x = series.empty() ? 1 : series.back() + 1; x <= counts.largest; ++x) {
            const std::uint64_t beyond = counts.beyond(x + 1, after, rest - x);
            if (rank < beyond) {
                series.push_back(x);
                rest -= x;
                break;
            }
            rank -= beyond;
        }
    }
    return series;
}

}  // namespace

int largestListedOrder(int dimension)
{
    static std::mutex mutex;
    static std::map<int, int> known;
    const std::lock_guard<std::mutex> lock(mutex);
    const auto found = known.find(dimension);
    if (found != known.end()) {
        return found->second;
    }
    const SeriesCount most = gaussianCount(10, squareDimension);
    int n = 1;
    while (n < largestOrder(dimension)) {
        const SeriesCount next = gaussianCount(n + 1, dimension);
        if (next.rough > 2 * most.rough || next.exact > most.exact) {
            break;
        }
        ++n;
    }
    return known[dimension] = n;
}

std::uint64_t countSeries(int n, int dimension)
{
    return gaussianCount(n, dimension).exact;
}

bool countList(const SeriesList& list, std::size_t mostBytes, ListCounts& counts)
{
    const int n = list.order;
    const std::int64_t largest = largestNumber(n, list.dimension);
    const std::int64_t sum = magicSum(n, list.dimension);
    const double entries = static_cast<double>(largest + 2) * (n + 1) * static_cast<double>(sum + 1);
    if (entries * sizeof(std::uint64_t) > static_cast<double>(mostBytes)) {
        return false;
    }
    counts = {largest, n, sum, std::vector<std::uint64_t>(static_cast<std::size_t>(entries), 0)};
    const auto at = [&](std::int64_t j, int k, std::int64_t s) -> std::uint64_t& {
        return counts.sets[(static_cast<std::size_t>(j) * (n + 1) + k) * (sum + 1) + s];
    };
    at(largest + 1, 0, 0) = 1;
    for (std::int64_t j = largest; j >= 1; --j) {
        const bool required = std::binary_search(list.containing.begin(), list.containing.end(), j);
        for (int k = 0; k <= n; ++k) {
            for (std::int64_t s = 0; s <= sum; ++s) {
                // The sets without j (where j may be left out), and those with it.
                at(j, k, s) = (required ? 0 : at(j + 1, k, s)) + (k > 0 && s >= j ? at(j + 1, k - 1, s - j) : 0);
            }
        }
    }
    return true;
}

std::uint64_t listLength(const ListCounts& counts)
{
    return counts.beyond(1, counts.order, counts.sum);
}

bool listSeries(const SeriesList& list,
                const ListCounts* counts,
                std::uint64_t first,
                std::uint64_t count,
                const std::function<bool(std::string_view lines)>& write)
{
    if (count == 0) {
        return true;
    }
    const std::vector<std::int64_t> start =
        first > 0 && counts != nullptr ? seriesAt(list, *counts, first) : std::vector<std::int64_t>{};
    Lister lister{
        list.order, largestNumber(list.order, list.dimension), list.containing, start, count, write, {}, {}, false};
    lister.out.reserve((1u << 20) + 4096);
    lister.choose(0, 0, magicSum(list.order, list.dimension), 0, !start.empty());
    return lister.flush();
}

std::string progressText(int n, double fraction, double elapsed)
{
    std::string text = "order " + std::to_string(n) + ": ";
    if (fraction < 0) {
        return text + "at work";
    }
    text += std::to_string(static_cast<int>(100 * fraction)) + "%";
    if (fraction <= 0 || elapsed < 1) {
        return text;
    }
    const auto left = static_cast<long>(elapsed * (1 - fraction) / fraction + 0.5);
    const std::string time = left < 120 ? std::to_string(left) + " s"
                             : left < 7200
                                 ? std::to_string((left + 30) / 60) + " min"
                                 : std::to_string(left / 3600) + " h " + std::to_string(left % 3600 / 60) + " min";
    return text + ", about " + time + " left";
}

std::uint64_t uniformBelow(std::mt19937_64& random, std::uint64_t bound)
{
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    multiply(random(), bound, high, low);
    if (low < bound) {
        const std::uint64_t threshold = (0 - bound) % bound;  // 2^64 mod bound
        while (low < threshold) {
            multiply(random(), bound, high, low);
        }
    }
    return high;
}

std::vector<std::int64_t> drawSeries(int n, int dimension, std::mt19937_64& random)
{
    const std::int64_t largest = largestNumber(n, dimension);
    const std::int64_t target = magicSum(n, dimension);
    std::vector<std::int64_t> drawn(static_cast<std::size_t>(n - 1));
    for (;;) {
        std::int64_t sum = 0;
        for (std::int64_t& x : drawn) {
            x = 1 + static_cast<std::int64_t>(uniformBelow(random, static_cast<std::uint64_t>(largest)));
            sum += x;
        }
        // Drawn with repetition, and drawn again where a number repeats: each set of n - 1 distinct numbers is then
        // as likely as any other. The cheap test on the last number comes first.
        const std::int64_t last = target - sum;
        if (last < 1 || last > largest) {
            continue;
        }
        std::sort(drawn.begin(), drawn.end());
        if (std::adjacent_find(drawn.begin(), drawn.end()) != drawn.end() ||
            std::binary_search(drawn.begin(), drawn.end(), last)) {
            continue;
        }
        std::vector<std::int64_t> series = drawn;
        series.insert(std::upper_bound(series.begin(), series.end(), last), last);
        return series;
    }
}

}  // namespace magic_series
