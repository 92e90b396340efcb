// The count of an order's magic series from an expansion at its centre, to as many leading digits as the expansion
// vouches for: for orders no exact run reaches, and to hold exact counts against arithmetic they share nothing with.
//
// The count is C(M, n) P(X = T), X being the sum, less 1 + ... + n, of n numbers drawn without repetition from 1 ... M
// (M = n^D), and T its mean. X's cumulants have closed forms: with P_r = sum of (M - n + i)^r - i^r over i = 1 ... n,
// the variance is P_2 / 12, the odd ones beyond the mean vanish and the even ones are (B_2m / 2m) P_2m. So
// P(X = T) = E[exp(-sum of a_m Z^2m, m >= 2)] / sqrt(2 pi sigma^2), Z standard normal,
// a_m = |B_2m| P_2m / (2m (2m)! sigma^2m), expanded in the powers of 1/n: A_0 = 1, A_1 = -3 a_2, ... The relative
// error is about the first term left out; the terms shrink to a floor near 0.66 n digits.
#pragma once

#include <gmpxx.h>

#include <string>

namespace magic_series {

struct Approximation {
    std::string digits;  // the significant digits, rounded: "294515803344919846921333248821"
    long exponent = 0;   // of the first digit: the count is 2.945... times 10^exponent
    int vouched = 0;     // how many leading digits the expansion vouches for (digits.size() is no more)
    int terms = 0;       // of the expansion, A_0 included
};

// The count of order `n` (1 or more) in dimension `dimension` (1 or more), to `wanted` digits, or to fewer where the
// expansion vouches for fewer. Order 1, and every order in dimension 1, is 1 exactly.
Approximation approximateCount(long n, int dimension, int wanted);

// Whether `count` is the count of order n in the dimension as far as the expansion vouches, with two digits to
// spare: within two units of the last of those digits. True, and `checkedDigits` 0, where it vouches for fewer
// than ten digits; else `checkedDigits` says how many were held.
bool leadingDigitsAgree(long n, int dimension, const mpz_class& count, int& checkedDigits);

// "2.94515803344919846921333248821e44330".
std::string scientific(const Approximation& approximation);

}  // namespace magic_series
