// The order in which a backend's passes go over a long array: above the length that stays in the caches, two levels
// a sweep (radix 4) where they leave quarters at least that long, else one, each part then worked out whole before
// the next, so that every level below the caches' length runs on values already there.
#pragma once

#include <cstddef>
#include <cstdint>

#include "exact/recurrence/transform/number_transform.h"

namespace magic_series {

// Backend has: inCacheLength, and forwardInCache(tables, values, n), forwardLevel(tables, values, n, h) (blocks of
// 2h), forwardTwoLevels(tables, values, n) (h = n/2 and n/4), and their inverses.
template <class Backend>
void forwardDepthFirst(const TransformTables& tables, std::uint64_t* values, std::size_t n)
{
    if (n <= Backend::inCacheLength) {
        Backend::forwardInCache(tables, values, n);
    } else if (n / 4 >= Backend::inCacheLength) {
        Backend::forwardTwoLevels(tables, values, n);
        for (std::size_t quarter = 0; quarter < 4; ++quarter) {
            forwardDepthFirst<Backend>(tables, values + quarter * (n / 4), n / 4);
        }
    } else {
        Backend::forwardLevel(tables, values, n, n / 2);
        forwardDepthFirst<Backend>(tables, values, n / 2);
        forwardDepthFirst<Backend>(tables, values + n / 2, n / 2);
    }
}

template <class Backend>
void inverseDepthFirst(const TransformTables& tables, std::uint64_t* values, std::size_t n)
{
    if (n <= Backend::inCacheLength) {
        Backend::inverseInCache(tables, values, n);
    } else if (n / 4 >= Backend::inCacheLength) {
        for (std::size_t quarter = 0; quarter < 4; ++quarter) {
            inverseDepthFirst<Backend>(tables, values + quarter * (n / 4), n / 4);
        }
        Backend::inverseTwoLevels(tables, values, n);
    } else {
        inverseDepthFirst<Backend>(tables, values, n / 2);
        inverseDepthFirst<Backend>(tables, values + n / 2, n / 2);
        Backend::inverseLevel(tables, values, n, n / 2);
    }
}

}  // namespace magic_series
