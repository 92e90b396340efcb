// The arithmetic tests run once with each kernel named by MAGIC_SERIES_KERNEL (tests/CMakeLists.txt): where this
// processor cannot run the kernel named, the test program says why and ends with status 77, which CTest counts as
// skipped, rather than run on another kernel (a skip inside GoogleTest's set-up would count every test as passed).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/kernel_choice.h"

namespace magic_series {
namespace {

constexpr int skippedStatus = 77;  // SKIP_RETURN_CODE in tests/CMakeLists.txt

class KernelEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        const KernelChoice choice = chooseKernel(std::getenv(kernelVariable));
        if (!choice.refusal.empty()) {
            std::fprintf(stderr, "skipped: %s\n", choice.refusal.c_str());
            std::exit(skippedStatus);
        }
    }
};

[[maybe_unused]] ::testing::Environment* const kernelEnvironment =
    ::testing::AddGlobalTestEnvironment(new KernelEnvironment);

}  // namespace
}  // namespace magic_series
