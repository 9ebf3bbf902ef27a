// The settings file, read without the program's globals.
#pragma once

#include "records.h"

#include <string>
#include <string_view>

// Fills a record with the defaults of a new settings file.
void FillDefaultDefinitions(DEFS* d);
// Reads the settings file at `path` into `d`; a short or empty file leaves
// the rest zero, and every string slot is given its NUL. `file_bytes` is set
// to the file's size, -1 when it cannot be told. Returns 0, 50 when the file
// cannot be opened, 60 when it cannot be read (errno set; `d` is then
// undefined).
int ReadSettingsFile(const char* path, DEFS& d, long& file_bytes);
// A settings file that is not one whole record is damaged or of another
// program: "NAME is N bytes, not 1141" for a file of `file_bytes` bytes
// called `name`; empty for a whole record (or an unknown size).
std::string SettingsSizeProblem(std::string_view name, long file_bytes);
