// --approximate: each order's count to the leading digits the expansion at its centre vouches for.
#include <cerrno>
#include <cstring>
#include <string>

#include "common/whole_lines.h"
#include "exact/approximate/approximate_count.h"
#include "exact/program/modes.h"
#include "exact/program/output.h"

namespace magic_series {

// Each order's line is written before the next order is worked out, so a failed write returns 1
// with the earlier lines already out. Falling short of the wanted digits only adds a note on
// standard error: the line is still printed and the status stays 0.
int approximateMode(const OrderRequest& request)
{
    // Zero or below falls back to 30 digits.
    const int wanted = request.digits > 0 ? request.digits : 30;
    for (const int n : request.orders) {
        const Approximation approximation = approximateCount(n, request.dimension, wanted);
        if (approximation.vouched < wanted) {
            std::string note = "note: order " + std::to_string(n) + ": the expansion vouches for ";
            note += approximation.vouched == 0 ? std::string("no digit; the one shown is its guess")
                                               : std::to_string(approximation.vouched) + " digits";
            if (n <= 50) {
                note += " (the exact count is at once: magic-series-exact " + std::to_string(n) + ")";
            }
            complain(note);
        }
        std::string line = std::to_string(n);
        line += ' ';
        line += scientific(approximation);
        line += '\n';
        // errno is read straight after the failed write, before another call can change it.
        if (!writeWholeLines(line)) {
            complain(std::string("cannot write the counts: ") + std::strerror(errno));
            return 1;
        }
    }
    return 0;
}

}  // namespace magic_series
