// plain-residue ORDER MODULUS: the number of magic series of that order modulo MODULUS (below 2^32), from the plain
// product over every coefficient up to T = n*n*(n-1)/2, in 64-bit integers. It shares nothing with the streamed
// method of magic-series-exact, so it checks that program's counts, one modulus at a time, at orders far beyond
// what the big-integer product can reach. Memory: 8 bytes for each of T + 1 coefficients.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: plain-residue ORDER MODULUS\n");
        return 2;
    }
    const long n = std::atol(argv[1]);
    const std::uint64_t modulus = std::strtoull(argv[2], nullptr, 10);
    if (n < 0 || modulus < 2 || modulus >= (std::uint64_t{1} << 32)) {
        std::fprintf(stderr, "plain-residue: ORDER from 0 and MODULUS from 2 to 2^32 - 1\n");
        return 2;
    }
    const long target = n * n * (n - 1) / 2;
    const long largestPart = n * n - n;
    std::vector<std::uint64_t> c(static_cast<std::size_t>(target) + 1, 0);
    c[0] = 1;
    for (long i = 1; i <= n; ++i) {
        for (long x = target; x >= largestPart + i; --x) {  // times (1 - q^(m+i))
            const std::uint64_t taken = c[x - largestPart - i];
            c[x] = c[x] >= taken ? c[x] - taken : c[x] + modulus - taken;
        }
        for (long x = i; x <= target; ++x) {  // divided by (1 - q^i)
            const std::uint64_t sum = c[x] + c[x - i];
            c[x] = sum >= modulus ? sum - modulus : sum;
        }
    }
    std::printf("%ld %llu\n", n, static_cast<unsigned long long>(c[static_cast<std::size_t>(target)]));
    return 0;
}
