// Files of the two earlier versions, one an order and group, which a state folder may still hold beside stream files:
//
//     magic-series-exact group 2
//     order 300
//     group 4 of 13
//     primes 2147482873 2147482801 ...
//     residues 1442391 5520981 ...
//     part 3/10
//     crc32 5e0c1a7f
//
// named order-300-group-4.v2.txt. The first version had neither the part nor the checksum line, and its last group
// of an odd number was cut into two halves of four primes (order-N-group-G.txt). They are read, never written.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "exact/residue/exact_count.h"

namespace magic_series {

// The name of the file of the second version that holds group `group` of order `order`.
std::string groupFilePath(const std::string& folder, int order, long group);

// Group `group` of `plan` from a group file of the second version, whose whole text is `text`; `shares` gets the N
// of its part line.
std::vector<Residue>
parseGroupFile(const std::string& path, std::string_view text, const OrderPlan& plan, long group, int& shares);

// The first version's plan: whole groups of eight until their product exceeded the bound, an odd number of them
// ending in two halves of four. Its groups are today's first `eights`; today's group `wholeGroups` (if any more)
// was its last two.
struct FirstVersionPlan {
    long eights = 0;
    long wholeGroups = 0;
    long groups = 0;
};
FirstVersionPlan firstVersionPlan(const OrderPlan& plan);

// Whether the names hold a file of the first version of order `order`, "order-N-group-G.txt".
bool hasFirstVersionFiles(const std::set<std::string>& names, int order);

// Today's group `group` from the first version's files among `names`, if they are all there; `files` gets their
// names, as a line names them.
bool readFirstVersionGroup(const std::string& folder,
                           const std::set<std::string>& names,
                           const OrderPlan& plan,
                           const FirstVersionPlan& first,
                           long group,
                           std::vector<Residue>& residues,
                           std::string& files);

}  // namespace magic_series
