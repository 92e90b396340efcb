// Everything a stream needs to go on from where it stands, kept in one struct in the stream's own memory: its orders
// and primes, what each order in flight holds (its binomial coefficients' place, the sum of its term in progress, the
// total of its finished terms and the kept half of its coefficients), and the values of P below its next block that
// the passes still read, in its ring. A save writes it out through one function and a stream that goes on reads it
// back in through the other, byte for byte, whatever the stream's stages and threads.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "exact/residue/numerator_terms.h"
#include "exact/residue/passes.h"
#include "exact/residue/stream_memory.h"

namespace magic_series {

// Moves a stream's state out to a file or in from one, in pieces: false when a piece could not be moved.
using StateBytesOut = std::function<bool(const void* bytes, std::size_t count)>;
using StateBytesIn = std::function<bool(void* bytes, std::size_t count)>;

// One order of a stream: its terms take in the values of P as pass `order` makes them final.
struct StreamOrder {
    int order;
    GroupValues* room;  // its binomial coefficients
    NumeratorTerms<primesPerGroup> terms;

    // Whether the values made final in the block from blockStart reach the window of the order's next term.
    bool needsBlock(Position blockStart) const
    {
        return !terms.done() && blockStart + blockLength - finalLag(order) - 1 >= terms.top() - terms.binomial.degree();
    }
};

struct StreamState {
    std::vector<int> orders;  // ascending; the largest is the stream's
    int dimension = 2;        // of the hypercubes whose series are counted
    GroupValues primes;
    long blocks = 0;  // the stream's length, until its largest order is known
    Ring ring;
    std::vector<StreamOrder> streamOrders;  // one for each of `orders`
};

// Writes the state of a stream that has done `blocksDone` blocks, every stage having finished them and begun no other.
bool writeStreamState(const StreamState& state, long blocksDone, const StateBytesOut& out);

// Takes in a state written by writeStreamState for the same orders and primes, `blocksDone` getting its position.
// False when it is not one, or does not fit this stream: a value no residue has, a position beyond its end.
bool readStreamState(StreamState& state, const StateBytesIn& in, long& blocksDone);

// The position (`blocksDone`) of a state written by writeStreamState, from its first bytes: false when it is not one.
bool readStreamPosition(const StateBytesIn& in, long& blocksDone);

}  // namespace magic_series
