// The stream of passes of the residue method: the partition numbers P modulo a group of primes, made block by block,
// and each order of a table handed the windows of P that its count needs as the stream passes them. A stream can be
// cut into stages, consecutive ranges of passes, each on a thread of its own, the blocks handed from stage to stage.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "exact/residue/exact_count.h"
#include "exact/residue/stream_cost.h"
#include "exact/residue/stream_state.h"

namespace magic_series {

// One value modulo each prime of a group.
using GroupResidues = std::array<std::uint32_t, primesPerGroup>;

enum class StreamEnd { finished, outOfMemory, stopped, saveRefused };

// Writes everything a stream needs to go on from where it stands through the writer given it.
using StreamStateWriter = std::function<bool(const StateBytesOut& out)>;
// Hands a save, from its start, to the function given it: false when the save could not be read whole and sound, or
// the function refused it. It may be called more than once.
using StreamStateReader = std::function<bool(const std::function<bool(const StateBytesIn& in)>& take)>;

struct StreamCallbacks {
    // Told the k-th order's counts as soon as they are known, on the thread of the stage that takes that order's
    // values: the calls for different orders can come at once from different threads. False stops the stream.
    std::function<bool(std::size_t k, const GroupResidues& counts)> orderDone;
    // Called after each block, on the thread of the last stage. False stops the stream.
    std::function<bool()> blockDone;
    // Asked by the first stage before each block: true saves the stream there, every stage having finished every
    // block before it and begun none after. None: the stream is never saved.
    std::function<bool()> saveDue = {};
    // Given the blocks done and what writes the stream's state; called with every other stage waiting. False stops
    // the stream once the save is made.
    std::function<bool(long blocksDone, const StreamStateWriter& writeState)> save = {};
    // Asked by every stage between the orders' terms it starts, before the first block (which, in a stream of a
    // thousand orders, takes half a minute): true ends the stream there, unsaved, as nothing it could save is worth
    // more than that start. None: the start always runs through.
    std::function<bool()> stopNow = {};
};

// The counts of `orders` (ascending, each once) of dimension `dimension` (2: the squares) modulo the eight `primes`,
// in one stream that runs the passes of the
// largest order and hands every smaller one its values on the way, so a whole table costs about what its largest
// order does. The passes are cut into `threads` stages of equal work (fewer where there are too few passes).
// Neither callback may throw: the stream's loops are compiled for several processors and chosen as the program
// loads, and an exception is not carried through that choice. The working space, streamBufferBytes of the largest
// order and streamOrderBytes of each, is taken at the start and given back at the end.
// With `savedState`, the stream goes on from a save of the same orders and primes; a save that does not fit them,
// or cannot be read whole, is refused (saveRefused) and nothing is worked out.
StreamEnd countModuloPrimes(const std::vector<int>& orders,
                            int dimension,
                            const GroupResidues& primes,
                            int threads,
                            const StreamCallbacks& callbacks,
                            const StreamStateReader* savedState = nullptr);

// The most stages a stream whose largest order is `largestOrder` is cut into: each takes at least a few runs of
// passes, so that handing a block on stays a small part of its work.
int mostStreamThreads(int largestOrder);

// The working space of a stream: the values of P it still needs, for its largest order and its stages, and for
// each order its Gaussian binomial coefficients.
std::size_t streamBufferBytes(int largestOrder, int dimension, int threads);
std::size_t streamOrderBytes(int n, int dimension);

// The blocks of a stream whose largest order is plan.order, for showing progress.
long blocksPerGroup(const OrderPlan& plan);
long streamBlocks(int largestOrder, int dimension);

}  // namespace magic_series
