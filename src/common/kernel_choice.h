// Which of the hand-written kernels the arithmetic runs: the widest this processor can, or the one named by the
// environment variable MAGIC_SERIES_KERNEL (avx512, avx2 or portable), so that tests, benchmarks and users who
// compare can run each. A name the processor cannot run is refused, never quietly replaced by another.
#pragma once

#include <string>
#include <vector>

namespace magic_series {

// portable: the x86-64 baseline, and every other processor. The others exist on x86-64 Linux with GCC.
enum class Kernel { portable, avx2, avx512 };

inline constexpr const char* kernelVariable = "MAGIC_SERIES_KERNEL";

const char* kernelName(Kernel kernel);

// The kernels this processor can run, the widest last.
std::vector<Kernel> kernelsThisProcessorRuns();

// The kernel for `named` (MAGIC_SERIES_KERNEL's value; null or empty: not set). `refusal` is empty, or says in one
// line why the name cannot be run here; the kernel is then the widest this processor runs.
struct KernelChoice {
    Kernel kernel = Kernel::portable;
    std::string refusal;
};
KernelChoice chooseKernel(const char* named);

// The kernel the arithmetic runs: chosen by MAGIC_SERIES_KERNEL the first time it is asked for, unless useKernel
// chose one before. A program refuses a name that cannot run (chooseKernel) before it counts anything.
Kernel activeKernel();

// Runs `kernel` from now on, one this processor runs: for tests that hold every kernel against the portable one.
void useKernel(Kernel kernel);

}  // namespace magic_series
