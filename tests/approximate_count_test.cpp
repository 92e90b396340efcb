// The expansion as the exact counts' other check: the leading digits of a true count agree, those of a count with
// one of them changed do not, and orders whose expansion vouches for too few digits are not held at all.
#include <gtest/gtest.h>

#include <gmpxx.h>

#include "exact/approximate/approximate_count.h"
#include "exact/residue/plain_product.h"

namespace magic_series {
namespace {

TEST(ApproximateCount, HoldsTheLeadingDigitsOfTrueCountsAndCatchesAChangedOne)
{
    for (const auto& [order, dimension] : {std::pair{60, 2}, std::pair{80, 2}, std::pair{30, 3}}) {
        const mpz_class count = plainProductCount(order, dimension);
        int held = 0;
        EXPECT_TRUE(leadingDigitsAgree(order, dimension, count, held)) << order << " " << dimension;
        EXPECT_GE(held, 10) << order << " " << dimension;
        // The third digit one higher: every residue would show it too, but here only the expansion looks.
        mpz_class changed;
        mpz_ui_pow_ui(changed.get_mpz_t(), 10, count.get_str().size() - 3);
        changed += count;
        EXPECT_FALSE(leadingDigitsAgree(order, dimension, changed, held)) << order << " " << dimension;
        // Four units off in the last digit held is caught too.
        mpz_class unit;
        mpz_ui_pow_ui(unit.get_mpz_t(), 10, count.get_str().size() - static_cast<std::size_t>(held));
        EXPECT_FALSE(leadingDigitsAgree(order, dimension, count + 4 * unit, held)) << order << " " << dimension;
    }
    int held = -1;
    EXPECT_TRUE(leadingDigitsAgree(10, 2, mpz_class(1), held));  // order 10: too few digits to hold
    EXPECT_EQ(held, 0);
}

}  // namespace
}  // namespace magic_series
