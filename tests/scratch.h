// A scratch directory for a test: made under /tmp, removed with everything in
// it when the object goes. Shared by the unit and the end-to-end tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

class ScratchDir {
  public:
    // /tmp/kembrilo-<what>-XXXXXX; path() is empty when it cannot be made.
    explicit ScratchDir(std::string_view what = "test") {
        std::string pattern = "/tmp/kembrilo-" + std::string(what) + "-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string string() const { return path_.string(); }

  private:
    std::filesystem::path path_;
};
