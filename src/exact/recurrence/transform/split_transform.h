// A transform of one prime on several threads: its top levels pass over the whole array, each thread taking a range
// of the columns of every block, until the blocks are many enough to share out evenly; then each thread works out
// whole blocks, each a sub-transform of its own node, as one thread would. The butterflies and their order within
// each value's path are those of one thread, so the values are the same, word for word.
#pragma once

#include <cstddef>
#include <cstdint>

#include "exact/recurrence/transform/number_transform.h"
#include "exact/recurrence/transform/transform_threads.h"

namespace magic_series {

// The node's 2^bits values, forward and back, on `threads` (null, or one thread: the kernel's own transform).
void forwardOnThreads(const TransformKernel& kernel,
                      const TransformTables& tables,
                      TransformThreads* threads,
                      std::uint64_t* values,
                      int bits,
                      std::size_t node);
void inverseOnThreads(const TransformKernel& kernel,
                      const TransformTables& tables,
                      TransformThreads* threads,
                      std::uint64_t* values,
                      int bits,
                      std::size_t node);

}  // namespace magic_series
