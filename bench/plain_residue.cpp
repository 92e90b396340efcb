// plain-residue ORDER MODULUS [DIMENSION]: the number of magic series of that order (of a hypercube of DIMENSION,
// 2 by default: the squares) modulo MODULUS (below 2^32), from the plain product over every coefficient up to
// T = n(n^D - n)/2, in 64-bit integers. It shares nothing with the streamed method of magic-series-exact, so it
// checks that program's counts, one modulus at a time, at orders far beyond what the big-integer product can reach.
// Memory: 8 bytes for each of T + 1 coefficients.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "exact/residue/plain_product.h"

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: plain-residue ORDER MODULUS [DIMENSION]\n");
        return 2;
    }
    const long n = std::atol(argv[1]);
    const std::uint64_t modulus = std::strtoull(argv[2], nullptr, 10);
    const long dimension = argc == 4 ? std::atol(argv[3]) : 2;
    if (n < 0 || modulus < 2 || modulus >= (std::uint64_t{1} << 32) || dimension < 1) {
        std::fprintf(stderr, "plain-residue: ORDER from 0, MODULUS from 2 to 2^32 - 1, DIMENSION from 1\n");
        return 2;
    }
    std::printf("%ld %llu\n",
                n,
                static_cast<unsigned long long>(
                    magic_series::plainProductResidue(static_cast<int>(n), static_cast<int>(dimension), modulus)));
    return 0;
}
