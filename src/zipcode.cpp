// The ZIP code qualification editor.
#include "kembrilo.h"

int ZipCodeQualify() {
    return 0;
}
