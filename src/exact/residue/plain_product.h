// The plain evaluation of the product behind the exact counts: one GMP integer per coefficient, two passes per
// factor. It shares nothing with the table sweep or with the residue method, so the tests hold both against it,
// and the benchmarks time the residue method against it. The programs do not use it.
#pragma once

#include <gmpxx.h>

namespace magic_series {

// The number of n-element sets of distinct integers from 1 to n*n with sum n(n*n+1)/2.
mpz_class plainProductCount(int n);

}  // namespace magic_series
