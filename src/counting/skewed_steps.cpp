// The skewed group's steps by SSE2, AVX2 and AVX-512F. The sweep waits on its stores and on the bytes it moves, not
// on its additions: the wider kernels store a row's cells a whole vector at a time, in fewer and larger stores.
#include "counting/skewed_steps.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define MAGIC_SERIES_WIDE_KERNELS 1
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace magic_series {

template <int vectors>
int skewedStepPairs([[maybe_unused]] SkewedSpan& span, [[maybe_unused]] int steps, [[maybe_unused]] double* counts)
{
#if defined(__SSE2__)
    // The additions of two rows are one vector addition each step (still one rounded addition each), and a row's
    // two new cells, side by side in the table, one store.
    __m128d pairs[vectors];
    for (int p = 0; p < vectors; ++p) {
        pairs[p] = _mm_loadu_pd(&counts[2 * p]);
    }
    const double* read = span.read;
    double* written = span.written;
    int t = 0;
    for (; t + 1 < steps; t += 2) {
#pragma GCC unroll 16
        for (int p = 0; p < vectors; ++p) {
            const __m128d first = _mm_add_pd(pairs[p], _mm_loadu_pd(read + 2 * p));
            pairs[p] = _mm_add_pd(first, _mm_loadu_pd(read - SkewedSpan::stepBack + 2 * p));
            _mm_storeu_pd(written + 2 * p * SkewedSpan::rowAndColumn, _mm_unpacklo_pd(first, pairs[p]));
            _mm_storeu_pd(written + (2 * p + 1) * SkewedSpan::rowAndColumn, _mm_unpackhi_pd(first, pairs[p]));
        }
        read -= 2 * SkewedSpan::stepBack;
        written += 2;
    }
    for (int p = 0; p < vectors; ++p) {
        _mm_storeu_pd(&counts[2 * p], pairs[p]);
    }
    span.read = read;
    span.written = written;
    return t;
#else
    return 0;
#endif
}

#if defined(MAGIC_SERIES_WIDE_KERNELS)

namespace {

template <int vectors> [[gnu::target("avx2")]] int quadSteps(SkewedSpan& span, int steps, double* counts)
{
    __m256d quads[vectors];
    for (int v = 0; v < vectors; ++v) {
        quads[v] = _mm256_loadu_pd(&counts[4 * v]);
    }
    const double* read = span.read;
    double* written = span.written;
    int t = 0;
    for (; t + 3 < steps; t += 4) {
#pragma GCC unroll 6
        for (int v = 0; v < vectors; ++v) {
            // after[u], lane i: row 4v + i after step t + u.
            __m256d after[4];
            __m256d count = quads[v];
#pragma GCC unroll 4
            for (int u = 0; u < 4; ++u) {
                count = _mm256_add_pd(count, _mm256_loadu_pd(read - u * SkewedSpan::stepBack + 4 * v));
                after[u] = count;
            }
            quads[v] = count;
            // Transposed: lane u of row[i] is row 4v + i after step t + u, its four new cells in order.
            const __m256d low01 = _mm256_unpacklo_pd(after[0], after[1]);
            const __m256d high01 = _mm256_unpackhi_pd(after[0], after[1]);
            const __m256d low23 = _mm256_unpacklo_pd(after[2], after[3]);
            const __m256d high23 = _mm256_unpackhi_pd(after[2], after[3]);
            const __m256d row[4] = {
                _mm256_permute2f128_pd(low01, low23, 0x20),
                _mm256_permute2f128_pd(high01, high23, 0x20),
                _mm256_permute2f128_pd(low01, low23, 0x31),
                _mm256_permute2f128_pd(high01, high23, 0x31),
            };
#pragma GCC unroll 4
            for (int i = 0; i < 4; ++i) {
                _mm256_storeu_pd(written + (4 * v + i) * SkewedSpan::rowAndColumn, row[i]);
            }
        }
        read -= 4 * SkewedSpan::stepBack;
        written += 4;
    }
    for (int v = 0; v < vectors; ++v) {
        _mm256_storeu_pd(&counts[4 * v], quads[v]);
    }
    span.read = read;
    span.written = written;
    return t;
}

template <int vectors> [[gnu::target("avx512f")]] int octetSteps(SkewedSpan& span, int steps, double* counts)
{
    __m512d octets[vectors];
    for (int v = 0; v < vectors; ++v) {
        octets[v] = _mm512_loadu_pd(&counts[8 * v]);
    }
    // Lanes picked from two vectors (8 + lane: the second), to gather pairs and then quadruples of lanes.
    const __m512i lowPairs = _mm512_set_epi64(13, 12, 5, 4, 9, 8, 1, 0);
    const __m512i highPairs = _mm512_set_epi64(15, 14, 7, 6, 11, 10, 3, 2);
    const __m512i lowQuads = _mm512_set_epi64(11, 10, 9, 8, 3, 2, 1, 0);
    const __m512i highQuads = _mm512_set_epi64(15, 14, 13, 12, 7, 6, 5, 4);
    constexpr __mmask8 allLanes = 0xFF;
    const double* read = span.read;
    double* written = span.written;
    int t = 0;
    for (; t + 7 < steps; t += 8) {
#pragma GCC unroll 3
        for (int v = 0; v < vectors; ++v) {
            // after[u], lane i: row 8v + i after step t + u.
            __m512d after[8];
            __m512d count = octets[v];
#pragma GCC unroll 8
            for (int u = 0; u < 8; ++u) {
                count = _mm512_add_pd(count, _mm512_loadu_pd(read - u * SkewedSpan::stepBack + 8 * v));
                after[u] = count;
            }
            octets[v] = count;
            // Transposed in three rounds of lane exchanges: lane u of row[i] is row 8v + i after step t + u.
            // (The masked forms, every lane taken: the plain ones start from an undefined vector that GCC 12 warns of.)
            __m512d byPairs[8];
#pragma GCC unroll 4
            for (int u = 0; u < 8; u += 2) {
                byPairs[u] = _mm512_mask_unpacklo_pd(after[u], allLanes, after[u], after[u + 1]);
                byPairs[u + 1] = _mm512_mask_unpackhi_pd(after[u], allLanes, after[u], after[u + 1]);
            }
            __m512d byQuads[8];
#pragma GCC unroll 2
            for (int half = 0; half < 8; half += 4) {
#pragma GCC unroll 2
                for (int h = 0; h < 2; ++h) {
                    byQuads[half + h] = _mm512_permutex2var_pd(byPairs[half + h], lowPairs, byPairs[half + 2 + h]);
                    byQuads[half + 2 + h] = _mm512_permutex2var_pd(byPairs[half + h], highPairs, byPairs[half + 2 + h]);
                }
            }
#pragma GCC unroll 4
            for (int h = 0; h < 4; ++h) {
                _mm512_storeu_pd(written + (8 * v + h) * SkewedSpan::rowAndColumn,
                                 _mm512_permutex2var_pd(byQuads[h], lowQuads, byQuads[4 + h]));
                _mm512_storeu_pd(written + (8 * v + 4 + h) * SkewedSpan::rowAndColumn,
                                 _mm512_permutex2var_pd(byQuads[h], highQuads, byQuads[4 + h]));
            }
        }
        read -= 8 * SkewedSpan::stepBack;
        written += 8;
    }
    for (int v = 0; v < vectors; ++v) {
        _mm512_storeu_pd(&counts[8 * v], octets[v]);
    }
    span.read = read;
    span.written = written;
    return t;
}

[[gnu::target("avx2")]] void quadFill(double* cells, int count, double value)
{
    const __m256d values = _mm256_set1_pd(value);
    int k = 0;
    for (; k + 3 < count; k += 4) {
        _mm256_storeu_pd(cells + k, values);
    }
    for (; k < count; ++k) {
        cells[k] = value;
    }
}

[[gnu::target("avx512f")]] void octetFill(double* cells, int count, double value)
{
    const __m512d values = _mm512_set1_pd(value);
    int k = 0;
    for (; k + 7 < count; k += 8) {
        _mm512_storeu_pd(cells + k, values);
    }
    if (k < count) {
        _mm512_mask_storeu_pd(cells + k, static_cast<__mmask8>((1u << (count - k)) - 1), values);
    }
}

}  // namespace

void fillCellsByQuads(double* cells, int count, double value)
{
    quadFill(cells, count, value);
}

void fillCellsByOctets(double* cells, int count, double value)
{
    octetFill(cells, count, value);
}

// Plain functions around the kernels: a declaration without the target attribute would be another version of them.
template <int vectors> int skewedStepQuads(SkewedSpan& span, int steps, double* counts)
{
    return quadSteps<vectors>(span, steps, counts);
}

template <int vectors> int skewedStepOctets(SkewedSpan& span, int steps, double* counts)
{
    return octetSteps<vectors>(span, steps, counts);
}

#else

// Never chosen where they are not built (the kernel choice offers only the portable kernel there).
template <int vectors> int skewedStepQuads(SkewedSpan&, int, double*)
{
    return 0;
}

template <int vectors> int skewedStepOctets(SkewedSpan&, int, double*)
{
    return 0;
}

void fillCellsByQuads(double*, int, double) {}

void fillCellsByOctets(double*, int, double) {}

#endif

// The groups of count_table.cpp are 1 to 24 rows wide.
template int skewedStepPairs<1>(SkewedSpan&, int, double*);
template int skewedStepPairs<2>(SkewedSpan&, int, double*);
template int skewedStepPairs<3>(SkewedSpan&, int, double*);
template int skewedStepPairs<4>(SkewedSpan&, int, double*);
template int skewedStepPairs<5>(SkewedSpan&, int, double*);
template int skewedStepPairs<6>(SkewedSpan&, int, double*);
template int skewedStepPairs<7>(SkewedSpan&, int, double*);
template int skewedStepPairs<8>(SkewedSpan&, int, double*);
template int skewedStepPairs<9>(SkewedSpan&, int, double*);
template int skewedStepPairs<10>(SkewedSpan&, int, double*);
template int skewedStepPairs<11>(SkewedSpan&, int, double*);
template int skewedStepPairs<12>(SkewedSpan&, int, double*);
template int skewedStepQuads<1>(SkewedSpan&, int, double*);
template int skewedStepQuads<2>(SkewedSpan&, int, double*);
template int skewedStepQuads<3>(SkewedSpan&, int, double*);
template int skewedStepQuads<4>(SkewedSpan&, int, double*);
template int skewedStepQuads<5>(SkewedSpan&, int, double*);
template int skewedStepQuads<6>(SkewedSpan&, int, double*);
template int skewedStepOctets<1>(SkewedSpan&, int, double*);
template int skewedStepOctets<2>(SkewedSpan&, int, double*);
template int skewedStepOctets<3>(SkewedSpan&, int, double*);

}  // namespace magic_series
