/*
 * Picks which kernel the arithmetic runs and keeps that pick in one atomic shared by the threads.
 * A choice starts from the widest kernel the processor supports and gives way to a name only when
 * that name is known and can run here. The first call of activeKernel makes the choice from the
 * environment and later calls read the stored value, while useKernel overwrites it at any time.
 */
#include "common/kernel_choice.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace magic_series {

namespace {

// The preprocessor test comes first because the builtin exists only for x86 under GCC-like
// compilers; elsewhere portable is the one kernel that passes.
bool processorRuns(Kernel kernel)
{
#if defined(__x86_64__) && defined(__GNUC__)
    switch (kernel) {
    case Kernel::avx512:
        return __builtin_cpu_supports("avx512f");
    case Kernel::avx2:
        return __builtin_cpu_supports("avx2");
    case Kernel::portable:
        return true;
    }
    return false;
#else
    return kernel == Kernel::portable;
#endif
}

// Ordered from narrowest to widest: chooseKernel keeps the last one that runs, so a new kernel
// must be placed by width.
constexpr Kernel allKernels[] = {Kernel::portable, Kernel::avx2, Kernel::avx512};

// -1 until chosen; then the Kernel's value.
std::atomic<int> chosen{-1};

}  // namespace

const char* kernelName(Kernel kernel)
{
    switch (kernel) {
    case Kernel::avx512:
        return "avx512";
    case Kernel::avx2:
        return "avx2";
    case Kernel::portable:
        return "portable";
    }
    return "portable";
}

std::vector<Kernel> kernelsThisProcessorRuns()
{
    std::vector<Kernel> kernels;
    for (const Kernel kernel : allKernels) {
        if (processorRuns(kernel)) {
            kernels.push_back(kernel);
        }
    }
    return kernels;
}

KernelChoice chooseKernel(const char* named)
{
    // Nothing is allocated unless the name is refused: the report chooses before it knows whether memory is short.
    KernelChoice choice{Kernel::portable, ""};
    for (const Kernel kernel : allKernels) {
        if (processorRuns(kernel)) {
            choice.kernel = kernel;
        }
    }
    if (named == nullptr || *named == '\0') {
        return choice;
    }
    for (const Kernel kernel : allKernels) {
        // The match is exact and case-sensitive. A known name that cannot run here falls through
        // to the refusals below, with choice.kernel still the widest.
        if (std::strcmp(named, kernelName(kernel)) == 0 && processorRuns(kernel)) {
            choice.kernel = kernel;
            return choice;
        }
    }
    std::string those;
    for (const Kernel kernel : kernelsThisProcessorRuns()) {
        those += std::string(those.empty() ? "" : ", ") + kernelName(kernel);
    }
    for (const Kernel kernel : allKernels) {
        if (std::strcmp(named, kernelName(kernel)) == 0) {
            choice.refusal =
                std::string(kernelVariable) + "=" + named + ": this processor cannot run it; it runs " + those;
            return choice;
        }
    }
    choice.refusal = std::string(kernelVariable) + "=" + named + " is not a kernel: avx512, avx2 or portable (this " +
                     "processor runs " + those + ")";
    return choice;
}

Kernel activeKernel()
{
    int kernel = chosen.load(std::memory_order_acquire);
    // Only the kernel is taken from the choice, so a refused name goes unreported here and the
    // widest kernel runs.
    if (kernel < 0) {
        // Every thread that gets here chooses alike, so which of them stores it does not matter.
        kernel = static_cast<int>(chooseKernel(std::getenv(kernelVariable)).kernel);
        int none = -1;
        // The exchange succeeds only while the value is still -1. If useKernel stored a kernel in
        // the meantime, that one stays, and the reload returns it.
        chosen.compare_exchange_strong(none, kernel, std::memory_order_acq_rel);
        kernel = chosen.load(std::memory_order_acquire);
    }
    return static_cast<Kernel>(kernel);
}

// A kernel this processor cannot run is replaced by portable, so its instructions are not reached.
void useKernel(Kernel kernel)
{
    chosen.store(static_cast<int>(processorRuns(kernel) ? kernel : Kernel::portable), std::memory_order_release);
}

}  // namespace magic_series
