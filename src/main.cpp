// Process entry: installs the real PC services of this machine and runs the
// program.
#include "kembrilo.h"

int main(int argc, char* argv[]) {
    platform_use_host();
    return KembriloMain(argc, argv);
}
