// Finished groups of primes kept in a folder, one small text file each, so that a long run can be resumed after it
// was stopped, and shared between processes and machines that see the same folder.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "exact/exact_count.h"

namespace magic_series {

// What went wrong with the folder or one of its files, in one line that names it.
struct StateError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Makes the folder if it is not there (its parent must be) and checks that files can be made in it.
void prepareStateFolder(const std::string& folder);

// The name of group `group` of order `order`'s file in the folder.
std::string groupFilePath(const std::string& folder, int order, long group);

// Marks as known every group of `order` whose file is in the folder, with its residues. A file that cannot be read,
// is damaged, or belongs to another order or other primes is an error: nothing is guessed.
void readFinishedGroups(const std::string& folder, OrderProgress& order);

// Writes group `group` of `order`'s plan: into a new temporary file, flushed to the disk, then given its own name.
// A file already there under that name is never replaced.
// `residues` holds one residue for each of the plan's primes; the group's own are written.
void writeFinishedGroup(const std::string& folder,
                        const OrderPlan& plan,
                        long group,
                        const std::vector<std::uint32_t>& residues);

}  // namespace magic_series
