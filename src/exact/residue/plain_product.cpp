// Subtracting 1, 2, ..., n from the sorted elements of a magic series leaves a partition of n*n*(n-1)/2
// into at most n parts, each at most n*n - n. Their number is one coefficient of the Gaussian binomial
// coefficient [n*n choose n]_q = product over i = 1..n of (1 - q^(n*n-n+i)) / (1 - q^i).
#include "exact/residue/plain_product.h"

#include <vector>

namespace magic_series {

mpz_class plainProductCount(int n)
{
    const int target = n * n * (n - 1) / 2;
    const int largestPart = n * n - n;
    std::vector<mpz_class> coefficient(static_cast<std::size_t>(target) + 1, 0);
    coefficient[0] = 1;
    for (int i = 1; i <= n; ++i) {
        const int numeratorPower = largestPart + i;
        for (int d = target; d >= numeratorPower; --d) {  // times (1 - q^numeratorPower)
            coefficient[d] -= coefficient[d - numeratorPower];
        }
        for (int d = i; d <= target; ++d) {  // divided by (1 - q^i)
            coefficient[d] += coefficient[d - i];
        }
    }
    return coefficient[target];
}

}  // namespace magic_series
