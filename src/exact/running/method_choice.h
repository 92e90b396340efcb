// Which method counts which order: the stream, whose passes a table's orders share but whose cost grows with n^D, or
// the recurrence, whose cost grows with the order alone but which each order pays for by itself.
#pragma once

#include <cstddef>
#include <vector>

#include "exact/residue/exact_count.h"
#include "exact/residue/stream_cost.h"

namespace magic_series {

enum class MethodChoice { automatic, stream, recurrence };

// Whether the stream counts order n of dimension D: up to its largest order there (common/hypercube.h). The
// recurrence counts the orders beyond, to largestCountedOrder(D).
bool withinStream(int n, int dimension);

// For each of `orders` (ascending) the method that counts it: the one asked for, or, automatically, the cheaper by
// the cost model on one core at `rates`: the stream for the orders up to some order and the recurrence for the rest,
// wherever that split costs least (the stream's time is set by its largest order, the recurrence's by each order's
// own), the stream in the batches that `memoryBytes` cuts it into (0: one batch). The choice depends on the orders,
// the dimension, the rates and the memory alone, so that every share of a run that goes by the same rates in the
// same memory makes the same.
std::vector<CountMethod> chooseMethods(const std::vector<int>& orders,
                                       int dimension,
                                       MethodChoice choice,
                                       const MethodRates& rates = {},
                                       std::size_t memoryBytes = 0);

// Whether the program should time this machine before it chooses: only when it chooses, both methods can count some
// order, and the work takes more than a minute at the typical rates. A smaller run takes the typical rates' choice,
// for timing would cost more than a wrong choice could. Depends on the orders and the dimension alone.
bool choiceWorthTiming(const std::vector<int>& orders, int dimension, MethodChoice choice);

// The rates against the typical ones of the stream's rates measured for a stream of `largestOrder` and of the
// recurrence's `recurrenceScale` (measureRecurrenceScale); the typical rates themselves where either says nothing
// useful (no time at all, or none that can be divided by).
MethodRates methodRatesFrom(const StreamRates& stream, int largestOrder, int dimension, double recurrenceScale);

// This machine's rates against the typical ones, timed on the calling thread in about a second and a half: the
// stream's passes amid a stream of the largest of `orders` that it reaches, and the recurrence's products at the
// largest order (up to 800). Both stay typical where either timing would take more than `memoryBytes`.
MethodRates timeMethodRates(const std::vector<int>& orders, int dimension, std::size_t memoryBytes);

}  // namespace magic_series
