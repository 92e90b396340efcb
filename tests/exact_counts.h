// Exact counts of magic series with big integers, by a method that shares nothing with the table sweep.
#pragma once

#include <gmpxx.h>

// The number of n-element sets of distinct integers from 1 to n*n with sum n(n*n+1)/2.
mpz_class exactSeriesCount(int n);
