// What the backends share: aligned arrays, scalar arithmetic modulo the prime, roots of unity, and the choice of a
// backend for the kernel the program runs.
#include "exact/recurrence/transform/number_transform.h"

#include <algorithm>
#include <cstring>

namespace magic_series {

const TransformKernel* ifmaTransformKernel();
const TransformKernel* avx2TransformKernel();

Words allocateWords(std::size_t count)
{
    constexpr std::size_t line = 64;
    const std::size_t bytes = (std::max<std::size_t>(count, 1) * sizeof(std::uint64_t) + line - 1) / line * line;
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
    return prime < transformPrimeBound && prime > 2 && bits < 64 && ((prime - 1) & ((std::uint64_t{1} << bits) - 1)) == 0;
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
    if (largestBits == 0) {
        return;
    }
    const std::size_t top = std::size_t{1} << (largestBits - 1);
    const std::uint64_t root = rootOfUnity(prime, largestBits);
    const std::uint64_t rootInverse = powerModulo(root, prime - 2, prime);
    forward[top] = 1;
    inverse[top] = 1;
    for (std::size_t j = 1; j < top; ++j) {
        forward[top + j] = mulModulo(forward[top + j - 1], root, prime);
        inverse[top + j] = mulModulo(inverse[top + j - 1], rootInverse, prime);
    }
    // The 2h-th root is the square of the 4h-th.
    for (std::size_t h = top / 2; h >= 1; h /= 2) {
        for (std::size_t j = 0; j < h; ++j) {
            forward[h + j] = forward[2 * h + 2 * j];
            inverse[h + j] = inverse[2 * h + 2 * j];
        }
    }
}

}  // namespace magic_series
