/*
 * Turns the text of the earlier versions' group files into residues for today's groups. Both
 * versions go through groupResidues, which compares order, place and primes with the plan before
 * it accepts a residue. The second version is checksummed and maps one file to one group. The
 * first has no checksum, and firstVersionPlan must be worked out before its files are read, since
 * it tells how many groups their third line names and which group lies in two files.
 */
#include "exact/storage/group_files.h"

#include "common/messages.h"
#include "exact/storage/state_file_text.h"
#include "exact/storage/state_folder.h"

namespace magic_series {

namespace {

constexpr std::string_view versionLine = "magic-series-exact group 2";
constexpr std::string_view firstVersionLine = "magic-series-exact group 1";
// The first version's last group of an odd number was cut into two halves of this many primes.
constexpr int halfGroup = primesPerGroup / 2;

// The residues that follow a group file's order, group and primes lines, checked against `primes` of `plan`.
std::vector<Residue>
groupResidues(LineReader& reader, const OrderPlan& plan, PrimeGroup primes, const std::string& place)
{
    if (reader.numbers("order", 1)[0] != static_cast<std::uint64_t>(plan.order)) {
        reader.fail("belongs to another order");
    }
    // The line carries the number of groups as well as the group, so a file made for a plan with
    // another number of groups is refused even where its primes would agree.
    if (reader.nextLine() != place) {
        reader.fail("does not belong here: its third line should be '" + place + "'");
    }
    const auto size = static_cast<std::size_t>(primes.size);
    const std::vector<std::uint64_t> filePrimes = reader.numbers("primes", size);
    const std::vector<std::uint64_t> fileResidues = reader.numbers("residues", size);
    std::vector<Residue> residues(size);
    for (std::size_t l = 0; l < size; ++l) {
        // Primes are compared by position, so the same primes in another order are refused too:
        // residue l belongs to prime l of the group.
        const Residue prime = plan.primes[primes.first + l];
        if (filePrimes[l] != prime) {
            reader.fail("belongs to other primes than this group's");
        }
        if (fileResidues[l] >= prime) {
            reader.fail("is damaged: a residue is not below its prime");
        }
        // Nothing is lost in the narrowing: the value is below a prime that is itself a Residue.
        residues[l] = static_cast<Residue>(fileResidues[l]);
    }
    return residues;
}

std::string firstVersionPath(const std::string& folder, int order, long group)
{
    return folder + "/order-" + std::to_string(order) + "-group-" + std::to_string(group) + ".txt";
}

}  // namespace

std::string groupFilePath(const std::string& folder, int order, long group)
{
    return folder + "/order-" + std::to_string(order) + "-group-" + std::to_string(group) + ".v2.txt";
}

std::vector<Residue>
parseGroupFile(const std::string& path, std::string_view text, const OrderPlan& plan, long group, int& shares)
{
    // The reader gets the text without its checksum line, which lets readPartLine insist that the
    // part line is the last.
    LineReader reader{checkedBody(path, text, versionLine), path};
    checkVersion(reader, versionLine);
    const std::string place = "group " + std::to_string(group) + " of " + std::to_string(groupCount(plan));
    std::vector<Residue> residues = groupResidues(reader, plan, primeGroup(plan, group), place);
    shares = readPartLine(reader);
    return residues;
}

// Multiplies in whole groups until the product exceeds the bound, then derives the old numbering.
// Five groups give wholeGroups 4 and groups 6: files 0 to 3 are whole, and today's group 4 is in
// files 4 and 5. Four groups give 4 and 4, with no halves.
FirstVersionPlan firstVersionPlan(const OrderPlan& plan)
{
    const mpz_class bound = seriesBound(plan.order, plan.dimension);
    mpz_class product = 1;
    FirstVersionPlan first;
    while (product <= bound) {
        const PrimeGroup primes = primeGroup(plan, first.eights);
        for (int l = 0; l < primes.size; ++l) {
            product *= plan.primes[primes.first + static_cast<std::size_t>(l)];
        }
        ++first.eights;
    }
    first.wholeGroups = first.eights % 2 == 0 ? first.eights : first.eights - 1;
    first.groups = first.eights % 2 == 0 ? first.eights : first.eights + 1;
    return first;
}

bool hasFirstVersionFiles(const std::set<std::string>& names, int order)
{
    const std::string prefix = "order-" + std::to_string(order) + "-group-";
    // The set is sorted, so the names with this prefix stand together and the walk ends at the
    // first without it. Files of the second version share the prefix, hence the look at each
    // name's kind.
    for (auto name = names.lower_bound(prefix); name != names.end() && name->compare(0, prefix.size(), prefix) == 0;
         ++name) {
        if (readStateFileName(*name).kind == StateFileName::Kind::firstVersion) {
            return true;
        }
    }
    return false;
}

bool readFirstVersionGroup(const std::string& folder,
                           const std::set<std::string>& names,
                           const OrderPlan& plan,
                           const FirstVersionPlan& first,
                           long group,
                           std::vector<Residue>& residues,
                           std::string& files)
{
    // Also the way out for a default FirstVersionPlan, whose eights is 0: no group is looked for.
    if (group >= first.eights) {
        return false;
    }
    const bool halves = group == first.wholeGroups;
    bool complete = true;
    residues.clear();
    for (long part = 0; part < (halves ? 2 : 1); ++part) {
        const long fileGroup = group + part;
        const std::string path = firstVersionPath(folder, plan.order, fileGroup);
        std::string text;
        // A file that was listed but has gone since counts as missing. The loop still goes on to
        // the other half, so that one is checked even when the group is incomplete; residues and
        // files are then only partly filled and mean nothing unless true is returned.
        if (names.count(path.substr(folder.size() + 1)) == 0 || !readStateFile(path, text)) {
            complete = false;
            continue;
        }
        LineReader reader{text, path};
        checkVersion(reader, firstVersionLine);
        // The second half starts halfGroup primes after the first: for group 4 with eight primes a
        // group, file 4 covers primes 32 to 35 and file 5 covers 36 to 39.
        const PrimeGroup primes =
            halves ? PrimeGroup{primeGroup(plan, group).first + static_cast<std::size_t>(part) * halfGroup, halfGroup}
                   : primeGroup(plan, group);
        const std::string place = "group " + std::to_string(fileGroup) + " of " + std::to_string(first.groups);
        const std::vector<Residue> found = groupResidues(reader, plan, primes, place);
        if (!reader.rest.empty()) {
            reader.fail("is damaged: it goes on after its residues");
        }
        residues.insert(residues.end(), found.begin(), found.end());
        if (!files.empty()) {
            files += " and ";
        }
        files += shownArgument(path);
    }
    return complete;
}

}  // namespace magic_series
