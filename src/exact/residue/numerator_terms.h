// The numerator's terms, as a stream of partition numbers meets them. The count of order n is
//
//     sum over t of (-1)^t sum over j of b_t(j) P(top_t - j),     top_t = T - t*m - t(t+1)/2,
//
// with b_t the coefficients of the Gaussian binomial [n choose t]_q (degree t(n-t)) and P(x) the partitions of x
// into parts of at most n. The windows top_t - t(n-t) .. top_t lie lower as t grows, so the stream, going up in x,
// meets the terms from the largest t down to 0; the binomial is stepped down from one t to the next beside it.
// Used by the stream, its state and its cost.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "exact/residue/exact_count.h"
#include "exact/residue/residues.h"

namespace magic_series {

// c[x] -= c[x - a] for x from `last` down to a: times (1 - q^a), in place.
template <int lanes>
void multiplyByOneMinusPower(Residues<lanes>* c, Position a, Position last, const Residues<lanes>& primes)
{
    for (Position x = last; x >= a; --x) {
        subtractResidues(c[x], c[x - a], primes);
    }
}

// c[x] += c[x - a] for x from a up to `last`: divided by (1 - q^a), in place, as a power series.
template <int lanes>
void divideByOneMinusPower(Residues<lanes>* c, Position a, Position last, const Residues<lanes>& primes)
{
    for (Position x = a; x <= last; ++x) {
        addResidues(c[x], c[x - a], primes);
        endOfStep();
    }
}

// The coefficients of [n choose t]_q, stepped from one t to the next. They are symmetric, b(j) = b(degree - j), so
// only b(0) .. b(degree / 2) are kept: half the room. Both steps compute each coefficient from lower ones only, so
// that half of the next t needs no more than the lower half of this one. The division by (1 - q^a) is exact, so
// the power series stops where the kept half does.
template <int lanes> struct GaussianBinomial {
    int n;
    int t;
    Residues<lanes>* b;  // b[j], j = 0 .. t(n-t) / 2

    Position degree() const
    {
        return static_cast<Position>(t) * (n - t);
    }
};

// [n choose t+1] = [n choose t] (1 - q^(n-t)) / (1 - q^(t+1)), for t + 1 <= n / 2, where the degree grows: the
// new half starts from the old coefficients above the old half, b(j) = b(degree - j).
template <int lanes> void stepUp(GaussianBinomial<lanes>& g, const Residues<lanes>& primes)
{
    const Position degree = g.degree();
    const Position half = degree / 2;
    const Position newHalf = static_cast<Position>(g.t + 1) * (g.n - g.t - 1) / 2;
    for (Position j = half + 1; j <= newHalf; ++j) {
        g.b[j] = j <= degree ? g.b[degree - j] : Residues<lanes>{};
    }
    multiplyByOneMinusPower(g.b, g.n - g.t, newHalf, primes);
    divideByOneMinusPower(g.b, g.t + 1, newHalf, primes);
    ++g.t;
}

// [n choose t-1] = [n choose t] (1 - q^t) / (1 - q^(n-t+1)), for t <= n / 2, where the degree shrinks.
template <int lanes> void stepDown(GaussianBinomial<lanes>& g, const Residues<lanes>& primes)
{
    const Position newHalf = static_cast<Position>(g.t - 1) * (g.n - g.t + 1) / 2;
    multiplyByOneMinusPower(g.b, g.t, newHalf, primes);
    divideByOneMinusPower(g.b, g.n - g.t + 1, newHalf, primes);
    --g.t;
}

// Products of two residues summed per lane, kept below p*p by one correction per step: p*p < 2^62 leaves room.
template <int lanes> struct ProductSum {
    std::uint64_t lane[lanes] = {};
};

// sum += b[k * step] * p[k] for k from 0 to count - 1, step being 1 or -1: known when the loop is compiled, so that
// it becomes vector operations. As with residues, of the sum and the sum less p*p the right one is the smaller.
template <int lanes, int step>
void addProducts(ProductSum<lanes>& sum,
                 const Residues<lanes>* b,
                 const Residues<lanes>* p,
                 Position count,
                 const Residues<lanes>& primes)
{
    std::uint64_t squares[lanes];
    for (int l = 0; l < lanes; ++l) {
        squares[l] = static_cast<std::uint64_t>(primes.lane[l]) * primes.lane[l];
    }
    ProductSum<lanes> total = sum;
    for (Position k = 0; k < count; ++k) {
        const Residues<lanes>& coefficient = b[k * step];
        const Residues<lanes>& partitions = p[k];
        for (int l = 0; l < lanes; ++l) {
            const std::uint64_t next =
                total.lane[l] + static_cast<std::uint64_t>(coefficient.lane[l]) * partitions.lane[l];
            total.lane[l] = std::min(next, next - squares[l]);
        }
    }
    sum = total;
}

// sum += b(top - x) P[x] for x from `from` to `to`, with P[x] at p[x - base], b the binomial's coefficients: those
// above its kept half, b(j) = b(degree - j), read upwards, the others downwards.
template <int lanes>
void addWindowProducts(ProductSum<lanes>& sum,
                       const GaussianBinomial<lanes>& binomial,
                       Position top,
                       const Residues<lanes>* p,
                       Position base,
                       Position from,
                       Position to,
                       const Residues<lanes>& primes)
{
    const Position bottom = top - binomial.degree();
    const Position upperHalfTo = std::min(to, top - binomial.degree() / 2 - 1);  // where top - x > degree / 2
    if (from <= upperHalfTo) {
        addProducts<lanes, 1>(sum, binomial.b + (from - bottom), p + (from - base), upperHalfTo - from + 1, primes);
    }
    const Position lowerHalfFrom = std::max(from, upperHalfTo + 1);
    if (lowerHalfFrom <= to) {
        addProducts<lanes, -1>(
            sum, binomial.b + (top - lowerHalfFrom), p + (lowerHalfFrom - base), to - lowerHalfFrom + 1, primes);
    }
}

// The numerator's terms in the order the stream meets them: t from the largest down to 0, each over its window
// top_t - t(n-t) .. top_t of P.
template <int lanes> struct NumeratorTerms {
    Position largestPart;  // m
    Position target;
    GaussianBinomial<lanes> binomial;
    ProductSum<lanes> sum;
    Residues<lanes> total{};  // the signed sum of the finished terms

    Position top() const
    {
        const Position t = binomial.t;
        return target - t * largestPart - t * (t + 1) / 2;
    }
    bool done() const
    {
        return binomial.t < 0;
    }
};

// The largest t whose term has a window: top_t >= 0. About the root of t*m + t(t+1)/2 = T, then exactly. It stays
// below n/2 in every dimension, as T = n*m/2.
inline int largestTerm(int n, int dimension)
{
    const Position target = orderTarget(n, dimension);
    const Position largestPart = magic_series::largestPart(n, dimension);
    const auto reaches = [&](Position t) {
        return t <= n && target - t * largestPart - t * (t + 1) / 2 >= 0;
    };
    const double half = static_cast<double>(largestPart) + 0.5;
    auto t = static_cast<Position>(2.0 * static_cast<double>(target) /
                                   (half + std::sqrt(half * half + 2.0 * static_cast<double>(target))));
    while (t > 0 && !reaches(t)) {
        --t;
    }
    while (reaches(t + 1)) {
        ++t;
    }
    return static_cast<int>(t);
}

// Room for the kept half of every [n choose t] with t up to largestTerm: the degree t(n-t) grows with t up to n/2,
// beyond which largestTerm never reaches.
inline Position binomialRoom(int n, int dimension)
{
    const Position largestT = largestTerm(n, dimension);
    return std::max<Position>(1, largestT * (n - largestT) / 2 + 1);
}

// The terms of order n in dimension D, their binomial at t = 0, in `room` (binomialRoom(n, D) coefficients).
template <int lanes> NumeratorTerms<lanes> numeratorAtStart(int n, int dimension, Residues<lanes>* room)
{
    return {largestPart(n, dimension), orderTarget(n, dimension), {n, 0, room}, {}, {}};
}

// Order n's terms in dimension D, their binomial stepped up to the largest t, in `room`.
template <int lanes>
NumeratorTerms<lanes> startNumerator(int n, int dimension, Residues<lanes>* room, const Residues<lanes>& primes)
{
    NumeratorTerms<lanes> terms = numeratorAtStart(n, dimension, room);
    std::fill_n(room[0].lane, lanes, 1u);
    const int largestT = largestTerm(n, dimension);
    while (terms.binomial.t < largestT) {
        stepUp(terms.binomial, primes);
    }
    return terms;
}

// Takes in the final values P[from .. to] (at p[x - base]), finishing every term whose window they complete.
template <int lanes>
void consumePartitions(NumeratorTerms<lanes>& terms,
                       const Residues<lanes>* p,
                       Position base,
                       Position from,
                       Position to,
                       const Residues<lanes>& primes)
{
    while (!terms.done() && from <= to) {
        const Position top = terms.top();
        const Position bottom = top - terms.binomial.degree();
        const Position windowFrom = std::max(from, bottom);
        const Position windowTo = std::min(to, top);
        if (windowFrom <= windowTo) {
            addWindowProducts(terms.sum, terms.binomial, top, p, base, windowFrom, windowTo, primes);
        }
        if (top > to) {
            return;  // this term's window goes on past these values
        }
        Residues<lanes> term;
        for (int l = 0; l < lanes; ++l) {
            term.lane[l] = static_cast<std::uint32_t>(terms.sum.lane[l] % primes.lane[l]);
        }
        if (terms.binomial.t % 2 == 0) {
            addResidues(terms.total, term, primes);
        } else {
            subtractResidues(terms.total, term, primes);
        }
        terms.sum = {};
        from = std::max(from, top + 1);
        if (terms.binomial.t == 0) {
            terms.binomial.t = -1;  // all terms done
            return;
        }
        stepDown(terms.binomial, primes);
    }
}

}  // namespace magic_series
