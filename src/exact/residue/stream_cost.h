// What a stream's work is, counted, and what it costs on a processor: the steps of its passes, and for each of its
// orders the products of the windows and the steps of the binomial coefficients. A stream's stages are cut by it,
// the threads of a run's streams chosen by it, and --estimate prints it.
#pragma once

#include <vector>

#include "exact/residue/exact_count.h"

namespace magic_series {

struct StreamRates {
    // Seconds per step of a pass (one coefficient, every prime of a group) at these passes, ascending; linear between
    // them and flat beyond. Passes that reach further back find fewer of their values in the caches.
    std::vector<int> passes;
    std::vector<double> passStep;
    double product = 0;       // seconds per product of a window
    double binomialStep = 0;  // seconds per step of one binomial coefficient
    // Seconds per position of the stream whatever its passes: the blocks made, the first two passes, handed on. All
    // of a stream of order 2, which runs over n^D positions (75 s at dimension 34).
    double positionStep = 0;
};

// Rates for streams whose largest order is `largestOrder`, as measured on one core of a two-core AMD EPYC with
// AVX-512: for cutting work where only their ratios matter (--estimate measures this machine's own).
StreamRates typicalRates(int largestOrder);

double passStepSeconds(const StreamRates& rates, int pass);

// Steps of pass i in a stream whose largest order is n, in dimension D: one for each x from i to the target.
double passSteps(int n, int dimension, int pass);

// The products of order n's windows and the steps of its binomial coefficients, up from t = 0 before the stream and
// down again beside it.
double windowProducts(int n, int dimension);
double binomialSteps(int n, int dimension);

// Seconds on one thread for order n's terms, and for a whole stream of these orders (ascending).
double orderTermsSeconds(int n, int dimension, const StreamRates& rates);
double streamSeconds(const std::vector<int>& orders, int dimension, const StreamRates& rates);

}  // namespace magic_series
