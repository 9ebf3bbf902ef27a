// The mapping of DOS-style paths onto the Linux file system, used by the DOS
// file services of hostfiles.cpp. Kept apart so that it can be tested on its
// own, against a fake directory tree as well as the real one.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// What the mapping needs to know about the file system.
struct PathProbe {
    // True when the entry exists (a file, a directory or a link, even a
    // dangling one).
    std::function<bool(const std::string& path)> exists;
    // The names in a directory ("." for the current one); false when it
    // cannot be listed.
    std::function<bool(const std::string& dir, std::vector<std::string>& names)> list;
};

// Turns a DOS-style path into a host path:
// - '\' and '/' both separate; empty components (double separators) are skipped;
// - a leading drive letter ("C:", any letter, with or without a separator after
//   it) starts at the root;
// - each component is kept when an entry of exactly that name exists, else it
//   takes the name of the one entry that matches it, or its code-page-437
//   bytes read as UTF-8 characters, ignoring ASCII case, else (no match, or
//   several) it is kept as written;
// - a relative path stays relative to the current directory, and a trailing
//   separator is kept.
// Symbolic links are not resolved: the result names the same entries the OS
// would walk through.
std::string map_dos_path(std::string_view dos_path, const PathProbe& probe);
// The same for the part of a path below a directory (the probe's paths are
// relative to it): always relative, whatever it begins with ("." when empty).
std::string map_dos_path_below(std::string_view dos_path, const PathProbe& probe);

// The same mapping against the real file system.
std::string map_dos_path(std::string_view dos_path);
