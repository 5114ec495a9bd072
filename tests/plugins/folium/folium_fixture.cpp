#include "folium_fixture.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "velt/memory.h"

namespace fs = std::filesystem;

// The test program plays the server: its parameter values come from the host's heap.
void* ServerAlloc(size_t size) {
    return folium_test::Host().allocMem(static_cast<int>(size));
}
void ServerFree(void* p) {
    folium_test::Host().freeMem(p);
}

namespace folium_test {

velt_test::RecordingHost& Host() {
    // Never destroyed: plug-in code may free values through it up to the program's end.
    static velt_test::RecordingHost* host = new velt_test::RecordingHost();
    return *host;
}

const Value* Answer::Find(const std::string& name) const {
    for (const Value& v : params)
        if (v.name == name) return &v;
    return nullptr;
}

void FoliumTest::SetUp() {
    allocationsBefore = Host().OutstandingAllocations();
    std::string pattern = (fs::temp_directory_path() / "folium-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern + "/";

    library = dlopen(FOLIUM_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    init = reinterpret_cast<InitFunc>(dlsym(library, "init"));
    getInfo = reinterpret_cast<GetInfoFunc>(dlsym(library, "getInfo"));
    finish = reinterpret_cast<FinishFunc>(dlsym(library, "finish"));
    ASSERT_TRUE(init && getInfo && finish);
}

void FoliumTest::TearDown() {
    if (library) {
        if (finish) {
            EXPECT_EQ(finish(), 0);
        }
        EXPECT_EQ(dlclose(library), 0);
        // The library is really gone, and with it every driver and every value it held.
        EXPECT_EQ(dlopen(FOLIUM_LIBRARY, RTLD_NOW | RTLD_NOLOAD), nullptr);
        EXPECT_EQ(Host().OutstandingAllocations(), allocationsBefore);
        EXPECT_EQ(Host().ForeignFrees(), 0);
    }
    // Folium raises no events.
    EXPECT_EQ(Host().EventCount(), 0u);
    std::error_code ec;
    if (!dir.empty()) {
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir, ec);
    }
}

DLLDriver* FoliumTest::StartDevice(const std::string& path, bool withPath) {
    int id = nextId++;
    std::string name = "Folium" + std::to_string(id) + "-" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name();
    name = name.substr(0, 63);
    if (withPath) Host().PutString(name, "path", path);
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    DLLDriver* driver = init(&Host(), id, buffer.data());
    EXPECT_NE(driver, nullptr);
    return driver;
}

Answer FoliumTest::Call(DLLDriver* device, const std::string& action, const Params& params) {
    Answer answer;
    {
        VECTOR_PARAMETERS request;
        for (const auto& p : params) {
            PARAMETER value(p.first.c_str(), p.second.c_str());
            request.Add(&value);
        }
        device->invoke(action.c_str(), request);
    }
    char name[64] = {};
    VECTOR_PARAMETERS out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!device->getResponse(name, out, answer.code, true)) {
        if (std::chrono::steady_clock::now() > deadline) return answer;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    answer.received = true;
    answer.action = name;
    for (int i = 0; i < out.Count(); ++i) {
        PARAMETER* p = out.Get(i);
        Value v;
        v.name = p->name;
        v.type = p->type;
        size_t length = p->length > 0 ? static_cast<size_t>(p->length) : 0;
        if (p->type == 0 && length > 0) {
            // A text counts its terminating NUL.
            EXPECT_EQ(p->data[length - 1], '\0') << v.name;
            length -= 1;
        }
        if (p->data) v.bytes.assign(p->data, length);
        answer.params.push_back(v);
    }
    return answer;
}

std::string FoliumTest::ReadId(DLLDriver* device, int* code) {
    Answer a = Call(device, "ReadDocument");
    EXPECT_TRUE(a.received);
    if (code) *code = a.code;
    const Value* id = a.Find("DocumentId");
    return id ? id->bytes : std::string();
}

std::string FoliumTest::Write(const std::string& name, const std::string& bytes) {
    std::string path = dir + name;
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    EXPECT_TRUE(f.good()) << path;
    return path;
}

bool FoliumTest::Exists(const std::string& name) const {
    struct stat st;
    return lstat((dir + name).c_str(), &st) == 0;
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string Cdata(const std::string& text) {
    return "<![CDATA[" + text + "]]>";
}

}  // namespace folium_test
