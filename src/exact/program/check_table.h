// --check: a published table of counts, "n a(n)" a line, checked against the counts modulo primes drawn at random.
//
// A wrong count differs from the true one by a nonzero d with |d| <= C(n*n, n) (a listed number above that bound,
// or below zero, is wrong on its face). Such a d has at most log2(C(n*n, n)) / 30 prime factors from 2^30 to 2^31,
// under 4910 at order 10000, out of some 50 million primes there. A wrong line goes unseen only if every one of the
// 16 primes drawn is among d's factors: a chance below (4910 / 5*10^7)^16, about 2^-213. The primes are drawn by
// each run anew, after the table is written, so no table can be made to pass. The recurrence's 10 primes
// c * 2^25 + 1 from 2^58 to 2^60 are drawn from some 1.2*10^9: d has at most log2(C(n*n, n)) / 58 of them among its
// factors, under 2600 at order 10000, and a wrong line passes with a chance below (2600 / 1.2*10^9)^10, about 2^-188.
// (They are NTL's to work with, not the transforms', which take primes below 2^50 only: too few of the form
// c * 2^27 + 1 lie there for a bound of that strength from ten of them.)
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <string>
#include <vector>

#include "exact/residue/exact_count.h"

namespace magic_series {

// Two groups of primes: the fewest that still let either group's stream be told apart from the other's.
inline constexpr int checkGroups = 2;

struct TableLine {
    long lineNumber = 0;  // from 1
    int order = 0;
    mpz_class count{};
};

// A table as read: its lines in ascending order of n, or the one line that says why it cannot be checked.
struct Table {
    std::vector<TableLine> lines;
    std::string error;
};

// The dimension a table's first line names, as the tables this program ships begin: "# dimension 3: ...". 0 where
// the first line names none; the number as written (up to 10^6), in range or not, where it does.
int tableDimension(const std::string& text);

// Reads "n a(n)" lines, blanks or tabs between and around; lines that are blank or start with '#' are skipped.
// Orders must ascend, each at most the largest of dimension `dimension`; counts are integers, written without leading
// zeros. `name` is how error lines name the table.
Table readTable(const std::string& text, const std::string& name, int dimension);

// checkGroups groups of distinct primes of a method, drawn from the system's source of randomness: for the stream
// from 2^30 to 2^31, for the recurrence c * 2^25 + 1 from 2^58 to 2^60.
std::vector<Residue> randomPrimes(CountMethod method);

// Whether a listed count agrees with the true count's residues modulo `primes` (and lies within 0 and C(n^D, n)).
bool countAgrees(int order,
                 int dimension,
                 const mpz_class& listed,
                 const std::vector<Residue>& primes,
                 const std::vector<Residue>& residues);

}  // namespace magic_series
