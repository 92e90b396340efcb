/*
 * Keeps the residues of one group of primes, for the orders of a stream, in a checksummed text
 * file. streamFileText and parseStreamFile are two halves of one format: the parser takes the
 * lines in the order the writer puts them, so a change to either needs the other.
 * writeStreamGroups joins them, reading what already stands under the stream's name, merging it
 * with the new residues and putting the result in place whole. A GroupCounts passes through all
 * three, carrying the dimension and method that decide which lines appear.
 */
#include "exact/storage/stream_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "common/files.h"
#include "exact/recurrence/recurrence_count.h"
#include "exact/storage/state_file_text.h"

namespace magic_series {

namespace {

constexpr std::string_view streamVersionLine = "magic-series-exact stream 3";

// Whether the primes line at the front of `rest` is the recurrence's of the versions before, four primes
// c * 2^25 + 1 just below 2^60, where the groups now have five below 2^50 (exact_count.h).
bool earlierRecurrencePrimes(std::string_view rest)
{
    // `rest` is a copy of the caller's view, so looking ahead here leaves the reader still in
    // front of its primes line.
    std::string_view line = rest.substr(0, rest.find('\n'));
    if (!takeText(line, "primes ")) {
        return false;
    }
    long first = 0;
    // The first prime alone decides. A line without a readable number gives false and is left to
    // the ordinary primes check.
    return takeNumber(line, first) && static_cast<std::uint64_t>(first) >= recurrenceGroupPrimeBound;
}

}  // namespace

std::string streamFilePath(const std::string& folder, long group, int largestOrder, int dimension, CountMethod method)
{
    return folder + "/" + dimensionPrefix(dimension) + methodName(method) + "-group-" + std::to_string(group) + "-to-" +
           std::to_string(largestOrder) + ".v3.txt";
}

std::vector<Residue> groupPrimes(long group, CountMethod method)
{
    const CountMethodInfo& info = methodInfo(method);
    // The method is asked for all primes up to the end of this group, and the last groupSize are
    // kept: with five to a group, group 4 asks for 25 and keeps those at 20 to 24. Groups stay
    // disjoint as long as a longer list begins with the shorter one.
    const std::vector<Residue> primes = info.groupPrimes(static_cast<std::size_t>(group + 1) * info.groupSize);
    return {primes.end() - info.groupSize, primes.end()};
}

std::map<int, std::vector<Residue>> parseStreamFile(
    const std::string& path, std::string_view text, long group, int largestOrder, GroupCounts& groupCounts, int& shares)
{
    LineReader reader{checkedBody(path, text, streamVersionLine), path};
    checkVersion(reader, streamVersionLine);
    // The squares' files carry no dimension line, so one of dimension 3 read as dimension 2 fails
    // at the next line compared.
    if (groupCounts.dimension != 2) {
        const std::string dimensionLine = "dimension " + std::to_string(groupCounts.dimension);
        if (reader.nextLine() != dimensionLine) {
            reader.fail("does not belong here: its second line should be '" + dimensionLine + "'");
        }
    }
    const std::string methodLine = methodInfo(groupCounts.method).fileLine;
    if (!methodLine.empty() && reader.nextLine() != methodLine) {
        reader.fail("does not belong here: its line after the first should be '" + methodLine + "'");
    }
    if (reader.nextLine() != "group " + std::to_string(group)) {
        // Counts the optional lines before this one: dimension 3 with a method line gives 2 + 1 +
        // 1, the fourth.
        const int line = 2 + (groupCounts.dimension != 2 ? 1 : 0) + (methodLine.empty() ? 0 : 1);
        reader.fail("does not belong here: its " +
                    std::string(line == 2   ? "second"
                                : line == 3 ? "third"
                                            : "fourth") +
                    " line should be 'group " + std::to_string(group) + "'");
    }
    const std::vector<Residue> primes = groupPrimes(group, groupCounts.method);
    // Must come before the primes are read, or an earlier file would get a general complaint
    // instead of this advice.
    if (groupCounts.method == CountMethod::recurrence && earlierRecurrencePrimes(reader.rest)) {
        reader.fail("was made with the recurrence's primes below 2^60 of an earlier version, which this one does not "
                    "take: join or finish its campaign with that version, or remove it to count its group again");
    }
    const std::vector<std::uint64_t> filePrimes = reader.numbers("primes", primes.size());
    // This form of std::equal doesn't check the second list's length, so it relies on
    // reader.numbers having returned primes.size() values. Order counts too, since residue k
    // belongs to prime k.
    if (!std::equal(primes.begin(), primes.end(), filePrimes.begin())) {
        reader.fail("belongs to other primes than this group's");
    }
    std::map<int, std::vector<Residue>> orders;
    while (reader.rest.substr(0, 6) == "order ") {
        std::string_view line = reader.nextLine();
        line.remove_prefix(6);
        long order = -1;
        long groups = 0;
        const auto damaged = [&] {
            reader.fail("is damaged in its line of order " + std::to_string(order));
        };
        // Orders must rise strictly: after 299, a second 299 or a 298 is refused. The bound by
        // largestOrder also makes the casts to int below fit.
        if (!takeNumber(line, order) || !takeText(line, " of ") || !takeNumber(line, groups) ||
            !takeText(line, " residues") || order > largestOrder ||
            (!orders.empty() && order <= orders.rbegin()->first)) {
            damaged();
        }
        const long planned = groupCounts.of(static_cast<int>(order));
        // Groups are numbered from 0, so an order of 13 groups has 0 to 12, and group 13 is
        // refused even where the count agrees.
        if (groups != planned || group >= groups) {
            reader.fail("does not belong here: order " + std::to_string(order) + " has " + std::to_string(planned) +
                        " groups of primes, numbered from 0, not " + std::to_string(groups));
        }
        std::vector<Residue> residues;
        while (takeText(line, " ")) {
            long residue = 0;
            // The size test has to precede primes[residues.size()], which would otherwise read
            // past the end on a surplus residue.
            if (!takeNumber(line, residue) || residues.size() == primes.size() ||
                residue >= static_cast<long>(primes[residues.size()])) {
                damaged();
            }
            residues.push_back(static_cast<Residue>(residue));
        }
        // Catches trailing text that stopped the loop, and a line with too few residues.
        if (!line.empty() || residues.size() != primes.size()) {
            damaged();
        }
        orders[static_cast<int>(order)] = residues;
    }
    // Ties the contents to the file's name, which gives only the largest order. The map is sorted,
    // so that is its last key.
    if (orders.empty() || orders.rbegin()->first != largestOrder) {
        reader.fail("does not belong here: its largest order should be " + std::to_string(largestOrder));
    }
    shares = readPartLine(reader);
    return orders;
}

std::string streamFileText(
    long group, const std::map<int, std::vector<Residue>>& orders, GroupCounts& groupCounts, int share, int shares)
{
    std::string text = std::string(streamVersionLine) + "\n";
    if (groupCounts.dimension != 2) {
        text += "dimension " + std::to_string(groupCounts.dimension) + "\n";
    }
    if (const std::string methodLine = methodInfo(groupCounts.method).fileLine; !methodLine.empty()) {
        text += methodLine + "\n";
    }
    text += "group " + std::to_string(group) + "\nprimes";
    for (const Residue prime : groupPrimes(group, groupCounts.method)) {
        text.push_back(' ');
        text.append(std::to_string(prime));
    }
    text.push_back('\n');
    // The map yields the orders ascending, as the parser demands.
    for (const auto& [order, residues] : orders) {
        text.append("order ").append(std::to_string(order)).append(" of ");
        text.append(std::to_string(groupCounts.of(order))).append(" residues");
        for (const Residue residue : residues) {
            text.push_back(' ');
            text.append(std::to_string(residue));
        }
        text.push_back('\n');
    }
    text.append("part ").append(std::to_string(share)).append("/").append(std::to_string(shares)).append("\n");
    // Taken once the part line is in, so that the checksum covers it as well.
    return text + checksumLine(checksumOf(text));
}

// `orders` must be non-empty and ascending, with a residue list for each: its last element names
// the file, and the parser refuses any order above that.
void writeStreamGroups(const StateFolder& folder,
                       long group,
                       const std::vector<int>& orders,
                       const std::vector<Residue>& primes,
                       const std::vector<std::vector<Residue>>& residues,
                       CountMethod method)
{
    // The file gets the primes of groupPrimes, not the caller's, so residues of other primes would
    // be stored under the wrong ones.
    if (primes != groupPrimes(group, method)) {
        throw std::logic_error("a stream's primes are its group's");
    }
    const std::string path = streamFilePath(folder.path, group, orders.back(), folder.dimension, method);
    GroupCounts groupCounts{folder.dimension, method};
    std::map<int, std::vector<Residue>> ours;
    for (std::size_t k = 0; k < orders.size(); ++k) {
        ours[orders[k]] = residues[k];
    }
    // A file of that name comes from a stream of other orders with the same largest one (another table, or other
    // batches): it must agree on the orders both hold, and is written again with those it lacks. Where another run
    // makes it meanwhile, it is read again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string there;
        if (readStateFile(path, there)) {
            int shares = 0;
            std::map<int, std::vector<Residue>> merged =
                parseStreamFile(path, there, group, orders.back(), groupCounts, shares);
            bool lacking = false;
            for (const auto& [order, found] : ours) {
                // Looked up before the assignment below, after which every order would seem to be
                // held already. With 299 and 300 in the file and 298 and 300 in hand, 300 is
                // compared, 298 sets `lacking`, and all three are written.
                const auto held = merged.find(order);
                if (held != merged.end() && held->second != found) {
                    failFile(path, "is in the way: it holds other residues than this run worked out for its group");
                }
                lacking = lacking || held == merged.end();
                merged[order] = found;
            }
            // Nothing to add: the file stays as it is, with the part line of the run that wrote
            // it.
            if (!lacking) {
                return;
            }
            const std::string temporary = temporaryPath(folder, path.substr(folder.path.size() + 1));
            // The part line now names this run's share, also for orders taken over from the
            // earlier file.
            const std::string text = streamFileText(group, merged, groupCounts, folder.share, folder.shares);
            int error = 0;
            {
                Descriptor file{open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666)};
                // The text is flushed before the rename, so that the final name doesn't come to
                // stand for contents not yet on the disk.
                if (file.fd < 0 || !writeAll(file.fd, text.data(), text.size()) || fsync(file.fd) != 0) {
                    error = errno;
                }
            }
            if (error == 0 && rename(temporary.c_str(), path.c_str()) != 0) {
                error = errno;
            }
            // After a successful rename the temporary name is gone and this does nothing; after a
            // failure it clears the leftover. `error` is already saved, so a changed errno does no
            // harm.
            unlink(temporary.c_str());
            if (error != 0) {
                failSystem("cannot write state file", path, error);
            }
            // Flushing the file alone doesn't cover its new name, which is an entry of the folder.
            flushStateFolder(folder.path);
            return;
        }
        bool linking = false;
        const int error =
            linkNewFile(folder, path, streamFileText(group, ours, groupCounts, folder.share, folder.shares), linking);
        if (error == 0) {
            flushStateFolder(folder.path);
            return;
        }
        // Only a name found taken at the linking step leads to another round, which then reads and
        // merges that file. Any other error ends the attempt.
        if (!linking || error != EEXIST) {
            failSystem("cannot write state file", path, error);
        }
    }
    // Reached when, in each of the eight rounds, the file was absent on reading yet there on
    // linking.
    failSystem("cannot write state file", path, EEXIST);
}

}  // namespace magic_series
