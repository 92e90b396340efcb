// The names of the state folder's files: what each name says a file is (a group file of a method, a save, the
// dimension's file, the rates, an earlier version's), and whether a path given on the command line is one of the
// folder's.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string_view>

#include "exact/storage/method_rates_file.h"
#include "exact/storage/state_file_text.h"
#include "exact/storage/state_folder.h"

namespace magic_series {

namespace {

// Takes "stream-group-", "recurrence-group-" (a method's name and "-group-") from the front of `name`, if there, and
// says whose it is.
bool takeMethodGroup(std::string_view& name, CountMethod& method)
{
    for (const CountMethod candidate : countMethods) {
        const std::string prefix = std::string(methodName(candidate)) + "-group-";
        if (takeText(name, prefix)) {
            method = candidate;
            return true;
        }
    }
    return false;
}

}  // namespace

StateFileName readStateFileName(std::string_view name)
{
    StateFileName file;
    if (name == methodRatesFileName) {
        file.kind = StateFileName::Kind::methodRates;
        return file;
    }
    long first = 0;
    long second = 0;
    if (takeText(name, "dimension-")) {
        // Only stream files and saves have dimensions other than the squares', which they do not name.
        long dimension = 0;
        if (!takeNumber(name, dimension) || dimension == 2 || dimension < 1 || dimension > largestCountedDimension() ||
            !takeText(name, "-") ||
            (name.substr(0, 13) != "stream-group-" && name.substr(0, 17) != "recurrence-group-")) {
            file.kind = StateFileName::Kind::malformed;
            return file;
        }
        file = readStateFileName(name);
        file.dimension = static_cast<int>(dimension);
        return file;
    }
    if (takeText(name, "order-")) {
        file.kind = StateFileName::Kind::malformed;
        if (takeNumber(name, first) && takeText(name, "-group-") && takeNumber(name, second)) {
            file.order = static_cast<int>(first);
            file.group = second;
            file.kind = name == ".v2.txt" ? StateFileName::Kind::group
                        : name == ".txt"  ? StateFileName::Kind::firstVersion
                                          : StateFileName::Kind::malformed;
        }
    } else if (takeMethodGroup(name, file.method)) {
        file.kind = StateFileName::Kind::malformed;
        if (!takeNumber(name, first) || !takeText(name, "-to-") || !takeNumber(name, second)) {
            return file;
        }
        file.group = first;
        file.order = static_cast<int>(second);
        if (name == ".v3.txt" || name == ".save") {
            file.kind = name == ".save" ? StateFileName::Kind::save : StateFileName::Kind::stream;
        } else if (name.size() == 1 + 8 + 5 && name[0] == '.' && name.substr(9) == ".save" &&
                   name.substr(1, 8).find_first_not_of("0123456789abcdef") == std::string_view::npos) {
            file.kind = StateFileName::Kind::save;
            file.ordersChecksum = std::string(name.substr(1, 8));
        }
    }
    return file;
}

std::string dimensionPrefix(int dimension)
{
    return dimension == 2 ? "" : "dimension-" + std::to_string(dimension) + "-";
}

bool isStateFolderFile(const std::string& folder, const std::string& path)
{
    struct stat folderStatus {};
    if (stat(folder.c_str(), &folderStatus) != 0) {
        return false;
    }
    // The file itself, under any name: a hard link elsewhere is the same file as the one in the folder.
    struct stat fileStatus {};
    if (stat(path.c_str(), &fileStatus) == 0) {
        if (DIR* const directory = opendir(folder.c_str()); directory != nullptr) {
            bool same = false;
            for (const dirent* entry = readdir(directory); entry != nullptr && !same; entry = readdir(directory)) {
                struct stat entryStatus {};
                same = fstatat(dirfd(directory), entry->d_name, &entryStatus, 0) == 0 && S_ISREG(entryStatus.st_mode) &&
                       entryStatus.st_dev == fileStatus.st_dev && entryStatus.st_ino == fileStatus.st_ino;
            }
            closedir(directory);
            if (same) {
                return true;
            }
        }
    }
    // A name the program would make or refuse there, through any symbolic link.
    char* const resolved = realpath(path.c_str(), nullptr);
    const std::string file = resolved != nullptr ? resolved : path;
    std::free(resolved);
    const std::size_t slash = file.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
    struct stat parentStatus {};
    return stat(parent.c_str(), &parentStatus) == 0 && folderStatus.st_dev == parentStatus.st_dev &&
           folderStatus.st_ino == parentStatus.st_ino && readStateFileName(name).kind != StateFileName::Kind::other;
}

}  // namespace magic_series
