// Print field selection, print options with the return-address editor, and
// the listing and envelope output.
#include "kembrilo.h"

char TextOutputFile[kPathSize];
int PerformPrintFlag = 0;

int PrintFieldSelect() {
    return 0;
}

int PrintResults() {
    return 0;
}
