#include "list/series_list.h"

#include <algorithm>
#include <charconv>
#include <string>

namespace magic_series {

std::int64_t seriesSum(int n)
{
    const auto order = static_cast<std::int64_t>(n);
    return order * (order * order + 1) / 2;
}

std::uint64_t countSeries(int n)
{
    // ways[k][s]: subsets of the numbers taken so far with k elements summing to s.
    const std::int64_t target = seriesSum(n);
    const auto sums = static_cast<std::size_t>(target) + 1;
    std::vector<std::vector<std::uint64_t>> ways(static_cast<std::size_t>(n) + 1, std::vector<std::uint64_t>(sums));
    ways[0][0] = 1;
    for (std::int64_t x = 1; x <= static_cast<std::int64_t>(n) * n; ++x) {
        for (std::size_t k = static_cast<std::size_t>(n); k >= 1; --k) {
            for (auto s = static_cast<std::size_t>(target); s >= static_cast<std::size_t>(x); --s) {
                ways[k][s] += ways[k - 1][s - static_cast<std::size_t>(x)];
            }
        }
    }
    return ways[static_cast<std::size_t>(n)][static_cast<std::size_t>(target)];
}

namespace {

// The search for the series, depth first in ascending order, with each line built up as it goes: the text of the
// numbers chosen so far stays in `line`, and a finished line is copied to the output buffer whole.
struct Lister {
    int n;
    std::int64_t largest;  // n*n
    std::int64_t target;
    const std::function<bool(std::string_view)>& write;
    std::string line;
    std::string out;

    // The least and the most that `count` numbers above `above`, each at most n*n, can sum to.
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
        const bool written = out.empty() || write(out);
        out.clear();
        return written;
    }

    bool choose(int chosen, std::int64_t last, std::int64_t rest)
    {
        const int left = n - chosen;
        if (left == 1) {
            // The last number is the rest, when it lies above the others.
            if (rest <= last || rest > largest) {
                return true;
            }
            out.append(line);
            appendNumber(out, rest);
            out.push_back('\n');
            return out.size() < (1u << 20) || flush();
        }
        // The next number x leaves left - 1 numbers above it to sum to rest - x: from the first x whose rest is not
        // too much for them, up to the first whose rest is too little.
        const std::size_t length = line.size();
        for (std::int64_t x = std::max(last + 1, rest - most(left - 1)); x <= largest; ++x) {
            if (rest - x < fewest(left - 1, x)) {
                break;
            }
            appendNumber(line, x);
            line.push_back(' ');
            const bool going = choose(chosen + 1, x, rest - x);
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

}  // namespace

bool listSeries(int n, const std::function<bool(std::string_view lines)>& write)
{
    Lister lister{n, static_cast<std::int64_t>(n) * n, seriesSum(n), write, {}, {}};
    lister.out.reserve((1u << 20) + 4096);
    return lister.choose(0, 0, lister.target) && lister.flush();
}

std::vector<std::int64_t> drawSeries(int n, std::mt19937_64& random)
{
    const std::int64_t largest = static_cast<std::int64_t>(n) * n;
    const std::int64_t target = seriesSum(n);
    std::uniform_int_distribution<std::int64_t> number(1, largest);
    std::vector<std::int64_t> drawn(static_cast<std::size_t>(n - 1));
    for (;;) {
        std::int64_t sum = 0;
        for (std::int64_t& x : drawn) {
            x = number(random);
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
