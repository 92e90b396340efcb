// A stream's file: group g of primes, with the residues of every order of the stream that worked it out. Plain text,
// versioned in its first line, checksummed in its last, and read back strictly:
//
//     magic-series-exact stream 3
//     group 4
//     primes 2147482873 2147482801 ...
//     order 299 of 13 residues 187237 90210 ...
//     order 300 of 13 residues 1442391 5520981 ...
//     part 3/10
//     crc32 5e0c1a7f
//
// named stream-group-4-to-300.v3.txt after its group and its largest order. The checksum is zlib's CRC-32 of every
// byte before its line; `part K/N` is the share of the work that the writing run did. Group g has the same primes
// for every order. The files of a dimension other than the squares' say it in their names,
// dimension-3-stream-group-4-to-300.v3.txt, and in a line `dimension 3` after the first. The recurrence's groups
// (five primes below 2^50) are kept in files of the same form, recurrence-group-4-to-300.v3.txt, one order each, with
// a line `method recurrence` after those: a folder holds both methods' files side by side, never taking one for the
// other. The recurrence's files of earlier versions, of four primes below 2^60, are refused by their primes line,
// naming the file.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "exact/residue/exact_count.h"
#include "exact/storage/state_folder.h"

namespace magic_series {

// The name of the file that holds group `group` of every order of the stream whose largest order is
// `largestOrder`, in dimension `dimension`, by `method`.
std::string groupsFilePath(
    const std::string& folder, long group, int largestOrder, int dimension, CountMethod method = CountMethod::stream);

// The groups of primes of each order, worked out once an order: a folder names the same orders again and again.
struct GroupCounts {
    int dimension;
    CountMethod method = CountMethod::stream;
    std::map<int, long> known = {};
    long of(int order)
    {
        const auto found = known.find(order);
        return found != known.end() ? found->second
                                    : known[order] = groupCount(singleMethodPlan(order, dimension, method));
    }
};

// The primes of group `group` of a method, the same for every order that has it.
std::vector<Residue> groupPrimes(long group, CountMethod method = CountMethod::stream);

// The orders and residues of group `group` in a stream file whose largest order is `largestOrder`, as its name
// says, of `groupCounts`' method; `shares` gets the N of its part line.
std::map<int, std::vector<Residue>> parseGroupsFile(const std::string& path,
                                                    std::string_view text,
                                                    long group,
                                                    int largestOrder,
                                                    GroupCounts& groupCounts,
                                                    int& shares);

// The text of a stream file of group `group` holding `orders`, written by share `share` of `shares`.
std::string streamFileText(
    long group, const std::map<int, std::vector<Residue>>& orders, GroupCounts& groupCounts, int share, int shares);

// Writes group `group` of every order of a stream, `residues[k]` being the residues of `orders[k]` modulo `primes`
// (the group's of `method`), into the stream's file, whole or not at all, and flushed to the disk. Where the file is
// there already it must agree on the orders both hold; the orders it lacks are added to it.
void writeGroupsFile(const StateFolder& folder,
                     long group,
                     const std::vector<int>& orders,
                     const std::vector<Residue>& primes,
                     const std::vector<std::vector<Residue>>& residues,
                     CountMethod method = CountMethod::stream);

}  // namespace magic_series
