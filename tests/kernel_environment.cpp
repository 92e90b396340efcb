// The arithmetic tests run once with each kernel named by MAGIC_SERIES_KERNEL (tests/CMakeLists.txt): where this
// processor cannot run the kernel named, every test is skipped, saying why, rather than run on another kernel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "exact/kernels/kernel_choice.h"

namespace magic_series {
namespace {

class KernelEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        const KernelChoice choice = chooseKernel(std::getenv(kernelVariable));
        if (!choice.refusal.empty()) {
            GTEST_SKIP() << choice.refusal;
        }
    }
};

[[maybe_unused]] ::testing::Environment* const kernelEnvironment =
    ::testing::AddGlobalTestEnvironment(new KernelEnvironment);

}  // namespace
}  // namespace magic_series
