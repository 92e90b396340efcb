// plain-exact FIRST LAST: the "order count" lines of magic-series-exact, from the plain product, one GMP integer
// per coefficient and two passes per factor. The baseline for timing magic-series-exact as a whole process.
#include <cstdio>
#include <cstdlib>

#include "exact/residue/plain_product.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: plain-exact FIRST LAST\n");
        return 2;
    }
    const int first = std::atoi(argv[1]);
    const int last = std::atoi(argv[2]);
    for (int n = first; n <= last; ++n) {
        std::printf("%d %s\n", n, magic_series::plainProductCount(n).get_str().c_str());
        std::fflush(stdout);
    }
    return 0;
}
