// Residues modulo the primes of a group, side by side, and the modular additions that the residue method is made
// of. Shared by the stream of passes and the numerator's terms; nothing outside the residue method uses them.
#pragma once

#include <cstdint>

namespace magic_series {

// One coefficient's residues modulo each prime of a group, side by side: a group of eight fills an AVX2 register,
// two coefficients an AVX-512 one.
template <int lanes> struct alignas(4 * lanes) Residues {
    std::uint32_t lane[lanes];
};

// (a + b) mod p and (a - b) mod p for residues a, b below p < 2^31: of the result and the result corrected by p,
// the right one is the smaller, since a wrong correction wraps around to above 2^31. One vector minimum.
[[gnu::no_sanitize_address]] inline std::uint32_t addModulo(std::uint32_t a, std::uint32_t b, std::uint32_t p)
{
    const std::uint32_t sum = a + b;
    const std::uint32_t corrected = sum - p;
    return corrected < sum ? corrected : sum;
}

inline std::uint32_t subtractModulo(std::uint32_t a, std::uint32_t b, std::uint32_t p)
{
    const std::uint32_t difference = a - b;
    const std::uint32_t corrected = difference + p;
    return corrected < difference ? corrected : difference;
}

// Each step of some loops reads what a step at most a few before it wrote: a division by (1 - q^a) reads a steps
// back. A vector holding more coefficients than that would compute several steps from values not yet written;
// GCC 12's run-time checks let such loops through. This ends a step, so that a vector never holds more than one
// coefficient's lanes.
inline void endOfStep()
{
#if defined(__GNUC__)
    asm volatile("" ::: "memory");
#endif
}

// Lane by lane, as values: the compiler makes each of these a vector operation without asking whether its
// operands overlap. Left out of the address sanitizer's checks, so that it is still inlined into the passes, which
// the sanitizer does not check either (their values lie in a mapping of the program's own).
template <int lanes>
[[gnu::no_sanitize_address]] Residues<lanes>
addedModulo(const Residues<lanes>& a, const Residues<lanes>& b, const Residues<lanes>& primes)
{
    Residues<lanes> sum;
    for (int l = 0; l < lanes; ++l) {
        sum.lane[l] = addModulo(a.lane[l], b.lane[l], primes.lane[l]);
    }
    return sum;
}

template <int lanes>
void addResidues(Residues<lanes>& target, const Residues<lanes>& source, const Residues<lanes>& primes)
{
    target = addedModulo(target, source, primes);
}

template <int lanes>
void subtractResidues(Residues<lanes>& target, const Residues<lanes>& source, const Residues<lanes>& primes)
{
    Residues<lanes> difference;
    for (int l = 0; l < lanes; ++l) {
        difference.lane[l] = subtractModulo(target.lane[l], source.lane[l], primes.lane[l]);
    }
    target = difference;
}

}  // namespace magic_series
