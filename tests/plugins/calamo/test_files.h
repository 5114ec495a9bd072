#pragma once
// Files of the card-writer tests: reading and writing them whole, and the tree of a folder.
#include <string>
#include <vector>

namespace calamo_test {

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
// Every entry below the folder (paths relative to it, "/" after folders), sorted.
std::vector<std::string> Tree(const std::string& folder);

}  // namespace calamo_test
