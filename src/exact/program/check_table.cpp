/*
 * Reads a table of orders and counts and tests each count against residues supplied by the caller.
 * The text is split into lines and each line into words, and the first line that breaks a rule
 * ends the reading with an error in place of the lines. Primes are drawn separately, by the method
 * that is to count modulo them. The final comparison needs the primes and their residues in the
 * same order, and does no counting itself.
 */
#include "exact/program/check_table.h"

#include <algorithm>
#include <random>
#include <string_view>

#include "common/hypercube.h"
#include "common/messages.h"
#include "exact/residue/exact_count.h"

namespace magic_series {

namespace {

// A carriage return counts as blank, so lines ending in "\r\n" read like those ending in "\n".
bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

bool isDigits(std::string_view text)
{
    // The empty test is needed because all_of holds for an empty range.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits as written in a table: no sign, and no leading zero unless the number is zero.
bool isNumber(std::string_view text)
{
    return isDigits(text) && (text.size() == 1 || text[0] != '0');
}

// A line as an error shows it: escaped, and cut short where it is long.
std::string shownLine(std::string_view line)
{
    constexpr std::size_t shownLength = 60;
    std::string shown(1, '\'');
    // The cut comes before the escaping, so the limit is on characters of the line and no escape
    // is split.
    shown.append(shownArgument(std::string(line.substr(0, shownLength))));
    shown.append(line.size() > shownLength ? "...'" : "'");
    return shown;
}

// The blank-separated words of a line.
std::vector<std::string_view> words(std::string_view line)
{
    // The words are views into the caller's text and must not outlive it.
    std::vector<std::string_view> found;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && isBlank(line[at])) {
            ++at;
        }
        const std::size_t start = at;
        while (at < line.size() && !isBlank(line[at])) {
            ++at;
        }
        // Trailing blanks leave nothing after them, so no empty word is stored and callers may
        // read a word's first character.
        if (at > start) {
            found.push_back(line.substr(start, at - start));
        }
    }
    return found;
}

}  // namespace

int tableDimension(const std::string& text)
{
    constexpr std::string_view named = "# dimension ";
    if (text.compare(0, named.size(), named) != 0) {
        return 0;
    }
    const std::size_t start = named.size();
    const std::size_t end = std::min(text.find_first_not_of("0123456789", start), text.size());
    const bool ends = end == text.size() || text[end] == ':' || isBlank(text[end]) || text[end] == '\n';
    // Six digits at most keep stoi within int. "# dimension 3: x" gives 3, while "# dimension 3x"
    // gives 0.
    if (end == start || end - start > 6 || !ends) {
        return 0;
    }
    return std::stoi(text.substr(start, end - start));
}

Table readTable(const std::string& text, const std::string& name, int dimension)
{
    const int largest = largestCountedOrder(dimension);
    Table table;
    // Drops the lines already read, so a refused table carries an error and no lines.
    const auto refuse = [&](long lineNumber, const std::string& why) {
        table.lines.clear();
        table.error = name + " line " + std::to_string(lineNumber) + ": " + why;
        return table;
    };
    long lineNumber = 0;
    for (std::size_t start = 0; start < text.size();) {
        // A last line without a newline ends at the text's end.
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = std::string_view(text).substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        const std::vector<std::string_view> parts = words(line);
        if (parts.empty() || parts[0][0] == '#') {
            continue;
        }
        // The word count is tested first, as parts[1] may not exist. A lone "-" leaves no digits
        // and is refused; "-5" is accepted here and fails later in countAgrees.
        if (parts.size() != 2 || !isNumber(parts[0]) || !isNumber(parts[1][0] == '-' ? parts[1].substr(1) : parts[1])) {
            return refuse(lineNumber, shownLine(line) + " is not an order and its count, \"n a(n)\"");
        }
        // The length test guards stoi, which would throw on a number too large for int.
        if (parts[0].size() > 6 || std::stoi(std::string(parts[0])) > largest) {
            return refuse(lineNumber,
                          "order " + std::string(parts[0]) + " is above " + std::to_string(largest) +
                              ", the largest this program counts" +
                              (dimension == 2 ? "" : " in dimension " + std::to_string(dimension)));
        }
        const int order = std::stoi(std::string(parts[0]));
        if (!table.lines.empty() && order <= table.lines.back().order) {
            return refuse(lineNumber,
                          "order " + std::to_string(order) + " comes after order " +
                              std::to_string(table.lines.back().order) +
                              ": a table lists each order once, in ascending order");
        }
        table.lines.push_back({.lineNumber = lineNumber, .order = order, .count = mpz_class(std::string(parts[1]))});
    }
    if (table.lines.empty()) {
        table.error = name + " holds no lines \"n a(n)\" to check";
    }
    return table;
}

std::vector<Residue> randomPrimes(CountMethod method)
{
    std::random_device source;
    // Two draws fill the upper and lower halves of the 64-bit seed.
    std::mt19937_64 draw((static_cast<std::uint64_t>(source()) << 32) ^ source());
    std::vector<Residue> primes;
    if (method == CountMethod::recurrence) {
        // p = c * 2^25 + 1 from 2^58 to 2^60, as the recurrence's transforms want them.
        std::uniform_int_distribution<Residue> candidate(Residue{1} << 33, (Residue{1} << 35) - 1);
        mpz_class p;
        while (primes.size() < static_cast<std::size_t>(checkGroups * recurrencePrimesPerGroup)) {
            // The shift binds before the "or": the smallest draw, 2^33, gives 2^58 + 1, and the
            // largest stays below 2^60.
            const Residue c = candidate(draw) << 25 | 1;
            mpz_import(p.get_mpz_t(), 1, 1, sizeof c, 0, 0, &c);
            // A result of 0 means composite. Repeats are passed over, since a prime drawn twice
            // would test nothing new.
            if (mpz_probab_prime_p(p.get_mpz_t(), 25) > 0 &&
                std::find(primes.begin(), primes.end(), c) == primes.end()) {
                primes.push_back(c);
            }
        }
        return primes;
    }
    std::uniform_int_distribution<std::uint32_t> candidate(std::uint32_t{1} << 30, (std::uint32_t{1} << 31) - 1);
    while (primes.size() < static_cast<std::size_t>(checkGroups * primesPerGroup)) {
        const std::uint32_t p = candidate(draw);
        if (isPrime(p) && std::find(primes.begin(), primes.end(), p) == primes.end()) {
            primes.push_back(p);
        }
    }
    return primes;
}

bool countAgrees(int order,
                 int dimension,
                 const mpz_class& listed,
                 const std::vector<Residue>& primes,
                 const std::vector<Residue>& residues)
{
    // Residues alone cannot settle a count: 8 and 13 agree modulo 5. The range limits how far a
    // wrong count can lie from the true one.
    if (listed < 0 || listed > seriesBound(order, dimension)) {
        return false;
    }
    for (std::size_t j = 0; j < primes.size(); ++j) {
        // The remainder is never negative, so it compares directly with a residue reduced to 0
        // through p - 1.
        if (mpz_fdiv_ui(listed.get_mpz_t(), primes[j]) != residues[j]) {
            return false;
        }
    }
    return true;
}

}  // namespace magic_series
