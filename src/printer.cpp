// The parallel-port printer driver and its retry box.
#include "kembrilo.h"

int Print(int c) {
    (void)c;
    return 1;
}

int TryPrintAgain() {
    return 0;
}

void ReplaceAskToPrintBox() {}
