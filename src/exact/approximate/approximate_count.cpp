#include "exact/approximate/approximate_count.h"

#include <gmpxx.h>
#include <mpfr.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace magic_series {

namespace {

// An MPFR number that frees itself.
struct Real {
    mpfr_t value;
    explicit Real(mpfr_prec_t bits)
    {
        mpfr_init2(value, bits);
        // mpfr_init2 leaves a NaN; the accumulators in approximateCount rely on starting from
        // zero.
        mpfr_set_ui(value, 0, MPFR_RNDN);
    }
    // A growing vector copies its elements, and a bitwise copy of an mpfr_t would share its
    // storage and be cleared twice. Taking over the source's precision keeps the copy exact.
    Real(const Real& other)
    {
        mpfr_init2(value, mpfr_get_prec(other.value));
        mpfr_set(value, other.value, MPFR_RNDN);
    }
    Real& operator=(const Real&) = delete;
    ~Real()
    {
        mpfr_clear(value);
    }
};

// B_0, B_1 = -1/2, B_2, ...: each from those before, B_k = -1/(k+1) sum over j < k of C(k+1, j) B_j.
void extendBernoulli(std::vector<mpq_class>& bernoulli, std::size_t count)
{
    while (bernoulli.size() < count) {
        const std::size_t k = bernoulli.size();
        if (k == 0) {
            bernoulli.emplace_back(1);
            continue;
        }
        mpq_class sum = 0;
        mpz_class binomial = 1;  // C(k+1, j)
        for (std::size_t j = 0; j < k; ++j) {
            sum += binomial * bernoulli[j];
            // Multiplying before dividing keeps the integer division exact. For k = 2 the sum is 1
            // - 3/2 = -1/2, which gives B_2 = 1/6.
            binomial = binomial * static_cast<unsigned long>(k + 1 - j) / static_cast<unsigned long>(j + 1);
        }
        mpq_class next = -sum / static_cast<unsigned long>(k + 1);
        next.canonicalize();
        bernoulli.push_back(next);
    }
}

// 1^r + 2^r + ... + x^r, by Faulhaber's formula (with B_1 taken as +1/2).
mpz_class powerSum(const mpz_class& x, unsigned r, const std::vector<mpq_class>& bernoulli)
{
    mpq_class sum = 0;
    mpz_class binomial = 1;  // C(r+1, j)
    for (unsigned j = 0; j <= r; ++j) {
        mpz_class power;
        mpz_pow_ui(power.get_mpz_t(), x.get_mpz_t(), r + 1 - j);
        // The list holds B_1 = -1/2, which would stop the sum at x - 1. For x = 3, r = 2 the
        // positive sign gives (27 + 27/2 + 3/2) / 3 = 14 = 1 + 4 + 9.
        const mpq_class b = j == 1 ? mpq_class(1, 2) : bernoulli[j];
        sum += binomial * b * power;
        binomial = binomial * (r + 1 - j) / (j + 1);
    }
    sum /= r + 1;
    sum.canonicalize();
    return sum.get_num();  // a whole number
}

// ln C(x, k) for reals, each lngamma taken with room for the size of its value.
void logBinomial(mpfr_t result, const mpfr_t x, const mpfr_t k, mpfr_prec_t bits)
{
    // lngamma(x) grows like x ln x, so its whole part needs somewhat more bits than the exponent
    // of x. The extra bits keep the fraction accurate after the large values cancel: x = 625 has
    // exponent 10 and adds 20 + 64 bits. The final mpfr_set rounds to the precision of `result`,
    // so the caller must make that wide enough too.
    const mpfr_prec_t wide = bits + static_cast<mpfr_prec_t>(2 * mpfr_get_exp(x)) + 64;
    Real a(wide);
    Real b(wide);
    Real c(wide);
    mpfr_add_ui(a.value, x, 1, MPFR_RNDN);
    mpfr_lngamma(a.value, a.value, MPFR_RNDN);
    mpfr_add_ui(b.value, k, 1, MPFR_RNDN);
    mpfr_lngamma(b.value, b.value, MPFR_RNDN);
    mpfr_sub(c.value, x, k, MPFR_RNDN);
    mpfr_add_ui(c.value, c.value, 1, MPFR_RNDN);
    mpfr_lngamma(c.value, c.value, MPFR_RNDN);
    mpfr_sub(a.value, a.value, b.value, MPFR_RNDN);
    mpfr_sub(a.value, a.value, c.value, MPFR_RNDN);
    mpfr_set(result, a.value, MPFR_RNDN);
}

// How many of the first `digits` digits of `mantissa` (from 1 to 10) round alike for every value within the error of
// an expansion whose first term left out is 10^-errorDigits of it: where what follows the last digit lies within that
// error of a half, the count itself may round the other way, and that digit is left off (and so on, where the one
// before is as close). The error is taken as four times that term: the true error passed it by a third (squares
// 11), and at twice it no digit printed was wrong over squares to 300, cubes to 200 and dimensions 4 to 20 to 20.
int surelyRoundedDigits(const mpfr_t mantissa, int digits, double errorDigits)
{
    constexpr int beyond = 12;  // digits of the rest looked at
    constexpr double errorOverTerm = 4;
    mpfr_exp_t exponent = 0;
    char* const text =
        mpfr_get_str(nullptr, &exponent, 10, static_cast<std::size_t>(digits + beyond), mantissa, MPFR_RNDN);
    const std::string shown = text;
    mpfr_free_str(text);
    // The rest beyond the last digit, in units of that digit, and the error in the same units.
    double rest = 0;
    for (int j = digits + beyond - 1; j >= digits; --j) {
        rest = (rest + (shown[static_cast<std::size_t>(j)] - '0')) / 10;
    }
    double error =
        errorOverTerm * std::pow(10.0, static_cast<double>(digits - 1) - errorDigits) * mpfr_get_d(mantissa, MPFR_RNDN);
    while (digits > 1 && std::fabs(rest - 0.5) <= error) {
        rest = (rest + (shown[static_cast<std::size_t>(digits - 1)] - '0')) / 10;
        error /= 10;
        --digits;
    }
    return digits;
}

// -log10 |x|, for a rough count of digits.
double digitsBelow(const mpfr_t x)
{
    if (mpfr_zero_p(x)) {
        return 1e9;
    }
    long exponent = 0;
    // Mantissa and binary exponent are taken apart because a term can be too small for a double.
    // An x of 0.001 gives 3.
    const double mantissa = mpfr_get_d_2exp(&exponent, x, MPFR_RNDN);
    return -(std::log10(std::fabs(mantissa)) + static_cast<double>(exponent) * std::log10(2.0));
}

// What the expansion of order n in dimension D is made of: M = n^D, m = M - n, the variance, and the a_m as far as
// they are needed, all to `bits` bits.
struct Expansion {
    long n;
    mpz_class M;
    mpz_class m;
    mpfr_prec_t bits;
    std::vector<mpq_class> bernoulli;
    Real variance;
    std::vector<Real> a;  // a_m from m = 2, kept as they are needed

