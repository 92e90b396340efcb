// What the backends share: aligned arrays, scalar arithmetic modulo the prime, roots of unity, and the choice of a
// backend for the kernel the program runs.
#include "exact/recurrence/transform/number_transform.h"

#if defined(__unix__)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cstring>

namespace magic_series {

const TransformKernel* ifmaTransformKernel();
const TransformKernel* avx2TransformKernel();

void FreeWords::operator()(std::uint64_t* words) const
{
#if defined(__unix__)
    if (mappedBytes > 0) {
        munmap(words, mappedBytes);
        return;
    }
#endif
    std::free(words);
}

Words allocateWords(std::size_t count)
{
    constexpr std::size_t line = 64;
    const std::size_t bytes = (std::max<std::size_t>(count, 1) * sizeof(std::uint64_t) + line - 1) / line * line;
#if defined(__unix__)
    constexpr std::size_t ownMapping = std::size_t{1} << 20;
    if (bytes >= ownMapping) {
        void* const mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) {
            throw std::bad_alloc();
        }
        // Huge pages where the system gives them on request: the transforms' top levels stride through tens of
        // megabytes, a page of 4 KiB at a time missing the TLB.
        madvise(mapped, bytes, MADV_HUGEPAGE);
        return Words(static_cast<std::uint64_t*>(mapped), FreeWords{bytes});
    }
#endif
    auto* words = static_cast<std::uint64_t*>(std::aligned_alloc(line, bytes));
    if (words == nullptr) {
        throw std::bad_alloc();
    }
    std::memset(words, 0, bytes);
    return Words(words);
}

const TransformKernel* transformKernel(Kernel kernel)
{
#if defined(__x86_64__) && defined(__GNUC__)
    switch (kernel) {
    case Kernel::avx512:
        // An AVX-512 processor without IFMA (Skylake to Cascade Lake) runs the passes' AVX-512 code and this AVX2
        // transform.
        return __builtin_cpu_supports("avx512ifma") && __builtin_cpu_supports("avx512dq") &&
                       __builtin_cpu_supports("avx512vl")
                   ? ifmaTransformKernel()
                   : avx2TransformKernel();
    case Kernel::avx2:
        return avx2TransformKernel();
    case Kernel::portable:
        break;
    }
#else
    static_cast<void>(kernel);
#endif
    return nullptr;
}

bool transformTakes(std::uint64_t prime, int bits)
{
    return prime < transformPrimeBound && prime > 2 && bits < 64 &&
           ((prime - 1) & ((std::uint64_t{1} << bits) - 1)) == 0;
}

std::uint64_t mulModulo(std::uint64_t a, std::uint64_t b, std::uint64_t p)
{
    return static_cast<std::uint64_t>(static_cast<WideWord>(a) * b % p);
}

std::uint64_t powerModulo(std::uint64_t base, std::uint64_t exponent, std::uint64_t p)
{
    std::uint64_t result = 1 % p;
    for (base %= p; exponent > 0; exponent >>= 1) {
        if (exponent & 1) {
            result = mulModulo(result, base, p);
        }
        base = mulModulo(base, base, p);
    }
    return result;
}

std::uint64_t rootOfUnity(std::uint64_t prime, int bits)
{
    // g^((p-1)/2^bits) has order 2^bits exactly when its 2^(bits-1)-th power is -1, as it is for every non-square g.
    for (std::uint64_t g = 2;; ++g) {
        const std::uint64_t root = powerModulo(g, (prime - 1) >> bits, prime);
        if (bits == 0 || powerModulo(root, std::uint64_t{1} << (bits - 1), prime) == prime - 1) {
            return root;
        }
    }
}

void rootTables(std::uint64_t prime, int largestBits, std::uint64_t* forward, std::uint64_t* inverse)
{
    // Node 2^L + b splits x^(2h) - r into x^h - s and x^h + s, s the 2^(L+1)-th root of unity to the power of b's
    // L bits reversed: its children's s are the square roots of s and of -s.
    for (int depth = 0; depth < largestBits; ++depth) {
        const std::size_t first = std::size_t{1} << depth;
        const std::uint64_t root = rootOfUnity(prime, depth + 1);
        const ShoupFactor step(root, prime);
        const ShoupFactor inverseStep(powerModulo(root, prime - 2, prime), prime);
        std::uint64_t power = 1;
        std::uint64_t inversePower = 1;
        std::size_t reversed = 0;  // e's depth bits reversed, counted up from the top bit
        for (std::size_t e = 0; e < first; ++e) {
            forward[first + reversed] = power;
            inverse[first + reversed] = inversePower;
            power = step.times(power);
            inversePower = inverseStep.times(inversePower);
            std::size_t bit = first >> 1;
            while (bit != 0 && (reversed & bit) != 0) {
                reversed ^= bit;
                bit >>= 1;
            }
            reversed |= bit;
        }
    }
}

}  // namespace magic_series
