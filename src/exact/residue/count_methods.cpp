// The table of the methods: each line points at the method's own functions, in its folder.
#include "exact/residue/count_methods.h"

#include <algorithm>

#include "common/hypercube.h"
#include "exact/recurrence/recurrence_count.h"
#include "exact/residue/exact_count.h"
#include "exact/residue/residue_stream.h"
#include "exact/residue/stream_cost.h"

namespace magic_series {

namespace {

std::vector<Residue> streamPrimes(std::size_t count)
{
    const std::vector<std::uint32_t> primes = largestPrimes(count);
    return {primes.begin(), primes.end()};
}

bool streamReaches(int n, int dimension)
{
    return dimension <= largestDimension() && n <= largestOrder(dimension) && orderTarget(n, dimension) >= 0;
}

bool recurrenceReaches(int n, int dimension)
{
    return n >= 0 && n <= largestCountedOrder(dimension);
}

// With the passes that order n adds to a table that ends with it (the passes of a stream to n over those of one to
// n - 1) where `inTable`.
double streamTypicalGroupSeconds(int n, int dimension, bool inTable)
{
    const double terms = orderTermsSeconds(n, dimension, typicalRates(n));
    const double passes = streamSeconds({n}, dimension, typicalRates(n)) - terms;
    if (!inTable || n <= 2) {
        return passes + terms;
    }
    const double passesBefore = streamSeconds({n - 1}, dimension, typicalRates(n - 1)) -
                                orderTermsSeconds(n - 1, dimension, typicalRates(n - 1));
    return std::max(0.0, passes - passesBefore) + terms;
}

// By NTL's products, whatever this machine's kernel: every machine plans the same groups.
double recurrenceTypicalGroupSeconds(int n, int dimension, bool)
{
    return recurrencePrimesPerGroup * recurrencePrimeSeconds(n, dimension);
}

long recurrenceGroupSteps(int n, int dimension)
{
    return recurrenceSteps(n, dimension) * recurrencePrimesPerGroup;
}

constexpr CountMethodInfo methods[] = {
    {"stream", primesPerGroup, 31, "", "", streamPrimes, streamReaches, streamTypicalGroupSeconds, streamBlocks},
    {"recurrence",
     recurrencePrimesPerGroup,
     50,
     "method recurrence",
     "recurrence ",
     recurrencePrimes,
     recurrenceReaches,
     recurrenceTypicalGroupSeconds,
     recurrenceGroupSteps},
};

}  // namespace

const CountMethodInfo& methodInfo(CountMethod method)
{
    return methods[static_cast<std::size_t>(method)];
}

const char* methodName(CountMethod method)
{
    return methodInfo(method).name;
}

CountMethod otherMethod(CountMethod method)
{
    return method == CountMethod::stream ? CountMethod::recurrence : CountMethod::stream;
}

}  // namespace magic_series
