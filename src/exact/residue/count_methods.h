// The ways of counting an order modulo primes, each described by the same few facts and functions: its name in files
// and lines, its groups of primes, how far it reaches, what a group costs and how many steps it takes. The plan of an
// order, the state folder's files, the running of the work and the program ask this table rather than branch on the
// method. A third method adds its folder beside residue/ and recurrence/, a line in the table, its save's bytes in
// storage/ and its piece in running/ (running/pieces.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace magic_series {

// The stream of passes (residue_stream.h), whose cost grows with n^D and whose one pass counts a table of orders for
// about its largest's cost, and the recurrence (recurrence/recurrence_count.h), whose cost grows with the order
// alone, one order a count.
enum class CountMethod { stream, recurrence };
inline constexpr CountMethod countMethods[] = {CountMethod::stream, CountMethod::recurrence};

// A prime of a plan, and a residue modulo it: below 2^31 in the stream's groups, below 2^50 in the recurrence's.
using Residue = std::uint64_t;

// The stream's groups are of eight primes, the (8g+1)-th to (8g+8)-th largest below 2^31, carried side by side
// through its passes; the recurrence's of five primes p = c * 2^30 + 1 just below 2^50, which every kernel's products
// take: some 250 bits a group, as the stream's eight give 248.
inline constexpr int primesPerGroup = 8;
inline constexpr int recurrencePrimesPerGroup = 5;

struct CountMethodInfo {
    const char* name;     // as files and lines name the method: "stream", "recurrence"
    int groupSize;        // primes a group
    double bitsPerPrime;  // about, for a first guess of an order's groups
    // The line its group files have after the dimension's ("" for none: the stream's files, older than the
    // recurrence, have none), and the word before "group" in its saves' orders line.
    const char* fileLine;
    const char* saveWord;
    // The first `count` primes its groups take, descending, group after group.
    std::vector<Residue> (*groupPrimes)(std::size_t count);
    // Whether it counts order n of dimension D at all.
    bool (*reaches)(int n, int dimension);
    // Seconds of one group of order n at the typical rates on one core (every machine plans alike by them); where
    // `inTable`, what the order adds to a table that ends with it (for a method that counts tables in one pass).
    double (*groupSeconds)(int n, int dimension, bool inTable);
    // The steps of one group of order n, the units of its progress: the stream's blocks, the recurrence's products
    // over the group's primes.
    long (*groupSteps)(int n, int dimension);
};

const CountMethodInfo& methodInfo(CountMethod method);

// "stream" or "recurrence", as files and lines name a method.
const char* methodName(CountMethod method);

// The method that witnesses the other's counts (exact_count.h).
CountMethod otherMethod(CountMethod method);

}  // namespace magic_series
