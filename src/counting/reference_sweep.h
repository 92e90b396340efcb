// The plain sweep, one row at a time. It defines the arithmetic that sweepLevel must reproduce bit for bit; the
// tests compare the two and the benchmark times them side by side. The program itself does not use it.
#pragma once

#include "counting/count_table.h"

namespace magic_series {

// Same contract as sweepLevel.
void referenceSweepLevel(CountTable& table, const OrderBounds& bounds, int j);

}  // namespace magic_series
