// Which kernel the arithmetic runs, by MAGIC_SERIES_KERNEL: held against the processor's flags as Linux reads them.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "common/kernel_choice.h"

namespace magic_series {
namespace {

// The first processor's flags in /proc/cpuinfo; none where there is no such file or line.
std::set<std::string> processorFlags()
{
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::set<std::string> flags;
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.rfind("flags", 0) == 0) {
            // Without a colon, npos + 1 wraps to 0 and the whole line is read. Splitting into
            // words makes the later lookups match whole flags, not parts of longer ones.
            std::istringstream words(line.substr(line.find(':') + 1));
            for (std::string flag; words >> flag;) {
                flags.insert(flag);
            }
            // One processor's line is enough; the rest of the file is not read.
            break;
        }
    }
    return flags;
}

TEST(KernelChoice, RunsTheKernelNamedOrSaysWhyNot)
{
    const std::set<std::string> flags = processorFlags();
#if defined(__x86_64__)
    const bool hasAvx2 = flags.count("avx2") != 0;
    const bool hasAvx512 = flags.count("avx512f") != 0;
#else
    // On other architectures only the portable kernel is expected, whatever the flags say.
    const bool hasAvx2 = false;
    const bool hasAvx512 = false;
#endif
    const Kernel widest = hasAvx512 ? Kernel::avx512 : hasAvx2 ? Kernel::avx2 : Kernel::portable;
    // Built in the order the refusals must list them, narrowest first: with avx2 alone it reads
    // "portable, avx2".
    std::string runs = "portable";
    runs += hasAvx2 ? ", avx2" : "";
    runs += hasAvx512 ? ", avx512" : "";
    struct Case {
        const char* named;
        bool runsHere;
        Kernel kernel;
        std::string refusal;
    };
    // Unset and empty both mean the widest kernel, with no refusal. Names are case-sensitive, so
    // "AVX2" is refused even where avx2 runs.
    const Case cases[] = {
        {nullptr, true, widest, ""},
        {"", true, widest, ""},
        {"portable", true, Kernel::portable, ""},
        {"avx2", hasAvx2, Kernel::avx2, "MAGIC_SERIES_KERNEL=avx2: this processor cannot run it; it runs " + runs},
        {"avx512",
         hasAvx512,
         Kernel::avx512,
         "MAGIC_SERIES_KERNEL=avx512: this processor cannot run it; it runs " + runs},
        {"AVX2",
         false,
         widest,
         "MAGIC_SERIES_KERNEL=AVX2 is not a kernel: avx512, avx2 or portable (this processor runs " + runs + ")"},
    };
    for (const Case& c : cases) {
        const KernelChoice choice = chooseKernel(c.named);
        // A std::string cannot be made from a null pointer, so the unset case gets a label of its
        // own.
        const std::string shown = c.named == nullptr ? "(not set)" : c.named;
        if (c.runsHere) {
            EXPECT_EQ(choice.kernel, c.kernel) << shown;
            EXPECT_EQ(choice.refusal, "") << shown;
        } else {
            // With a refusal only the message is compared; the kernel given in such a row has no
            // effect.
            EXPECT_EQ(choice.refusal, c.refusal) << shown;
        }
    }
}

}  // namespace
}  // namespace magic_series