    Expansion(long order, int dimension, mpfr_prec_t precision) : n(order), bits(precision), variance(precision)
    {
        mpz_pow_ui(M.get_mpz_t(), mpz_class(n).get_mpz_t(), static_cast<unsigned long>(dimension));
        m = M - n;
    }
};

// P_r = sum over i of (m + i)^r - i^r.
mpz_class P(Expansion& expansion, unsigned r)
{
    extendBernoulli(expansion.bernoulli, r + 1);
    return powerSum(expansion.M, r, expansion.bernoulli) - powerSum(expansion.m, r, expansion.bernoulli) -
           powerSum(mpz_class(expansion.n), r, expansion.bernoulli);
}

// a_mm = |B_2mm| P_2mm / (2mm (2mm)! sigma^2mm).
const Real& aOf(Expansion& expansion, unsigned mm)
{
    const mpfr_prec_t bits = expansion.bits;
    while (expansion.a.size() + 2 <= mm) {
        const unsigned k = static_cast<unsigned>(expansion.a.size()) + 2;
        Real value(bits);
        mpz_class top = P(expansion, 2 * k);
        mpq_class b = expansion.bernoulli[2 * k];
        mpq_class factor = abs(b);
        mpz_class factorial;
        mpz_fac_ui(factorial.get_mpz_t(), 2 * k);
        factor /= mpz_class(2 * k) * factorial;
        factor.canonicalize();
        mpfr_set_q(value.value, factor.get_mpq_t(), MPFR_RNDN);
        Real p(bits);
        mpfr_set_z(p.value, top.get_mpz_t(), MPFR_RNDN);
        mpfr_mul(value.value, value.value, p.value, MPFR_RNDN);
        Real power(bits);
        mpfr_pow_ui(power.value, expansion.variance.value, k, MPFR_RNDN);
        mpfr_div(value.value, value.value, power.value, MPFR_RNDN);
        expansion.a.push_back(value);
    }
    return expansion.a[mm - 2];
}

// E_k as coefficients of u^0 ... u^2k, from E_0 ... E_k-1 (`E`).
std::vector<Real> nextE(Expansion& expansion, const std::vector<std::vector<Real>>& E, int k)
{
    std::vector<Real> next(static_cast<std::size_t>(2 * k + 1), Real(expansion.bits));
    for (int j = 1; j <= k; ++j) {
        const Real& coefficient = aOf(expansion, static_cast<unsigned>(j + 1));
        const std::vector<Real>& before = E[static_cast<std::size_t>(k - j)];
        for (std::size_t d = 0; d < before.size(); ++d) {
            Real term(expansion.bits);
            mpfr_mul(term.value, coefficient.value, before[d].value, MPFR_RNDN);
            mpfr_mul_ui(term.value, term.value, static_cast<unsigned long>(j), MPFR_RNDN);
            Real& into = next[d + static_cast<std::size_t>(j + 1)];
            mpfr_sub(into.value, into.value, term.value, MPFR_RNDN);
        }
    }
    for (Real& coefficient : next) {
        mpfr_div_ui(coefficient.value, coefficient.value, static_cast<unsigned long>(k), MPFR_RNDN);
    }
    return next;
}

// A_k = sum of [u^j] E_k (2j - 1)!!, into `A`.
void termOf(const std::vector<Real>& Ek, Real& A, mpfr_prec_t bits)
{
    Real doubleFactorial(bits);  // (2j - 1)!!
    mpfr_set_ui(doubleFactorial.value, 1, MPFR_RNDN);
    for (std::size_t j = 0; j < Ek.size(); ++j) {
        if (j > 0) {
            mpfr_mul_ui(doubleFactorial.value, doubleFactorial.value, 2 * j - 1, MPFR_RNDN);
        }
        Real term(bits);
        mpfr_mul(term.value, Ek[j].value, doubleFactorial.value, MPFR_RNDN);
        mpfr_add(A.value, A.value, term.value, MPFR_RNDN);
    }
}

// The sum of the expansion's terms A_0, A_1, ... while they shrink, up to `enough` digits below A_0 or `mostTerms`
// terms, into `sum`; the first term left out into `omitted`. Returns how many were summed.
int sumTerms(Expansion& expansion, double enough, int mostTerms, Real& sum, Real& omitted)
{
    const mpfr_prec_t bits = expansion.bits;
    std::vector<std::vector<Real>> E;
    E.push_back({Real(bits)});
    mpfr_set_ui(E[0][0].value, 1, MPFR_RNDN);
    mpfr_set_ui(sum.value, 1, MPFR_RNDN);  // A_0
    Real previous(bits);
    mpfr_set_ui(previous.value, 1, MPFR_RNDN);
    int terms = 1;
    for (int k = 1;; ++k) {
        std::vector<Real> next = nextE(expansion, E, k);
        Real A(bits);
        termOf(next, A, bits);
        E.push_back(next);
        // The terms shrink to a floor, then grow: the smallest is the first left out.
        const bool growing = k >= 2 && mpfr_cmpabs(A.value, previous.value) >= 0;
        if (growing || digitsBelow(A.value) >= enough || k >= mostTerms) {
            mpfr_set(omitted.value, A.value, MPFR_RNDN);
            return terms;
        }
        mpfr_add(sum.value, sum.value, A.value, MPFR_RNDN);
        mpfr_set(previous.value, A.value, MPFR_RNDN);
        ++terms;
    }
}

// The count's logarithm: ln C(M, n) - ln(2 pi sigma^2)/2 + ln(sum), to `wide` bits (x is M, k is n).
void logCountOf(Real& logCount, const Expansion& expansion, const Real& x, const Real& k, const Real& sum)
{
    const mpfr_prec_t wide = mpfr_get_prec(logCount.value);
    logBinomial(logCount.value, x.value, k.value, expansion.bits);
    Real half(wide);
    mpfr_const_pi(half.value, MPFR_RNDN);
    mpfr_mul_ui(half.value, half.value, 2, MPFR_RNDN);
    mpfr_mul(half.value, half.value, expansion.variance.value, MPFR_RNDN);
    mpfr_log(half.value, half.value, MPFR_RNDN);
    mpfr_div_ui(half.value, half.value, 2, MPFR_RNDN);
    mpfr_sub(logCount.value, logCount.value, half.value, MPFR_RNDN);
    Real logSum(wide);
    mpfr_log(logSum.value, sum.value, MPFR_RNDN);
    mpfr_add(logCount.value, logCount.value, logSum.value, MPFR_RNDN);
}

// What q = -1 adds, about C(M/2, n/2) / C(M, n) of the count, in digits below it: the digits end above it.
double sideDigitsOf(const Real& x, const Real& k, mpfr_prec_t bits, mpfr_prec_t wide)
{
    Real halfM(bits);
    Real halfN(bits);
    mpfr_div_ui(halfM.value, x.value, 2, MPFR_RNDN);
    mpfr_div_ui(halfN.value, k.value, 2, MPFR_RNDN);
    Real logSide(wide);
    logBinomial(logSide.value, halfM.value, halfN.value, bits);
    Real logAll(wide);
    logBinomial(logAll.value, x.value, k.value, bits);
    mpfr_sub(logSide.value, logSide.value, logAll.value, MPFR_RNDN);
    return -mpfr_get_d(logSide.value, MPFR_RNDN) / std::log(10.0);
}

// The digits of the count whose logarithm is `logCount`, as many as round alike within the error (and no more than
// `result.vouched`), and its exponent, into `result`.
void writeDigits(Approximation& result, const Real& logCount, double errorDigits, mpfr_prec_t bits)
{
    const mpfr_prec_t wide = mpfr_get_prec(logCount.value);
    // log10 of the count, split into its exponent and the digits of 10^fraction.
    Real log10Count(wide);
    Real ln10(wide);
    mpfr_const_log2(ln10.value, MPFR_RNDN);  // ln 10 = ln 2 * log2 10
    Real log2of10(wide);
    mpfr_set_ui(log2of10.value, 10, MPFR_RNDN);
    mpfr_log2(log2of10.value, log2of10.value, MPFR_RNDN);
    mpfr_mul(ln10.value, ln10.value, log2of10.value, MPFR_RNDN);
    mpfr_div(log10Count.value, logCount.value, ln10.value, MPFR_RNDN);
    Real whole(wide);
    mpfr_floor(whole.value, log10Count.value);
    mpfr_sub(log10Count.value, log10Count.value, whole.value, MPFR_RNDN);
    Real mantissa(bits);
    mpfr_exp10(mantissa.value, log10Count.value, MPFR_RNDN);
    const int shown = surelyRoundedDigits(mantissa.value, std::max(result.vouched, 1), errorDigits);
    result.vouched = std::min(result.vouched, shown);
    mpfr_exp_t exponent = 0;
    char* digits = mpfr_get_str(nullptr, &exponent, 10, static_cast<std::size_t>(shown), mantissa.value, MPFR_RNDN);
    result.digits = digits;
    mpfr_free_str(digits);
    result.exponent = mpfr_get_si(whole.value, MPFR_RNDN) + static_cast<long>(exponent) - 1;
}

}  // namespace

