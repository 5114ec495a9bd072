// Change notifications: which changes wake which watch, from this process and from others.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "platform/registry.h"
#include "temp_dir.h"

namespace {

const std::string kProduct = "SOFTWARE\\VELT\\VELTDriver";
const std::string kDevice = kProduct + "\\Folium1";
const int kQuiet = 150;  // how long a watch that must stay quiet is watched
const int kLong = 5000;  // upper bound for a notification that must come

class RegistryWatch : public ::testing::Test {
  protected:
    void SetUp() override {
        reg::SetRegistryPath(dir.File("registry.reg"));
        ASSERT_TRUE(reg::SetDword(kProduct, "Port", 8100));
        ASSERT_TRUE(reg::SetString(kDevice, nullptr, "libfolium.so"));
        ASSERT_TRUE(reg::SetString(kDevice + "\\Sub", "x", "1"));
    }
    void TearDown() override { reg::SetRegistryPath(""); }

    TempDir dir;
};

struct WatchCase {
    const char* label;
    std::string key;
    bool subtree;
    reg::Filter filter;
    std::function<void()> change;
    bool fires;
};

TEST_F(RegistryWatch, WhatWakesWhichWatch) {
    using F = reg::Filter;
    const WatchCase cases[] = {
        {"names: new device key", kProduct, true, F::Names,
         [] { reg::CreateKey(kProduct + "\\Dev2"); }, true},
        {"names: key deep below, subtree", kProduct, true, F::Names,
         [] { reg::CreateKey(kDevice + "\\Sub\\Deeper"); }, true},
        {"names: key deep below, no subtree", kProduct, false, F::Names,
         [] { reg::CreateKey(kDevice + "\\Sub\\Deeper"); }, false},
        {"names: deleted device key", kProduct, true, F::Names, [] { reg::DeleteKey(kDevice); },
         true},
        {"names: a value change", kProduct, true, F::Names,
         [] { reg::SetString(kDevice, "path", "/x"); }, false},
        {"values: changed value", kDevice, true, F::Values,
         [] { reg::SetString(kDevice, "path", "/x"); }, true},
        {"values: deleted value", kDevice, true, F::Values,
         [] { reg::SetString(kDevice, nullptr, "other.so"); }, true},
        {"values: value of a subkey, subtree", kDevice, true, F::Values,
         [] { reg::SetString(kDevice + "\\Sub", "x", "2"); }, true},
        {"values: value of a subkey, no subtree", kDevice, false, F::Values,
         [] { reg::SetString(kDevice + "\\Sub", "x", "2"); }, false},
        {"values: a new empty subkey", kDevice, true, F::Values,
         [] { reg::CreateKey(kDevice + "\\Empty"); }, false},
        {"values: another device", kDevice, true, F::Values,
         [] { reg::SetString(kProduct + "\\Folium2", "path", "/y"); }, false},
        {"values: watched key deleted", kDevice, false, F::Values, [] { reg::DeleteKey(kDevice); },
         true},
        {"values: unchanged write", kDevice, true, F::Values,
         [] { reg::SetString(kDevice, nullptr, "libfolium.so"); }, false},
        {"values: value name in other case, same data", kDevice, true, F::Values,
         [] { reg::SetString(kDevice + "\\SUB", "X", "1"); }, false},
    };
    for (const WatchCase& c : cases) {
        TearDown();
        std::filesystem::remove(dir.File("registry.reg"));
        SetUp();
        reg::KeyWatch watch(c.key, c.subtree, c.filter);
        ASSERT_TRUE(watch.Ok()) << c.label;
        c.change();
        EXPECT_EQ(watch.Wait(c.fires ? kLong : kQuiet), c.fires) << c.label;
    }
}

TEST_F(RegistryWatch, MissingKeyCannotBeWatched) {
    reg::KeyWatch watch("SOFTWARE\\Nowhere", true, reg::Filter::Names);
    EXPECT_FALSE(watch.Ok());
}

TEST_F(RegistryWatch, StaysSetUntilRearmedAndKeepsLaterChanges) {
    reg::KeyWatch watch(kProduct, true, reg::Filter::Names);
    ASSERT_TRUE(reg::CreateKey(kProduct + "\\A"));
    ASSERT_TRUE(watch.Wait(kLong));
    EXPECT_TRUE(watch.Signalled());
    // A change while the owner is busy with the first one ...
    ASSERT_TRUE(reg::CreateKey(kProduct + "\\B"));
    watch.Rearm();
    // ... is not lost at the re-arming.
    EXPECT_TRUE(watch.Signalled());
    watch.Rearm();
    EXPECT_FALSE(watch.Wait(kQuiet));
    ASSERT_TRUE(reg::DeleteKey(kProduct + "\\A"));
    EXPECT_TRUE(watch.Wait(kLong));
}

TEST_F(RegistryWatch, ChangeByAnotherProgramIsNoticed) {
    reg::KeyWatch names(kProduct, true, reg::Filter::Names);
    reg::KeyWatch values(kDevice, true, reg::Filter::Values);
    std::string file = dir.File("registry.reg");
    // An editor saving the file: same keys, one value changed.
    std::string text = ReadFile(file);
    size_t at = text.find("libfolium.so");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 12, "libfolium2.so");
    WriteFile(file + ".tmp", text);
    std::filesystem::rename(file + ".tmp", file);
    EXPECT_TRUE(values.Wait(kLong));
    EXPECT_FALSE(names.Wait(kQuiet));
    // A new device section written in place.
    WriteFile(file, text + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VELT\\VELTDriver\\New]\n@=\"x.so\"\n");
    EXPECT_TRUE(names.Wait(kLong));
}

// Another program deletes a device key, and this process makes it again (empty, as a
// plug-in reading its settings does) before the folder watch has woken: the deletion still
// wakes the watch, though the key names are the same before and after.
TEST_F(RegistryWatch, AKeyDeletedOutsideAndMadeAgainHereWakes) {
    ASSERT_TRUE(reg::DeleteKey(kDevice + "\\Sub"));
    reg::KeyWatch names(kProduct, true, reg::Filter::Names);
    ASSERT_TRUE(names.Ok());
    // The other program writes in place through a link in another folder, which the folder
    // watch does not see: this process is the first to read that version.
    TempDir elsewhere;
    std::string link = elsewhere.File("registry.reg");
    ASSERT_NO_THROW(std::filesystem::create_hard_link(dir.File("registry.reg"), link));
    std::string text = ReadFile(link);
    size_t at = text.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\VELT\\VELTDriver\\Folium1]");
    ASSERT_NE(at, std::string::npos) << text;
    WriteFile(link, text.substr(0, at));
    ASSERT_TRUE(reg::CreateKey(kDevice));
    EXPECT_TRUE(names.Wait(kQuiet));
}

TEST_F(RegistryWatch, WaiterOnAnotherThreadIsWoken) {
    reg::KeyWatch watch(kDevice, true, reg::Filter::Values);
    bool woken = false;
    std::thread waiter([&] { woken = watch.Wait(kLong); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(reg::SetDword(kDevice, "ID", 100));
    waiter.join();
    EXPECT_TRUE(woken);
}

}  // namespace
