// A stream's memory: the ring that holds the values of P it still needs, mapped twice so that any stretch of it lies
// at consecutive addresses, and the room for its orders' binomial coefficients. Both are taken from the system when
// the stream starts, so that running short is an answer (the stream runs on one thread, or alone, or its order is
// declared out of memory) rather than an exception hours into it.
#pragma once

#include <cstddef>

#include "exact/residue/passes.h"

namespace magic_series {

// The values of P that a stream still needs, in a ring of `length` coefficients mapped twice, back to back: any
// `length` consecutive positions lie at consecutive addresses, wherever they fall in the ring.
struct Ring {
    GroupValues* values = nullptr;  // 2 * length coefficients, the same memory twice
    Position length = 0;
    std::size_t bytes = 0;  // of one copy

    Ring() = default;
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;
    ~Ring();

    // The base for loops that reach from position `lowest` up to fewer than `length` positions beyond it:
    // values + (x - base) then lies within the mapping.
    Position baseFor(Position lowest) const
    {
        lowest = lowest > 0 ? lowest : 0;
        return lowest - lowest % length;
    }
};

// The blocks stage 0 may run ahead of the last stage: enough that no stage waits for the one before it while that
// one is no slower.
long leadBlocks(int stages);

// The ring of a stream whose largest order is `largestOrder` in dimension `dimension`, on `stages` stages: what the
// passes read below a block (no more than the positions up to the order's target: in dimension 1, where the target
// is 0, the ring is a few blocks whatever the order), and the blocks in flight between the stages.
Position ringLength(int largestOrder, int dimension, int stages);

// Maps the ring and takes its memory now, so that memory that is not there shows before the stream starts rather
// than hours into it. False when it cannot be had.
bool mapRing(Ring& ring, Position length);

// The orders' binomial coefficients, zeroed; values is null when they cannot be had.
struct BinomialRooms {
    GroupValues* values = nullptr;

    explicit BinomialRooms(Position count);
    ~BinomialRooms();
    BinomialRooms(const BinomialRooms&) = delete;
    BinomialRooms& operator=(const BinomialRooms&) = delete;
};

}  // namespace magic_series
