#include "dactyl_fixture.h"

#include <dlfcn.h>

#include "control_socket.h"

namespace dactyl_test {

namespace {

// A failed dlopen or dlsym is kept as nullptr too, so it is not tried again later in the program.
velt_sim::SimCommandFunc Command() {
    // The stand-in stays loaded for the whole test program, so the plug-in finds this same
    // instance (and its state) every time it loads it.
    static velt_sim::SimCommandFunc command = [] {
        void* handle =
            dlopen(velt_test::PluginLoader::BuiltPlugin("LumiAPI").c_str(), RTLD_NOW | RTLD_LOCAL);
        return handle ? reinterpret_cast<velt_sim::SimCommandFunc>(
                            dlsym(handle, VELT_SIM_COMMAND_SYMBOL))
                      : nullptr;
    }();
    return command;
}

// The fixture names its devices Finger100, Finger101, ...
std::string DeviceName(int n) {
    return "Finger" + std::to_string(100 + n);
}

}  // namespace

void DactylTest::SetUp() {
    ASSERT_NE(Command(), nullptr) << dlerror();
    Sim("reset");
    ctlsim::SimOptions options;
    options.key = kKey;
    controller = std::make_unique<ctlsim::ControllerSim>(options);
    // The controller must be listening before StartDactyl asks it for its port.
    ASSERT_TRUE(controller->StartTcp());
    FingerprintTest::SetUp();
}

void DactylTest::TearDown() {
    FingerprintTest::TearDown();
    controller->Stop();
}

void DactylTest::NextSetting(const std::string& key, const std::string& value) {
    host.PutString(DeviceName(started), key, value);
}

DLLDriver* DactylTest::StartDactyl(int reintentos, bool waitReady) {
    const std::string name = DeviceName(started);
    // A default is written only where the setting is absent, so a value from NextSetting wins.
    if (!host.StringValue(name, "Servidor")) host.PutString(name, "Servidor", "127.0.0.1");
    if (!host.StringValue(name, "Puerto"))
        host.PutString(name, "Puerto", std::to_string(controller->Port()));
    if (!host.StringValue(name, "Clave")) host.PutString(name, "Clave", std::to_string(kKey));
    ++started;
    return Start({{"Reintentos", reintentos}}, waitReady);
}

std::string DactylTest::Sim(const std::string& line) {
    std::vector<char> answer(4096);
    velt_sim::SimCommandFunc command = Command();
    if (!command) return "ERR no stand-in";
    command(line.c_str(), answer.data(), static_cast<int>(answer.size()));
    std::string text(answer.data());
    EXPECT_EQ(text.substr(0, 2), "OK") << line << " -> " << text;
    return text;
}

long DactylTest::SimNumber(const std::string& line) {
    std::string answer = Sim(line);
    // "OK 12" gives 12; a bare "OK" has no fourth character and gives -1.
    return answer.size() > 3 ? std::stol(answer.substr(3)) : -1;
}

std::vector<int> DactylTest::Commands() const {
    std::vector<int> commands;
    // The code after the five-character prefix is hexadecimal: "<cmd 1A" gives 26.
    for (const auto& r : controller->Records())
        if (r.line.rfind("<cmd ", 0) == 0)
            commands.push_back(std::stoi(r.line.substr(5), nullptr, 16));
    return commands;
}

std::string DactylTest::DataAfter(int command) const {
    std::string data;
    bool active = false;
    for (const auto& r : controller->Records()) {
        if (r.line.rfind("<cmd ", 0) == 0) {
            active = std::stoi(r.line.substr(5), nullptr, 16) == command;
            // A repeat of the command drops the data gathered for the earlier one.
            if (active) data.clear();
        } else if (active && r.line.rfind("<data ", 0) == 0) {
            // The payload follows the frame's 4-byte head.
            const size_t chunk = std::stoul(r.line.substr(6));
            // A frame shorter than its announced length adds nothing.
            if (r.bytes.size() >= 4 + chunk)
                data.append(r.bytes.begin() + 4, r.bytes.begin() + 4 + chunk);
        }
    }
    return data;
}

}  // namespace dactyl_test
