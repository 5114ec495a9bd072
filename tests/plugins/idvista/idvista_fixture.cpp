#include "idvista_fixture.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace fs = std::filesystem;

namespace idvista_test {

std::string BuildLib() {
    return IDVISTA_BUILD_LIB;
}

// Ends in "/" so that a file name can be appended directly; BuildLib has no slash and its callers
// add one.
std::string SampleDir() {
    return IDVISTA_SAMPLES "/";
}

std::string PhotoDir() {
    return IDVISTA_PHOTOS "/";
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void IdvistaTest::SetUp() {
    // mkdtemp writes the real name over the X's in place, so it needs a writable buffer, and the
    // pattern is the folder's path afterwards.
    std::string pattern = (fs::temp_directory_path() / "idvista-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    scratch = pattern + "/";
    // From here on simCommand stays null, so such a test must not call Sim or anything built on
    // it.
    if (!WithStandin()) return;
    // The stand-in the plug-in will load (the same file, so the same library).
    standin = dlopen((BuildLib() + "/libICAR.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(standin, nullptr) << dlerror();
    simCommand =
        reinterpret_cast<int (*)(const char*, char*, int)>(dlsym(standin, "velt_sim_command"));
    ASSERT_NE(simCommand, nullptr);
    Sim("reset");
}

// gtest runs this even after a fatal failure in SetUp, hence the test of each pointer before its
// use.
void IdvistaTest::TearDown() {
    if (plugin) {
        EXPECT_EQ(plugin->Finish(), 0);
        EXPECT_TRUE(plugin->Unload());
        EXPECT_FALSE(velt_test::PluginLoader::IsLoaded(plugin->Path()));
        plugin.reset();
        // Every value the plug-in took from the host went back, and every record the
        // library filled was handed back to it.
        EXPECT_EQ(host.OutstandingAllocations(), 0);
        EXPECT_EQ(host.ForeignFrees(), 0);
    }
    // Asked after the plug-in has gone, so that records it hands back while finishing are counted.
    // It must come before dlclose, because simCommand points into the library.
    if (simCommand) {
        EXPECT_EQ(Sim("undeleted"), "OK 0");
        Sim("reset");
    }
    if (standin) dlclose(standin);
    std::error_code ec;
    // The form with an error code does not throw when the folder cannot be removed.
    fs::remove_all(scratch, ec);
}

void IdvistaTest::Load(const std::string& path, const char* timeScale) {
    setenv("VELT_TIME_SCALE", timeScale, 1);
    setenv("VELT_DEBUG_OUTPUT", (scratch + "debug.txt").c_str(), 1);
    plugin.reset(new velt_test::PluginLoader(
        path.empty() ? velt_test::PluginLoader::BuiltPlugin("idvista") : path, host));
    ASSERT_TRUE(plugin->Loaded()) << plugin->Error();
}

// With withSetting false nothing is written to the host and acqDevice has no effect.
DLLDriver* IdvistaTest::Device(const std::string& name, int id, int acqDevice, bool withSetting) {
    if (withSetting) host.PutInt(name, "ICAR_ACQ_DEVICE", acqDevice);
    DLLDriver* d = plugin->Init(name, id);
    EXPECT_NE(d, nullptr);
    return d;
}

// Loads the built plug-in only if the test has not loaded one, so a test that wants another path
// or time scale calls Load first.
DLLDriver* IdvistaTest::ReadyDevice() {
    if (!plugin) Load();
    DLLDriver* d = Device("Idvista1", 100);
    EXPECT_TRUE(WaitStatus(d, "Ready"));
    return d;
}

std::string IdvistaTest::Sim(const std::string& line) {
    char answer[8192];
    simCommand(line.c_str(), answer, sizeof answer);
    EXPECT_EQ(std::string(answer).rfind("OK", 0), 0u) << line << ": " << answer;
    return answer;
}

// Drops the "OK" and splits the rest at white space, so "OK a b a" gives a, b, a, with repeats
// kept for Count.
std::vector<std::string> IdvistaTest::Calls() {
    std::istringstream words(Sim("calls").substr(2));
    return {std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
}

int IdvistaTest::Count(const std::string& call) {
    auto calls = Calls();
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

// The outcome of the wait is dropped on purpose: the fresh count may be above n, or below it after
// a timeout, and the caller compares it.
int IdvistaTest::WaitCount(const std::string& call, int n, Ms wait) {
    velt_test::WaitUntil([&] { return Count(call) >= n; }, wait);
    return Count(call);
}

void IdvistaTest::QueueDocument(const std::string& text, const std::string& photo) {
    // The counter gives each document a file of its own, so one still in the queue is not
    // overwritten by the next.
    const std::string file = scratch + "doc" + std::to_string(++documents) + ".txt";
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before the command names it.
    std::ofstream(file, std::ios::binary) << text;
    Sim("document " + file + (photo.empty() ? "" : " photo " + photo));
}

std::string IdvistaTest::Status(DLLDriver* device) {
    return velt_test::StatusValue(device, "Value");
}

bool IdvistaTest::WaitStatus(DLLDriver* device, const std::string& value, Ms wait) {
    return velt_test::WaitUntil([&] { return Status(device) == value; }, wait);
}

// Gives an empty list when the file does not exist.
std::vector<std::string> IdvistaTest::DebugTexts() {
    std::ifstream in(scratch + "debug.txt", std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Counts lines equal to the whole text; a line that merely contains it does not count.
int IdvistaTest::CountLog(const std::string& text) {
    auto lines = host.LogLines();
    return static_cast<int>(std::count(lines.begin(), lines.end(), text));
}

}  // namespace idvista_test
