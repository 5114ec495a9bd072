#include "papilla_fixture.h"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "control_socket.h"

namespace papilla_test {

namespace {

velt_sim::SimCommandFunc Command() {
    // The stand-in stays loaded for the whole test program, so the plug-in finds this
    // same instance (and its state) every time it loads it.
    static velt_sim::SimCommandFunc command = [] {
        void* handle = dlopen(velt_test::PluginLoader::BuiltPlugin("UFScanner").c_str(),
                              RTLD_NOW | RTLD_LOCAL);
        return handle ? reinterpret_cast<velt_sim::SimCommandFunc>(
                            dlsym(handle, VELT_SIM_COMMAND_SYMBOL))
                      : nullptr;
    }();
    return command;
}

}  // namespace

std::string FromHex(const std::string& hex) {
    std::string bytes;
    // Stops before an unpaired last digit: "0AF" gives the single byte 0x0A.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

std::string Fnv64Text(const std::string& bytes) {
    unsigned long long h = 14695981039346656037ull;
    // The unsigned char keeps a byte such as 0x80 from being sign-extended into the upper bits of
    // the hash.
    for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
    char text[32];
    snprintf(text, sizeof text, "%016llx", h);
    return text;
}

long ThreadId() {
    return static_cast<long>(syscall(SYS_gettid));
}

void PapillaTest::SetUp() {
    ASSERT_NE(Command(), nullptr) << dlerror();
    Sim("reset");
    FingerprintTest::SetUp();
}

std::string PapillaTest::Sim(const std::string& line) {
    std::vector<char> answer(1 << 16);
    velt_sim::SimCommandFunc command = Command();
    if (!command) return "ERR no stand-in";
    int n = command(line.c_str(), answer.data(), static_cast<int>(answer.size()));
    // A returned length that leaves no room for the closing zero means the answer was cut: 65536
    // grows the buffer to 65537 bytes, and the line is sent a second time.
    if (n >= static_cast<int>(answer.size())) {
        answer.resize(static_cast<size_t>(n) + 1);
        command(line.c_str(), answer.data(), static_cast<int>(answer.size()));
    }
    std::string text(answer.data());
    EXPECT_EQ(text.substr(0, 2), "OK") << line << " -> " << text;
    return text;
}

long PapillaTest::SimNumber(const std::string& line) {
    std::string answer = Sim(line);
    // "OK 12" gives 12; a bare "OK" has no number and gives -1.
    return answer.size() > 3 ? std::stol(answer.substr(3)) : -1;
}

std::string PapillaTest::FingerTemplate(int finger) {
    return FromHex(Sim("template " + std::to_string(finger)).substr(3));
}

std::vector<int> PapillaTest::ParameterValues(int param) {
    std::string log = Sim("log UFS_Ord13").substr(2);
    std::vector<int> values;
    std::istringstream entries(log);
    std::string entry;
    while (std::getline(entries, entry, ';')) {
        std::istringstream words(entry);
        int p = 0, v = 0;
        // Entries without two leading numbers are skipped.
        if (words >> p >> v && p == param) values.push_back(v);
    }
    return values;
}

std::vector<std::string> PapillaTest::EventValues(DLLDriver* device, const std::string& name) {
    std::vector<std::string> values;
    for (const auto& e : host.Events())
        if (e.deviceId == device->getDeviceId() && e.name == name)
            values.push_back(e.value.value_or(""));
    return values;
}

}  // namespace papilla_test
