// A fresh directory under the test temporary folder, removed with everything in it when the
// object goes away. Tests that make files work here, never in the source or build tree.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace QuorvexTest {

class TempFolder {
public:
    explicit TempFolder(const std::string& tag = "quorvex") {
        std::string pattern = ::testing::TempDir() + tag + "_XXXXXX";
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
        path_ = pattern;
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    bool has(const std::string& name) const { return std::filesystem::exists(file(name)); }
    // A link to the engine under test inside the folder; started by that path, the engine keeps
    // its experience files here.
    std::string link_engine() const {
        if (!has("quorvex")) std::filesystem::create_symlink(QUORVEX_BINARY, file("quorvex"));
        return file("quorvex");
    }
    // Names of the entries in the folder, sorted.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(path_)) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    std::string path_;
};

// Waits up to `limit` for the file to exist (or not to exist); false on a time-out.
inline bool wait_for_file(const std::string& path, bool present, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::filesystem::exists(path) != present)
        if (std::chrono::steady_clock::now() > end)
            return false;
        else
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    return true;
}

} // namespace QuorvexTest
