// The libraries a shared object needs and its run path, read from its file, compared with
// what the linker loaded for this program.
#include "platform/elf_needed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

namespace {

bool Has(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

TEST(ElfNeeded, NamesWhatAPlugInNeedsAndItsRunPathFromItsOwnFolder) {
    const std::string dactyl = std::string(VELT_LIBRARY_DIR) + "/libdactyl.so";
    ElfNeeded needed;
    ASSERT_TRUE(ReadElfNeeded(dactyl, &needed));
    EXPECT_TRUE(Has(needed.libraries, "libKOVRCOMM.so"));
    EXPECT_TRUE(Has(needed.libraries, "libc.so.6"));
    EXPECT_EQ(needed.runPath, std::vector<std::string>{VELT_LIBRARY_DIR});
}

TEST(ElfNeeded, RefusesWhatIsNoSharedObject) {
    ElfNeeded needed;
    needed.libraries = {"left over"};
    EXPECT_FALSE(ReadElfNeeded("/nonexistent/libnone.so", &needed));
    EXPECT_TRUE(needed.libraries.empty());
    const std::string text = testing::TempDir() + "/not_elf.so";
    std::ofstream(text) << "\x7f"
                           "ELF but cut short";
    EXPECT_FALSE(ReadElfNeeded(text, &needed));
    EXPECT_TRUE(needed.libraries.empty());
    EXPECT_TRUE(needed.runPath.empty());
}
