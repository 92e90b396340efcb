// magic-series: prints how many magic series exist for every order from 2 to 25. Arguments are ignored.
#include "console/run_report.h"

int main()
{
    return magic_series::runReport();
}
