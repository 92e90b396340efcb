#include "list/series_list.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <mutex>
#include <numeric>
#include <string>

#include "common/hypercube.h"
#include "common/messages.h"

namespace magic_series {

namespace {

// The search for the series, depth first in ascending order, with each line built up as it goes: the text of the
// numbers chosen so far stays in `line`, and a finished line is copied to the output buffer whole. Each next number is
// tried from the least that leaves the rest of the sum reachable to the first that leaves too little, and never past
// a number the series must hold and does not yet.
struct Lister {
    int n = 0;
    std::int64_t largest = 0;  // n^D
    const std::vector<std::int64_t>& required;
    std::vector<std::int64_t> requiredFrom;  // the sum of required[k] and those after it, for each k
    const std::vector<std::int64_t>& start;  // the first series to give, or none: from the first of all
    std::uint64_t left = 0;                  // series still to give
    const std::function<bool(std::string_view)>& write;
    std::string line{};
    std::string out{};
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
        // Where the numbers still to choose are all required but one at most, the free one is what the sum leaves:
        // each next number is that one or the next required, and the numbers between are skipped, not tried.
        const std::size_t requiredLeft = required.size() - nextRequired;
        const std::int64_t free = requiredLeft + 1 == numbersLeft ? rest - requiredFrom[nextRequired] : largest + 1;
        for (; x <= largest; ++x) {
            if (requiredLeft + 1 >= numbersLeft && x < required[nextRequired]) {
                x = x <= free && free < required[nextRequired] ? free : required[nextRequired];
            }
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

// The k-subsets of 1 .. L whose sum exceeds the least, k(k+1)/2, by e: the coefficient of q^e in the Gaussian binomial
// [L choose k]_q, as a Number: modulo 2^64 as std::uint64_t, roughly as a double. Its coefficients are symmetric
// about the middle of its degree k(L - k), and [L choose k] = [L choose L - k]; one or two numbers have a closed form,
// more are worked out as the product of (1 - q^(L-k+i)) / (1 - q^i), i = 1 .. k, up to q^e, each factor in turn (so
// that a double's terms stay near the size of the result).
template <typename Number> Number gaussianCoefficient(std::int64_t L, std::int64_t k, std::int64_t e)
{
    if (k < 0 || k > L || e < 0) {
        return 0;
    }
    k = std::min(k, L - k);
    if (k == 0) {
        return e == 0 ? 1 : 0;
    }
    // Where the degree passes 64 bits, every e lies below it; the symmetry only saves work.
    if (L - k <= std::numeric_limits<std::int64_t>::max() / k) {
        const std::int64_t degree = k * (L - k);
        if (e > degree) {
            return 0;
        }
        e = std::min(e, degree - e);
    }
    if (k == 1) {
        return 1;
    }
    if (k == 2) {
        // The pairs a >= b >= 0 with a + b = e and a at most L - 2: b from max(0, e - (L - 2)) to e / 2.
        return static_cast<Number>(static_cast<std::uint64_t>(e / 2 - std::max<std::int64_t>(0, e - (L - 2)) + 1));
    }
    std::vector<Number> c(static_cast<std::size_t>(e) + 1, 0);
    c[0] = 1;
    for (std::int64_t i = 1; i <= k; ++i) {
        for (std::int64_t x = e; x >= L - k + i; --x) {  // times (1 - q^(L-k+i))
            c[static_cast<std::size_t>(x)] -= c[static_cast<std::size_t>(x - (L - k + i))];
        }
        for (std::int64_t x = i; x <= e; ++x) {  // divided by (1 - q^i)
            c[static_cast<std::size_t>(x)] += c[static_cast<std::size_t>(x - i)];
        }
    }
    return c.back();
}

// The count of the series of order n and dimension D: the coefficient of q^T, T = n(n^D - n)/2, in [n^D choose n]_q,
// modulo 2^64, and roughly, as a double, to tell when it passes 2^64. Orders above 2 whose T passes 10^8 have far more
// series than any list: they are not worked out.
struct SeriesCount {
    std::uint64_t exact = 0;
    double rough = std::numeric_limits<double>::infinity();
};

SeriesCount gaussianCount(int n, int dimension)
{
    const std::int64_t all = largestNumber(n, dimension);
    if (all < 0 || (n > 2 && static_cast<double>(all) * n > 2e8)) {
        return {};
    }
    const std::int64_t target = n * (all - n) / 2;
    return {.exact = gaussianCoefficient<std::uint64_t>(all, n, target),
            .rough = gaussianCoefficient<double>(all, n, target)};
}

// The k-subsets of j .. M summing to s.
std::uint64_t subsetsOfRange(std::int64_t j, std::int64_t largest, std::int64_t k, std::int64_t s)
{
    if (k < 0 || s < 0 || j > largest + 1) {
        return 0;
    }
    return gaussianCoefficient<std::uint64_t>(largest - j + 1, k, s - k * (j - 1) - k * (k + 1) / 2);
}

// The k-subsets of j .. M summing to s that hold none of `avoided` (numbers of that range): as generating functions,
// the range's product of (1 + y q^x) divided by (1 + y q^a) for each avoided a, each division a sum over how often
// a is taken out, with alternating signs. `from` is the first avoided number not yet divided out.
std::uint64_t subsetsAvoiding(std::int64_t j,
                              std::int64_t largest,
                              const std::vector<std::int64_t>& avoided,
                              std::size_t from,
                              std::int64_t k,
                              std::int64_t s)
{
    if (from == avoided.size()) {
        return subsetsOfRange(j, largest, k, s);
    }
    std::uint64_t sum = 0;
    for (std::int64_t times = 0; times <= k && times * avoided[from] <= s; ++times) {
        const std::uint64_t term = subsetsAvoiding(j, largest, avoided, from + 1, k - times, s - times * avoided[from]);
        sum = times % 2 == 0 ? sum + term : sum - term;
    }
    return sum;
}

// The series at place `rank` (from 0) of the list, number by number: the least next number x whose series, with
// those before, reach past the rank, found by halves, as the series with their next number above x are counted at
// once.
std::vector<std::int64_t> seriesAt(const SeriesList& list, std::uint64_t rank)
{
    const std::int64_t largest = largestNumber(list.order, list.dimension);
    std::vector<std::int64_t> series;
    std::int64_t rest = magicSum(list.order, list.dimension);
    std::int64_t low = 1;
    for (int k = list.order; k > 0; --k) {
        const auto required = std::lower_bound(list.containing.begin(), list.containing.end(), low);
        // Above the next required number, no series is left: that number is among them.
        const std::int64_t high = required == list.containing.end() ? largest : *required;
        const std::uint64_t all = setsBeyond(list, low, k, rest);
        const auto above = [&](std::int64_t x) {
            return x < low ? all : x >= high ? 0 : setsBeyond(list, x + 1, k, rest);
        };
        std::int64_t least = low;
        std::int64_t most = high;
        while (least < most) {
            const std::int64_t middle = least + (most - least) / 2;
            if (all - above(middle) > rank) {
                most = middle;
            } else {
                least = middle + 1;
            }
        }
        rank -= all - above(least - 1);
        series.push_back(least);
        rest -= least;
        low = least + 1;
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

std::uint64_t setsBeyond(const SeriesList& list, std::int64_t j, int k, std::int64_t s)
{
    std::vector<std::int64_t> required(std::lower_bound(list.containing.begin(), list.containing.end(), j),
                                       list.containing.end());
    for (const std::int64_t x : required) {
        s -= x;
    }
    return subsetsAvoiding(
        j, largestNumber(list.order, list.dimension), required, 0, k - static_cast<std::int64_t>(required.size()), s);
}

std::uint64_t listLength(const SeriesList& list)
{
    return setsBeyond(list, 1, list.order, magicSum(list.order, list.dimension));
}

bool listSeries(const SeriesList& list,
                std::uint64_t first,
                std::uint64_t count,
                const std::function<bool(std::string_view lines)>& write)
{
    if (count == 0) {
        return true;
    }
    const std::vector<std::int64_t> start = first > 0 ? seriesAt(list, first) : std::vector<std::int64_t>{};
    std::vector<std::int64_t> requiredFrom(list.containing.size() + 1, 0);
    for (std::size_t k = list.containing.size(); k-- > 0;) {
        requiredFrom[k] = requiredFrom[k + 1] + list.containing[k];
    }
    Lister lister{.n = list.order,
                  .largest = largestNumber(list.order, list.dimension),
                  .required = list.containing,
                  .requiredFrom = requiredFrom,
                  .start = start,
                  .left = count,
                  .write = write};
    lister.out.reserve((1u << 20) + 4096);
    lister.choose(0, 0, magicSum(list.order, list.dimension), 0, !start.empty());
    return lister.flush();
}

std::uint64_t uniformBelow(std::mt19937_64& random, std::uint64_t bound)
{
    __extension__ using Product = unsigned __int128;  // GCC's and Clang's, which -Wpedantic would otherwise name
    Product product = Product{random()} * bound;
    if (static_cast<std::uint64_t>(product) < bound) {
        const std::uint64_t threshold = (0 - bound) % bound;  // 2^64 mod bound
        while (static_cast<std::uint64_t>(product) < threshold) {
            product = Product{random()} * bound;
        }
    }
    return static_cast<std::uint64_t>(product >> 64);
}

int largestDrawnOrder(int dimension)
{
    int n = largestCountedOrder(dimension);
    const auto sumFits = [dimension](int order) {
        const std::int64_t largest = largestNumber(order, dimension);
        return largest > 0 && largest <= std::numeric_limits<std::int64_t>::max() / order;
    };
    while (n > 1 && !sumFits(n)) {
        --n;
    }
    return n;
}

std::vector<std::int64_t> drawSeries(int n, int dimension, std::mt19937_64& random)
{
    const std::int64_t largest = largestNumber(n, dimension);
    if (dimension == 1) {
        // n numbers from 1 to n: only 1 .. n, which no draw with repetition would find in time (n! / n^n of them do).
        std::vector<std::int64_t> series(static_cast<std::size_t>(n));
        std::iota(series.begin(), series.end(), 1);
        return series;
    }
    // From dimension 2 on, n - 1 numbers drawn from n^D >= n^2 repeat in fewer than half the draws, and the last
    // number fits in about one in sqrt(n) of the rest: a draw takes some sqrt(n) tries, whatever the order.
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
