#include "calamo_fixture.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "velt/memory.h"

namespace fs = std::filesystem;

// The test program plays the server: parameter values come from the host's heap.
void* ServerAlloc(size_t size) {
    return calamo_test::Host().allocMem(static_cast<int>(size));
}
void ServerFree(void* p) {
    calamo_test::Host().freeMem(p);
}

namespace calamo_test {

velt_test::RecordingHost& Host() {
    static velt_test::RecordingHost* host = new velt_test::RecordingHost();
    return *host;
}

void CalamoTest::SetUp() {
    allocationsBefore = Host().OutstandingAllocations();
    Host().ClearLog();
    std::string pattern = (fs::temp_directory_path() / "calamo-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern + "/";
    library = dlopen(CALAMO_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    init = reinterpret_cast<InitFunc>(dlsym(library, "init"));
    getInfo = reinterpret_cast<GetInfoFunc>(dlsym(library, "getInfo"));
    finish = reinterpret_cast<FinishFunc>(dlsym(library, "finish"));
    ASSERT_TRUE(init && getInfo && finish);
}

void CalamoTest::TearDown() {
    if (library) {
        if (!finished) {
            EXPECT_EQ(finish(), 0);
        }
        EXPECT_EQ(dlclose(library), 0);
        EXPECT_EQ(Host().OutstandingAllocations(), allocationsBefore);
        EXPECT_EQ(Host().ForeignFrees(), 0);
    }
    EXPECT_EQ(Host().EventCount(), 0u);  // the card writer raises no events
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
}

DLLDriver* CalamoTest::StartDevice(const Settings& settings) {
    const int id = nextId++;
    std::string name = "Calamo" + std::to_string(id) + "-" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name();
    name = name.substr(0, 63);
    for (const auto& [key, value] : settings) {
        if (const int* n = std::get_if<int>(&value))
            Host().PutInt(name, key, *n);
        else
            Host().PutString(name, key, std::get<std::string>(value));
    }
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    DLLDriver* driver = init(&Host(), id, buffer.data());
    EXPECT_NE(driver, nullptr);
    return driver;
}

void CalamoTest::Send(DLLDriver* device, const std::string& action,
                      const std::vector<Param>& params) {
    VECTOR_PARAMETERS request;
    for (const Param& p : params) {
        if (p.binary) {
            PARAMETER value(p.name.c_str(), p.bytes.data(), static_cast<int>(p.bytes.size()));
            request.Add(&value);
        } else {
            PARAMETER value(p.name.c_str(), std::string(p.bytes).c_str());
            // A text may hold any byte but NUL; its length counts the NUL.
            request.Add(&value);
        }
    }
    device->invoke(action.c_str(), request);
}

int CalamoTest::Call(DLLDriver* device, const std::string& action,
                     const std::vector<Param>& params) {
    Send(device, action, params);
    char name[64] = {};
    VECTOR_PARAMETERS out;
    int code = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!device->getResponse(name, out, code, true)) {
        if (std::chrono::steady_clock::now() > deadline) return -1;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_EQ(name, action);
    EXPECT_EQ(out.Count(), 0);
    return code;
}

}  // namespace calamo_test
