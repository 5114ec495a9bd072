/*
 * Gives tests a scratch folder that lives as long as its TempDir object, and helpers that read and
 * write whole files byte for byte.
 */
#pragma once
// A fresh folder under /tmp, removed with everything in it when the test ends.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

class TempDir {
  public:
    TempDir() {
        // mkdtemp fills in the name in place, so this must be a writable array.
        char pattern[] = "/tmp/velt-test-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempDir() {
        // With an error code remove_all reports failure without throwing from the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string File(const std::string& name) const { return path + "/" + name; }

    std::string path;
};

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}
