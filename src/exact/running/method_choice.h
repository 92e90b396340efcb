// Which method counts which order: the stream, whose passes a table's orders share but whose cost grows with n^D, or
// the recurrence, whose cost grows with the order alone but which each order pays for by itself.
#pragma once

#include <vector>

#include "exact/residue/exact_count.h"

namespace magic_series {

enum class MethodChoice { automatic, stream, recurrence };

// Whether the stream counts order n of dimension D: up to its largest order there (common/hypercube.h). The
// recurrence counts the orders beyond, to largestCountedOrder(D).
bool withinStream(int n, int dimension);

// For each of `orders` (ascending) the method that counts it: the one asked for, or, automatically, the cheaper by
// the cost model on one core: the stream for the orders up to some order and the recurrence for the rest, wherever
// that split costs least (the stream's time is set by its largest order, the recurrence's by each order's own). The
// choice depends on the orders and the dimension alone, so that every share of a run, on any machine, makes the same.
std::vector<CountMethod> chooseMethods(const std::vector<int>& orders, int dimension, MethodChoice choice);

// The CPU seconds of every group of every order on one core, the stream's as one stream a group over all the orders
// that have it, at the typical rates.
double streamCpuSeconds(const std::vector<int>& orders, int dimension);
double recurrenceCpuSeconds(const std::vector<int>& orders, int dimension);

}  // namespace magic_series
