// Subtracting 1, 2, ..., n from the sorted elements of a magic series of order n and dimension D leaves a partition
// of n(n^D - n)/2 into at most n parts, each at most n^D - n. Their number is one coefficient of the Gaussian
// binomial coefficient [n^D choose n]_q = product over i = 1..n of (1 - q^(n^D-n+i)) / (1 - q^i).
#include "exact/residue/plain_product.h"

#include <vector>

namespace magic_series {

namespace {

// n^D, by repeated multiplication.
long numbers(int n, int dimension)
{
    long all = 1;
    for (int d = 0; d < dimension; ++d) {
        all *= n;
    }
    return all;
}

}  // namespace

mpz_class plainProductCount(int n, int dimension)
{
    const long largestPart = numbers(n, dimension) - n;
    const long target = n * largestPart / 2;
    std::vector<mpz_class> coefficient(static_cast<std::size_t>(target) + 1, 0);
    coefficient[0] = 1;
    for (long i = 1; i <= n; ++i) {
        const long numeratorPower = largestPart + i;
        for (long d = target; d >= numeratorPower; --d) {  // times (1 - q^numeratorPower)
            coefficient[d] -= coefficient[d - numeratorPower];
        }
        for (long d = i; d <= target; ++d) {  // divided by (1 - q^i)
            coefficient[d] += coefficient[d - i];
        }
    }
    return coefficient[target];
}

std::uint64_t plainProductResidue(int n, int dimension, std::uint64_t modulus)
{
    const long largestPart = numbers(n, dimension) - n;
    const long target = n * largestPart / 2;
    std::vector<std::uint64_t> c(static_cast<std::size_t>(target) + 1, 0);
    c[0] = 1;
    for (long i = 1; i <= n; ++i) {
        for (long x = target; x >= largestPart + i; --x) {  // times (1 - q^(m+i))
            const std::uint64_t taken = c[x - largestPart - i];
            c[x] = c[x] >= taken ? c[x] - taken : c[x] + modulus - taken;
        }
        for (long x = i; x <= target; ++x) {  // divided by (1 - q^i)
            const std::uint64_t sum = c[x] + c[x - i];
            c[x] = sum >= modulus ? sum - modulus : sum;
        }
    }
    return c[static_cast<std::size_t>(target)];
}

}  // namespace magic_series