Approximation approximateCount(long n, int dimension, int wanted)
{
    Approximation result;
    if (n == 1 || dimension == 1) {  // one series: 1 ... n
        result.digits.push_back('1');
        result.vouched = wanted;
        result.terms = 0;
        return result;
    }
    const int mostTerms = wanted + 20;
    const auto bits = static_cast<mpfr_prec_t>(3.33 * (wanted + 10) + 8 * mostTerms + 64);
    Expansion expansion(n, dimension, bits);
    mpfr_set_z(expansion.variance.value, mpz_class(P(expansion, 2)).get_mpz_t(), MPFR_RNDN);
    mpfr_div_ui(expansion.variance.value, expansion.variance.value, 12, MPFR_RNDN);

    Real sum(bits);
    Real omitted(bits);  // the first term left out
    const int terms = sumTerms(expansion, wanted + 2, mostTerms, sum, omitted);

    Real x(bits);
    Real k(bits);
    mpfr_set_z(x.value, expansion.M.get_mpz_t(), MPFR_RNDN);
    mpfr_set_si(k.value, n, MPFR_RNDN);
    const mpfr_prec_t wide = bits + static_cast<mpfr_prec_t>(2 * mpfr_get_exp(x.value)) + 64;
    Real logCount(wide);
    logCountOf(logCount, expansion, x, k, sum);
    const double sideDigits = sideDigitsOf(x, k, bits, wide);

    // The integrand's side lobes, about 0.2172^n of the count, set a floor the expansion cannot pass.
    const double lobeDigits = -static_cast<double>(n) * std::log10(0.2172);
    const double errorDigits = std::min({digitsBelow(omitted.value), sideDigits, lobeDigits});
    result.vouched = std::clamp(static_cast<int>(std::floor(errorDigits)) - 1, 0, wanted);
    result.terms = terms;
    writeDigits(result, logCount, errorDigits, bits);
    return result;
}

