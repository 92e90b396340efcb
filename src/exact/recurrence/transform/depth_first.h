// The order in which a backend's passes go over a long array: above the length that stays in the caches, two levels
// a sweep (radix 4) where they leave quarters at least that long, else one, each part then worked out whole before
// the next; within that length, level after level over all its blocks, two at a time, the last ones in registers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "exact/recurrence/transform/number_transform.h"

namespace magic_series {

// Backend has inCacheLength and registerLength, and, for `blocks` consecutive blocks of `length` values whose nodes
// are node, node + 1, ...: forwardLevel (h = length/2), forwardTwoLevels (h = length/2 and length/4, length at
// least 4 registerLength), forwardRegisters (the levels of blocks of registerLength), and their inverses.
// The length that the levels of a block of n values leave to a single level, between the sweeps of two levels
// from n down and the registers: the registers' own where two-level sweeps end there.
template <class Backend> std::size_t singleLevelLength(std::size_t n)
{
    std::size_t length = n;
    while (length >= 4 * Backend::registerLength) {
        length /= 4;
    }
    return length;
}

// The blocks of `length` values of the node's n values are nodes node * n/length and on.
template <class Backend>
void forwardInCache(const TransformTables& tables, std::uint64_t* values, std::size_t n, std::size_t node)
{
    const std::size_t single = singleLevelLength<Backend>(n);
    for (std::size_t length = n; length > single; length /= 4) {
        Backend::forwardTwoLevels(tables, values, length, n / length, node * (n / length));
    }
    if (single == 2 * Backend::registerLength) {
        Backend::forwardLevel(tables, values, single, n / single, node * (n / single));
    }
    Backend::forwardRegisters(tables, values, n / Backend::registerLength, node * (n / Backend::registerLength));
}

template <class Backend>
void inverseInCache(const TransformTables& tables, std::uint64_t* values, std::size_t n, std::size_t node)
{
    const std::size_t single = singleLevelLength<Backend>(n);
    Backend::inverseRegisters(tables, values, n / Backend::registerLength, node * (n / Backend::registerLength));
    if (single == 2 * Backend::registerLength) {
        Backend::inverseLevel(tables, values, single, n / single, node * (n / single));
    }
    for (std::size_t length = single * 4; length <= n; length *= 4) {
        Backend::inverseTwoLevels(tables, values, length, n / length, node * (n / length));
    }
}

template <class Backend>
void forwardDepthFirst(const TransformTables& tables, std::uint64_t* values, std::size_t n, std::size_t node = 1)
{
    if (n <= Backend::inCacheLength) {
        forwardInCache<Backend>(tables, values, n, node);
    } else if (n / 4 >= Backend::inCacheLength) {
        Backend::forwardTwoLevels(tables, values, n, 1, node);
        for (std::size_t quarter = 0; quarter < 4; ++quarter) {
            forwardDepthFirst<Backend>(tables, values + quarter * (n / 4), n / 4, 4 * node + quarter);
        }
    } else {
        Backend::forwardLevel(tables, values, n, 1, node);
        forwardDepthFirst<Backend>(tables, values, n / 2, 2 * node);
        forwardDepthFirst<Backend>(tables, values + n / 2, n / 2, 2 * node + 1);
    }
}

template <class Backend>
void inverseDepthFirst(const TransformTables& tables, std::uint64_t* values, std::size_t n, std::size_t node = 1)
{
    if (n <= Backend::inCacheLength) {
        inverseInCache<Backend>(tables, values, n, node);
    } else if (n / 4 >= Backend::inCacheLength) {
        for (std::size_t quarter = 0; quarter < 4; ++quarter) {
            inverseDepthFirst<Backend>(tables, values + quarter * (n / 4), n / 4, 4 * node + quarter);
        }
        Backend::inverseTwoLevels(tables, values, n, 1, node);
    } else {
        inverseDepthFirst<Backend>(tables, values, n / 2, 2 * node);
        inverseDepthFirst<Backend>(tables, values + n / 2, n / 2, 2 * node + 1);
        Backend::inverseLevel(tables, values, n, 1, node);
    }
}

// A backend's entries in its TransformKernel (number_transform.h): the node's 2^bits values, forward and back, and
// one pass of `levels` levels over the columns from `from` to `to` of `blocks` blocks, as the backend's
// levelColumns (one level) and twoLevelColumns (two) take them.
template <class Backend>
void forwardWhole(const TransformTables& tables, std::uint64_t* values, int bits, std::size_t node)
{
    forwardDepthFirst<Backend>(tables, values, std::size_t{1} << bits, node);
}

template <class Backend>
void inverseWhole(const TransformTables& tables, std::uint64_t* values, int bits, std::size_t node)
{
    inverseDepthFirst<Backend>(tables, values, std::size_t{1} << bits, node);
}

template <class Backend, bool inverse>
void columnsPass(const TransformTables& tables,
                 std::uint64_t* values,
                 std::size_t length,
                 std::size_t blocks,
                 std::size_t node,
                 int levels,
                 std::size_t from,
                 std::size_t to)
{
    if (levels == 2) {
        Backend::template twoLevelColumns<inverse>(tables, values, length, blocks, node, from, to);
    } else {
        Backend::template levelColumns<inverse>(tables, values, length, blocks, node, from, to);
    }
}

}  // namespace magic_series
