// The user record and the search of ALLUSERS.DAT into CAPTURED.DAT.
#include "kembrilo.h"

TUserRec* rec_to_check = nullptr;
TUserRec* rec_to_place = nullptr;
char OutputFile[kPathSize];

int PerformSearch() {
    return 0;
}