bool leadingDigitsAgree(long n, int dimension, const mpz_class& count, int& checkedDigits)
{
    checkedDigits = 0;
    if (n < 2 || dimension == 1) {
        return true;  // exactly known: nothing to hold
    }
    const Approximation approximation = approximateCount(n, dimension, 32);
    // Below order 20 the lobe limit leaves at most 11 vouched digits, so fewer than ten remain
    // here and nothing is compared.
    const int digits = std::min(approximation.vouched, static_cast<int>(approximation.digits.size())) - 2;
    if (digits < 10) {
        return true;
    }
    checkedDigits = digits;
    // |count - d * 10^(e - digits + 1)| <= 2 * 10^(e - digits + 1), d the first `digits` digits.
    const long unitPower = approximation.exponent - digits + 1;
    mpz_class unit;
    // The power is unsigned, so a negative one is held at 0 here and rejected in the return.
    mpz_ui_pow_ui(unit.get_mpz_t(), 10, static_cast<unsigned long>(std::max(0L, unitPower)));
    // The digits are cut, not rounded, which alone can put `leading` almost one unit low; the
    // tolerance of two units leaves room for that.
    const mpz_class leading(approximation.digits.substr(0, static_cast<std::size_t>(digits)));
    const mpz_class difference = count - leading * unit;
    return unitPower >= 0 && abs(difference) <= 2 * unit;
}

std::string scientific(const Approximation& approximation)
{
    const std::string& d = approximation.digits;
    // A single digit gets no point: order 1 prints as 1e0.
    std::string text = d.substr(0, 1);
    if (d.size() > 1) {
        text += '.';
        text += d.substr(1);
    }
    text += 'e';
    text += std::to_string(approximation.exponent);
    return text;
}

}  // namespace magic_series
