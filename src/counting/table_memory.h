// Where the count table lives: one block, placed and advised so that the kernel can back it with large pages.
#pragma once

#include "counting/count_table.h"

namespace magic_series {

// A new, uncleared table, or null when the memory cannot be had.
CountTable* allocateCountTable();

// Gives back a table from allocateCountTable; null is allowed.
void releaseCountTable(CountTable* table);

}  // namespace magic_series
