/*
 * Turns a pair of method rates into a small checksummed text and back. Writing scales each rate to
 * a whole number of millionths and links the text into the folder under one fixed name. Recording
 * returns what it reads back from the folder, so the run that wrote the file and the runs that
 * find it there work with identical values.
 */
#include "exact/storage/method_rates_file.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <string_view>
#include <vector>

#include "common/files.h"
#include "exact/storage/state_file_text.h"

namespace magic_series {

namespace {

constexpr std::string_view ratesVersionLine = "magic-series-exact method rates 1";
constexpr double millionths = 1e6;
// A rate beyond a million times the typical, or below a millionth of it, is no machine's.
constexpr long fastest = 1;
constexpr long slowest = 1000000L * 1000000L;

// The clamp keeps what is written within the limits readMethodRates accepts: 3.412057 becomes
// 3412057, while 0.0000001 rounds to 0 and is written as 1.
long inMillionths(double rate)
{
    return std::clamp(std::lround(rate * millionths), fastest, slowest);
}

std::string ratesText(const MethodRates& rates)
{
    const std::string text = std::string(ratesVersionLine) + "\nstream " + std::to_string(inMillionths(rates.stream)) +
                             "\nrecurrence " + std::to_string(inMillionths(rates.recurrence)) + "\n";
    // The checksum covers everything before its own line, the last newline included.
    return text + checksumLine(checksumOf(text));
}

}  // namespace

bool readMethodRates(const std::string& folder, MethodRates& rates)
{
    const std::string path = folder + "/" + methodRatesFileName;
    std::string text;
    if (!readStateFile(path, text)) {
        return false;
    }
    LineReader reader{checkedBody(path, text, ratesVersionLine), path};
    checkVersion(reader, ratesVersionLine);
    // Both arrays follow the order in which ratesText writes its lines; a change to one needs the
    // same change in the other and in the writer.
    double* const targets[] = {&rates.stream, &rates.recurrence};
    const char* const labels[] = {"stream", "recurrence"};
    for (int k = 0; k < 2; ++k) {
        const std::vector<std::uint64_t> value = reader.numbers(labels[k], 1);
        if (static_cast<long>(value[0]) < fastest || static_cast<long>(value[0]) > slowest) {
            reader.fail(std::string("is damaged: its ") + labels[k] + " rate is no machine's");
        }
        *targets[k] = static_cast<double>(value[0]) / millionths;
    }
    if (!reader.rest.empty()) {
        reader.fail("is damaged: it goes on after its rates");
    }
    return true;
}

MethodRates recordMethodRates(const StateFolder& folder, const MethodRates& timed)
{
    const std::string path = folder.path + "/" + methodRatesFileName;
    bool linking = false;
    const int error = linkNewFile(folder, path, ratesText(timed), linking);
    MethodRates recorded;
    if (error == 0) {
        flushStateFolder(folder.path);
        readMethodRates(folder.path, recorded);  // as every later run reads them, rounded
        return recorded;
    }
    // The name was taken first, so `timed` is dropped for the rates already there. If that file is
    // gone again by now, the read gives false and the link's error is reported.
    if (linking && error == EEXIST && readMethodRates(folder.path, recorded)) {
        return recorded;
    }
    failSystem("cannot write state file", path, error);
}

}  // namespace magic_series
