// The bytes of a save of one group of the recurrence: the group's primes, the residues of the primes done, and where
// the next prime's count stands. Beside the stream's (exact/residue/stream_state.h), in the same save files.
#pragma once

#include <vector>

#include "exact/recurrence/recurrence_count.h"
#include "exact/residue/exact_count.h"
#include "exact/residue/stream_state.h"

namespace magic_series {

// Saves of earlier versions held no primes (their groups were four primes below 2^60): their first word, the primes
// done, is below the five primes a group has now, and they are refused as other primes'.
struct RecurrenceGroupState {
    std::vector<Residue> primes;
    std::vector<Residue> done;
    RecurrenceState next;
};

bool writeRecurrenceGroupState(const RecurrenceGroupState& saved, const StateBytesOut& out);

enum class SavedGroup { read, otherPrimes, doesNotFit };

// Whether the save holds the state of this group's primes (`plan` being the recurrence's plan of its order), and fits
// them; the values of the sum are checked against the primes by the recurrence.
SavedGroup readRecurrenceGroupState(const OrderPlan& plan,
                                    const std::vector<Residue>& primes,
                                    const StateBytesIn& in,
                                    RecurrenceGroupState& saved);

// How far a group of the recurrence has got, from 0 to 1, with `primesDone` of its primes counted and the next at step
// `term`.
double recurrenceGroupFraction(const OrderPlan& plan, std::size_t primesDone, long term);

// The same from the start of a save, read no further than its position; below 0 when it is not a group's save.
double recurrenceSavedFraction(const OrderPlan& plan, const StateBytesIn& in);

}  // namespace magic_series
