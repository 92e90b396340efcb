// The inner steps of the sweep over a group of rows in skew (count_table.cpp), one version for each kernel: each row
// still takes its own additions one rounded addition at a time, in ascending columns; the kernels differ only in how
// many rows share a vector and how many steps go before the new cells are stored.
#pragma once

#include "counting/count_table.h"

namespace magic_series {

// Where the next step of a skewed group reads and writes. Row sBottom + i of the group reads read[i] and writes
// written[i * rowAndColumn]; a step on, every row reads one table row lower and writes one column further.
struct SkewedSpan {
    static constexpr int rowLength = maxElement + 1;
    static constexpr int rowAndColumn = rowLength + 1;  // from (s, k) to (s + 1, k + 1)
    static constexpr int stepBack = rowLength - 1;      // from the cell a step reads to the next step's
    const double* read;
    double* written;
};

// Each takes the steps of `vectors` vectors of rows (2, 4 or 8 rows each) in blocks of as many steps as a vector has
// rows, as many whole blocks as `steps` holds; it advances the span and the rows' counts by the steps it took, and
// returns how many. The blocks are transposed before they are stored, so a row's new cells go out in one store.

// The x86-64 baseline (SSE2): two rows a vector, two steps a block. Elsewhere it takes no steps.
template <int vectors> int skewedStepPairs(SkewedSpan& span, int steps, double* counts);

// AVX2: four rows a vector, four steps a block. Call only where the processor runs AVX2.
template <int vectors> int skewedStepQuads(SkewedSpan& span, int steps, double* counts);

// AVX-512F: eight rows a vector, eight steps a block. Call only where the processor runs AVX-512F.
template <int vectors> int skewedStepOctets(SkewedSpan& span, int steps, double* counts);

// Store `value` into cells[0] to cells[count - 1], a row's end where its full count stands, four or eight cells a
// store: the ends take one store in ten, and the wider stores save a tenth of the sweep's time. Call each only where
// the processor runs its kernel.
void fillCellsByQuads(double* cells, int count, double value);
void fillCellsByOctets(double* cells, int count, double value);

}  // namespace magic_series
