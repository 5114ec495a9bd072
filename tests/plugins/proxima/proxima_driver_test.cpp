// The Proxima plug-in through dlopen on a RecordingHost, its card readers simulated on ptys.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ascii_device_fixture.h"

namespace {

using ascii_reader::CardReaderSim;
using ascii_reader::CommandKind;
using ascii_reader::Fault;
using reader_test::Ms;
using velt_test::Texts;
using Clock = std::chrono::steady_clock;
using TextList = std::vector<std::pair<std::string, std::string>>;

class Proxima : public ascii_test::AsciiDeviceTest {
  protected:
    CardReaderSim* AddReader(int com) {
        CardReaderSim* reader = ascii->AddCardReader(com);
        EXPECT_NE(reader, nullptr);
        return reader;
    }
    // The device on COM<com>, its port open.
    void Start(int com) {
        Host().PutInt(kDevice, "Puerto", com);
        ASSERT_NE(StartDevice("proxima"), nullptr);
        ASSERT_TRUE(Host().WaitForEvent("CONNECTED", Ms(10000)).has_value());
    }
    // What the reader received after the first `from` bytes.
    static std::string ReceivedSince(CardReaderSim& reader, size_t from) {
        const std::string all = reader.Model().AllReceived();
        return from < all.size() ? all.substr(from) : std::string();
    }
};

TEST_F(Proxima, ReadsAndWritesCards) {
    CardReaderSim* reader = AddReader(3);
    Start(3);
    EXPECT_EQ(reader->Line().rate, 9600);
    EXPECT_TRUE(reader->Line().eightN1);
    auto info = Texts(plugin->Info());
    ASSERT_EQ(info.size(), 4u);  // no "Operation"
    EXPECT_EQ(info[0].first, "Version");
    EXPECT_EQ(info[1], std::make_pair(std::string("Type"), std::string("CardReaderWriter")));
    EXPECT_EQ(info[2].second, "UNIQUE");
    EXPECT_EQ(info[3].second, "GPW100");

    velt_test::Response w = Call("WriteCard", {{"Tarjeta", "305419896"}});
    EXPECT_EQ(w.action, "WriteCard");
    EXPECT_EQ(w.code, 0);
    EXPECT_TRUE(w.params.empty());
    EXPECT_EQ(reader->Model().Card(), 305419896u);
    velt_test::Response r = Call("ReadCard");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(Texts(r.params), (TextList{{"Tarjeta", "305419896"}}));
    EXPECT_EQ(reader->Model().AllReceived(), "BD0012345678BSBR");

    // Other outer bytes and lower-case digits.
    reader->Model().SetAnswerForm('X', "YZ", true);
    reader->Model().SetCard(0xABCDEF0123ull);
    EXPECT_EQ(Call("ReadCard").ByName()["Tarjeta"], "737894400291");

    // An action the device does not offer: 1005 at once, nothing sent.
    const size_t sent = reader->Model().AllReceived().size();
    velt_test::Response u = Call("Erase", {{"Tarjeta", "1"}});
    EXPECT_EQ(u.action, "Erase");
    EXPECT_EQ(u.code, 1005);
    EXPECT_EQ(ReceivedSince(*reader, sent), "");
    EXPECT_EQ(Host().EventCount(), 1u);  // "CONNECTED" alone
    EXPECT_EQ(Status("Value"), "Ready");
    EXPECT_EQ(Status("LastError"), "0");
}

TEST_F(Proxima, WriteCardValues) {
    CardReaderSim* reader = AddReader(2);
    Start(2);
    const char* kMissing = "<missing>";
    const struct {
        std::string text;
        int code;
        const char* sent;  // "" when nothing may be sent
    } cases[] = {
        {"  +42", 0, "BD000000002ABS"},
        {"\t7xyz", 0, "BD0000000007BS"},
        {std::string(300, ' ') + "00012", 0, "BD000000000CBS"},
        {"1099511627775", 0, "BDFFFFFFFFFFBS"},
        {kMissing, 0, "BDFFFFFFFFFFBS"},  // the previous number again
        {"-0", 0, "BD0000000000BS"},
        {"abc", 0, "BD0000000000BS"},
        {"-1", 1006, ""},
        {"1099511627776", 1006, ""},
        {"99999999999999999999", 1006, ""},
        {kMissing, 1006, ""},  // the kept number is still out of range
        {"-9223372036854775808", 1006, ""},
        {"305419896", 0, "BD0012345678BS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const size_t before = reader->Model().AllReceived().size();
        velt_test::Params params;
        if (c.text != kMissing) params.push_back({"Tarjeta", c.text});
        const auto start = Clock::now();
        velt_test::Response r = Call("WriteCard", params);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(ReceivedSince(*reader, before), c.sent);
        if (c.code == 0) {
            EXPECT_EQ(reader->Model().Commands().back().bytes, c.sent);
            EXPECT_EQ(ascii_reader::ReadAnswer(reader->Model().Card()).substr(1, 10),
                      std::string(c.sent).substr(2, 10));
        } else {
            // Refused at once: a write pass alone takes 1.5 s.
            EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
        }
    }
}

// Every answer that fails a pass, for reads and writes, on ten devices of one library at once:
// the tenth failed pass answers 1006 and nothing is sent after it; a fault that ends before
// the tenth pass lets it succeed.
TEST_F(Proxima, TenFailedPassesEndARequest) {
    const struct {
        const char* action;
        Fault fault;
        int faultCommands;  // -1: every command
        int code;
    } cases[] = {
        {"ReadCard", Fault::Silent, -1, 1006},  {"ReadCard", Fault::ShortByOne, -1, 1006},
        {"ReadCard", Fault::Split, -1, 1006},   {"ReadCard", Fault::NoHex, -1, 1006},
        {"ReadCard", Fault::Refuse, -1, 1006},  {"ReadCard", Fault::NoHex, 9, 0},
        {"WriteCard", Fault::Silent, -1, 1006}, {"WriteCard", Fault::ShortByOne, -1, 1006},
        {"WriteCard", Fault::Split, -1, 1006},  {"WriteCard", Fault::NoHex, -1, 1006},
        {"WriteCard", Fault::Refuse, -1, 1006}, {"WriteCard", Fault::Refuse, 9, 0},
    };
    const size_t n = sizeof cases / sizeof cases[0];
    plugin = std::make_unique<velt_test::PluginLoader>(
        velt_test::PluginLoader::BuiltPlugin("proxima"), Host());
    ASSERT_TRUE(plugin->Loaded()) << plugin->Error();
    std::vector<CardReaderSim*> readers;
    std::vector<DLLDriver*> devices;
    for (size_t i = 0; i < n; ++i) {
        const int com = static_cast<int>(i) + 1;
        readers.push_back(AddReader(com));
        ASSERT_NE(readers.back(), nullptr);
        readers.back()->Model().SetCard(0x1234);
        readers.back()->Model().SetFault(cases[i].fault, cases[i].faultCommands);
        const std::string name = "Card" + std::to_string(com);
        Host().PutInt(name, "Puerto", com);
        devices.push_back(plugin->Init(name, 100 + com));
    }
    device = devices.front();
    ASSERT_TRUE(Host().WaitForEventCount(n, Ms(10000)));
    for (size_t i = 0; i < n; ++i)
        ASSERT_TRUE(velt_test::Invoke(devices[i], cases[i].action, {{"Tarjeta", "4660"}}));
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(std::string(cases[i].action) + " " + ascii_reader::FaultName(cases[i].fault) +
                     " " + std::to_string(cases[i].faultCommands));
        velt_test::Response r;
        ASSERT_TRUE(velt_test::Collect(devices[i], r, Ms(60000)));
        EXPECT_EQ(r.code, cases[i].code);
        const CommandKind kind = cases[i].action[0] == 'R' ? CommandKind::Read : CommandKind::Write;
        const auto commands = readers[i]->Model().Commands();
        EXPECT_EQ(commands.size(), 10u);
        for (const auto& c : commands) {
            EXPECT_EQ(c.kind, kind);
            EXPECT_EQ(c.bytes, kind == CommandKind::Read ? "BR" : "BD0000001234BS");
        }
        if (cases[i].code == 0 && kind == CommandKind::Read) {
            EXPECT_EQ(Texts(r.params), (TextList{{"Tarjeta", "4660"}}));
        } else {
            EXPECT_TRUE(r.params.empty());
        }
    }
    // The reads ended long before the writes: nothing was sent for them since.
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(readers[i]->Model().CommandCount(), 10u) << i;
    EXPECT_EQ(Host().EventCount(), n);
}

TEST_F(Proxima, RequestsWaitForThePortAndShowBusy) {
    // No reader behind COM9 yet: the device is ready for requests all the same.
    Host().PutInt(kDevice, "Puerto", 9);
    ASSERT_NE(StartDevice("proxima"), nullptr);
    EXPECT_TRUE(device->Ready());
    EXPECT_EQ(Status("Value"), "Ready");
    EXPECT_EQ(Status("LastError"), "0");
    ASSERT_TRUE(velt_test::Invoke(device, "ReadCard"));
    EXPECT_EQ(Status("Value"), "Busy");
    ASSERT_TRUE(velt_test::Invoke(device, ""));  // withdrawn
    EXPECT_EQ(Status("Value"), "Ready");
    ASSERT_TRUE(velt_test::Invoke(device, "WriteCard", {{"Tarjeta", "77"}}));
    EXPECT_TRUE(NoAnswer(300));
    EXPECT_EQ(Status("Value"), "Busy");
    EXPECT_TRUE(device->Ready());

    CardReaderSim* reader = AddReader(9);
    ASSERT_TRUE(Host().WaitForEvent("CONNECTED", Ms(10000)).has_value());
    velt_test::Response r;
    ASSERT_TRUE(Collect(r, 10000));
    EXPECT_EQ(r.action, "WriteCard");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(reader->Model().Card(), 77u);
    EXPECT_EQ(reader->Model().AllReceived(),
              "BD000000004DBS");  // the withdrawn read never went out
    EXPECT_EQ(Status("Value"), "Ready");

    // Busy while a request is carried out.
    reader->Model().SetFault(Fault::Silent);
    ASSERT_TRUE(velt_test::Invoke(device, "ReadCard"));
    ASSERT_TRUE(reader->Model().WaitForCommands(2, Ms(5000)));
    EXPECT_EQ(Status("Value"), "Busy");
}

TEST_F(Proxima, CancelAndReplacementSendNothingMore) {
    CardReaderSim* reader = AddReader(4);
    Start(4);
    reader->Model().SetFault(Fault::Silent);
    // Abort: no answer, nothing more sent, the device free again.
    ASSERT_TRUE(velt_test::Invoke(device, "ReadCard"));
    ASSERT_TRUE(reader->Model().WaitForCommands(1, Ms(5000)));
    ASSERT_TRUE(velt_test::Invoke(device, ""));
    EXPECT_TRUE(NoAnswer(2500));  // longer than the rest of a read pass
    EXPECT_EQ(reader->Model().CommandCount(), 1u);
    EXPECT_EQ(Status("Value"), "Ready");

    // A replacing request: answered as itself, the replaced read never sent again.
    ASSERT_TRUE(velt_test::Invoke(device, "ReadCard"));
    ASSERT_TRUE(reader->Model().WaitForCommands(2, Ms(5000)));
    reader->Model().SetFault(Fault::None);
    ASSERT_TRUE(velt_test::Invoke(device, "WriteCard", {{"Tarjeta", "5"}}));
    velt_test::Response r;
    ASSERT_TRUE(Collect(r, 10000));
    EXPECT_EQ(r.action, "WriteCard");
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(NoAnswer(300));
    EXPECT_EQ(reader->Model().AllReceived(), "BRBRBD0000000005BS");

    // A stop in the middle of a pass ends it at once.
    reader->Model().SetFault(Fault::Silent);
    ASSERT_TRUE(velt_test::Invoke(device, "ReadCard"));
    ASSERT_TRUE(reader->Model().WaitForCommands(4, Ms(5000)));
    const auto start = Clock::now();
    UnloadPlugin();
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_EQ(reader->Model().CommandCount(), 4u);
}

TEST_F(Proxima, APulledAdapterFailsRequestsUntilAReload) {
    CardReaderSim* reader = AddReader(5);
    reader->Model().SetCard(99);
    Start(5);
    EXPECT_EQ(Call("ReadCard").code, 0);
    reader->Unplug();
    EXPECT_EQ(Call("ReadCard", {}, 5000).code, 1006);
    ASSERT_TRUE(reader->Replug());
    // The port stays the old one: every pass fails at once.
    EXPECT_EQ(Call("WriteCard", {{"Tarjeta", "3"}}, 5000).code, 1006);
    EXPECT_EQ(reader->Model().CommandCount(), 1u);
    EXPECT_EQ(EventCount("CONNECTED"), 1u);
    EXPECT_EQ(Host().EventCount(), 1u);  // never "DISCONNECTED"
    EXPECT_EQ(Status("Value"), "Ready");

    // Loaded again, the device opens the port anew.
    UnloadPlugin();
    Host().ClearEvents();
    ASSERT_NE(StartDevice("proxima"), nullptr);
    ASSERT_TRUE(Host().WaitForEvent("CONNECTED", Ms(10000)).has_value());
    velt_test::Response r = Call("ReadCard");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.ByName()["Tarjeta"], "99");
}

}  // namespace
