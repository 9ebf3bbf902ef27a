// The settings file, read without the program's globals.
#pragma once

#include "records.h"

// Fills a record with the defaults of a new settings file.
void FillDefaultDefinitions(DEFS* d);
// Reads the settings file at `path` into `d`; a short or empty file leaves
// the rest zero, and every string slot is given its NUL. Returns 0, 50 when
// the file cannot be opened, 60 when it cannot be read (errno set; `d` is
// then undefined).
int ReadSettingsFile(const char* path, DEFS& d);
