// The bytes of a save of one group of the recurrence: four sizes (the primes, the primes done, the next's term and
// its sum's length), then the primes, the residues done and the sum, each as 64-bit words.
#include "exact/storage/recurrence_save.h"

#include <cstdint>

namespace magic_series {

namespace {

// The four sizes a save begins with.
struct SavedSizes {
    std::uint64_t primes = 0;
    std::uint64_t done = 0;
    std::uint64_t term = 0;
    std::uint64_t sum = 0;
};

// Takes the four words in the order writeRecurrenceGroupState puts them; `sizes` is left as it was
// when the read fails.
bool readSizes(const StateBytesIn& in, SavedSizes& sizes)
{
    std::uint64_t words[4] = {};
    if (!in(words, sizeof words)) {
        return false;
    }
    sizes = {.primes = words[0], .done = words[1], .term = words[2], .sum = words[3]};
    return true;
}

}  // namespace

// The sizes go first because the reader needs them to size its vectors. They count elements, not
// bytes, and the first write that fails ends the chain.
bool writeRecurrenceGroupState(const RecurrenceGroupState& saved, const StateBytesOut& out)
{
    const std::uint64_t sizes[] = {
        saved.primes.size(), saved.done.size(), static_cast<std::uint64_t>(saved.next.term), saved.next.sum.size()};
    return out(sizes, sizeof sizes) && out(saved.primes.data(), saved.primes.size() * sizeof(Residue)) &&
           out(saved.done.data(), saved.done.size() * sizeof(Residue)) &&
           out(saved.next.sum.data(), saved.next.sum.size() * sizeof(std::uint64_t));
}

SavedGroup readRecurrenceGroupState(const OrderPlan& plan,
                                    const std::vector<Residue>& primes,
                                    const StateBytesIn& in,
                                    RecurrenceGroupState& saved)
{
    SavedSizes sizes;
    if (!readSizes(in, sizes)) {
        return SavedGroup::doesNotFit;
    }
    // Compared before anything is resized, so the length of the primes read next is this group's
    // own and not a number taken from the save.
    if (sizes.primes != primes.size()) {
        return SavedGroup::otherPrimes;
    }
    saved.primes.resize(primes.size());
    if (!in(saved.primes.data(), saved.primes.size() * sizeof(Residue))) {
        return SavedGroup::doesNotFit;
    }
    if (saved.primes != primes) {
        return SavedGroup::otherPrimes;
    }
    // `done` must stay below the group's size because a save always has a next prime: with five
    // primes it runs from 0 to 4. The bound on `sum` also limits how much the resize below can
    // allocate.
    if (sizes.done >= static_cast<std::uint64_t>(recurrencePrimesPerGroup) ||
        sizes.term > static_cast<std::uint64_t>(plan.order) ||
        sizes.sum > static_cast<std::uint64_t>(recurrenceDegree(plan.order))) {
        return SavedGroup::doesNotFit;
    }
    saved.done.resize(sizes.done);
    saved.next.term = static_cast<long>(sizes.term);
    saved.next.sum.resize(sizes.sum);
    // A read that ends early leaves `saved` partly filled, so its contents count only when the
    // result is SavedGroup::read.
    return in(saved.done.data(), saved.done.size() * sizeof(Residue)) &&
                   in(saved.next.sum.data(), saved.next.sum.size() * sizeof(std::uint64_t))
               ? SavedGroup::read
               : SavedGroup::doesNotFit;
}

// Each prime takes the same number of steps, so with five primes, two done and the third halfway,
// the fraction is 2.5 / 5 = 0.5.
double recurrenceGroupFraction(const OrderPlan& plan, std::size_t primesDone, long term)
{
    const double steps = static_cast<double>(recurrenceSteps(plan.order, plan.dimension));
    return (static_cast<double>(primesDone) * steps + static_cast<double>(term)) / (steps * recurrencePrimesPerGroup);
}

double recurrenceSavedFraction(const OrderPlan& plan, const StateBytesIn& in)
{
    SavedSizes sizes;
    // Only the count of primes is compared here, not the primes themselves, so a save of another
    // group of the same size still gets a fraction.
    if (!readSizes(in, sizes) || sizes.primes != static_cast<std::uint64_t>(recurrencePrimesPerGroup)) {
        return -1;
    }
    return recurrenceGroupFraction(plan, sizes.done, static_cast<long>(sizes.term));
}

}  // namespace magic_series
