// Counts a list of orders on worker threads and hands each count back, in the list's order, as soon as it and all
// the counts before it are known.
#pragma once

#include <gmpxx.h>

#include <functional>
#include <vector>

namespace magic_series {

// Given each order and its count. Returns false to stop: no further count is handed back.
using CountReceiver = std::function<bool(int order, const mpz_class& count)>;

// Told, every tenth of a second or so while the next order to hand back is still being worked on, how far it has
// got, from 0 to 1.
using ProgressReceiver = std::function<void(int order, double fraction)>;

enum class CountOutcome { finished, stopped, outOfMemory };

// Works through `orders` with `threads` worker threads (at least one). Both receivers are called on the calling
// thread. With outOfMemory, `failedOrder` names the first order that could not be counted; every order before it
// has been handed back.
CountOutcome countOrders(const std::vector<int>& orders,
                         int threads,
                         const CountReceiver& receiveCount,
                         const ProgressReceiver& receiveProgress,
                         int& failedOrder);

}  // namespace magic_series
