// What the output of the command-line tools and their scratch files share:
// the signal handlers that remove both before a signal ends the process.
#pragma once

// Installs, for every signal that ends the process and that the caller does
// not ignore, the handler that removes the temporary output and the scratch
// directory and then lets the signal end the process.
void OutputArmSignals();
// Catches SIGXFSZ so that out_size_limit_reached() can tell.
void OutputCountSizeLimit();
// Removes the scratch directory and its file; async-signal-safe.
void ScratchRemoveAtSignal();
