// The card-writer plug-in, loaded as the server loads it and driven through its driver, with
// card files written into a scratch folder.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "calamo_fixture.h"
#include "velt/errcode.h"

namespace fs = std::filesystem;
using namespace calamo_test;

namespace {

// The header's two-byte mark for a template that is present.
const std::string kMark("\x80\x01", 2);
// Built by count, because a literal of zero bytes would end at the first one.
const std::string kNoMark(2, '\0');

// Fills a template up to its fixed place of 384 bytes, so 100 bytes get 284 zeros. The input must
// not be longer: the unsigned subtraction would wrap and the string constructor throw.
std::string Padded(const std::string& bytes) {
    return bytes + std::string(384 - bytes.size(), '\0');
}

// A header-form file: card and system texts (16 each), marks of n templates, version.
std::string Header(const std::string& card, const std::string& system, size_t n,
                   const std::string& version) {
    // The result is 48 bytes: 16 + 16 + 7 marks of 2 + a version of 2. All seven marks are written
    // whatever n is, with the set ones first.
    std::string header = card + system;
    for (size_t i = 0; i < 7; ++i) header += i < n ? kMark : kNoMark;
    return header + version;
}

// Seconds added to the clock the plug-in reads (see time() below).
long long clockShift = 0;

}  // namespace

// The plug-in reads the date through time(): the test moves its clock.
extern "C" time_t time(time_t* out) {
    // Reads the clock by another call, since calling time() here would only call this function
    // again.
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const time_t t = now.tv_sec + static_cast<time_t>(clockShift);
    if (out) *out = t;
    return t;
}

TEST_F(CalamoTest, InfoAndStatus) {
    DLLDriver* device = StartDevice({{"path", Dir()}});
    const auto info = velt_test::Texts(plugin->Info());
    ASSERT_EQ(info.size(), 4u);  // no "Operation"
    EXPECT_EQ(info[0].first, "Version");
    // Only the form of the version is checked, four parts with three dots, so the test holds for
    // other version numbers.
    EXPECT_EQ(std::count(info[0].second.begin(), info[0].second.end(), '.'), 3) << info[0].second;
    // Skips the version, then compares the rest as an ordered list.
    const std::vector<std::pair<std::string, std::string>> texts(info.begin() + 1, info.end());
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Type", "CardWriter"}, {"Tech", "FILE"}, {"Maker", "VELT"}};
    EXPECT_EQ(texts, expected);

    EXPECT_TRUE(device->Ready());
    const std::vector<std::pair<std::string, std::string>> status = {{"Value", "Ready"},
                                                                     {"LastError", "0"}};
    EXPECT_EQ(velt_test::Texts(velt_test::Status(device)), status);
}

// Each request against the exact files it leaves in the folder.
TEST_F(CalamoTest, RequestsWriteExactFiles) {
    using Files = std::vector<std::pair<std::string, std::string>>;
    const std::string zeros16(16, '0');
    // The settings leave out the path, which the loop adds. The files are all that the folder may
    // hold afterwards, in the order Tree lists them.
    struct Case {
        const char* what;
        Settings settings;
        std::vector<Param> params;
        Files files;
    };
    // The file name is the card number filled with zeros on the left to LongitudTarjeta, so "123"
    // at 8 gives 00000123. Without Modo each template gets a bare file, with a letter added when
    // there are several; with Modo at 1, 2 or -1 one file holds the header and the templates, for
    // two of them 48 + 2 * 384 = 816 bytes. Marks count templates and do not follow box numbers.
    // Binary text ends at its first zero byte, so "12", zero, "34" counts as "12"; the literal is
    // split there so that \0 does not swallow the digits as octal.
    const Case cases[] = {
        {"card 123, length 8, one template of 100 bytes",
         {{"LongitudTarjeta", 8}},
         {Text("Tarjeta", "123"), Template(0, 100, '\x05')},
         {{"00000123.fng", Padded(std::string(100, '\x05'))}}},
        {"length 0 counts as 16",
         {{"LongitudTarjeta", 0}},
         {Text("Tarjeta", "123"), Template(0, 384, 'a')},
         {{"0000000000000123.fng", std::string(384, 'a')}}},
        {"length 17 counts as 16",
         {{"LongitudTarjeta", 17}},
         {Text("Tarjeta", "123"), Template(0, 384, 'a')},
         {{"0000000000000123.fng", std::string(384, 'a')}}},
        {"no length: 16",
         {},
         {Text("Tarjeta", "123"), Template(0, 384, 'a')},
         {{"0000000000000123.fng", std::string(384, 'a')}}},
        {"no card number: sixteen zeros",
         {},
         {Template(0, 1, 'a')},
         {{zeros16 + ".fng", Padded("a")}}},
        {"header: version 7, system 1234",
         {{"Modo", 1}, {"LongitudTarjeta", 8}},
         {Text("Tarjeta", "80"), Text("Sistema", "1234"), Text("Version", "7"),
          Template(0, 384, 'x')},
         {{"00000080.fng",
           Header("0000000000000080", "0000000000001234", 1, "07") + std::string(384, 'x')}}},
        {"header: version ABC keeps AB",
         {{"Modo", 1}, {"LongitudTarjeta", 2}},
         {Text("Tarjeta", "80"), Text("Version", "ABC")},
         {{"80.fng", Header("0000000000000080", zeros16, 0, "AB")}}},
        {"header: empty version gives 00",
         {{"Modo", 1}, {"LongitudTarjeta", 2}},
         {Text("Tarjeta", "81"), Text("Version", "")},
         {{"81.fng", Header("0000000000000081", zeros16, 0, "00")}}},
        {"header: long card and system numbers keep their first 16 characters",
         {{"Modo", 2}},
         {Text("Tarjeta", "ABCDEFGHIJKLMNOPQRST"), Text("Sistema", "12345678901234567890")},
         {{"ABCDEFGHIJKLMNOP.fng", Header("ABCDEFGHIJKLMNOP", "1234567890123456", 0, "00")}}},
        {"header: boxes 2 and 7 give the first two marks",
         {{"Modo", 1}, {"LongitudTarjeta", 4}},
         {Text("Tarjeta", "4321"), Template(2, 384, '\x02'), Template(7, 10, '\x07')},
         {{"4321.fng", Header("0000000000004321", zeros16, 2, "00") + std::string(384, '\x02') +
                           Padded(std::string(10, '\x07'))}}},
        {"header without templates: 48 bytes",
         {{"Modo", -1}, {"LongitudTarjeta", 4}},
         {Text("Tarjeta", "5")},
         {{"0005.fng", Header("0000000000000005", zeros16, 0, "00")}}},
        {"bare files: three templates give a, b, c; an eighth is ignored",
         {{"LongitudTarjeta", 3}},
         {Text("Tarjeta", "77"), Template(0, 384, 'a'), Template(1, 384, 'b'), Template(2, 3, 'c')},
         {{"077a.fng", std::string(384, 'a')},
          {"077b.fng", std::string(384, 'b')},
          {"077c.fng", Padded("ccc")}}},
        {"header: seven templates; the eighth (even of 500 bytes) is ignored",
         {{"Modo", 1}, {"LongitudTarjeta", 1}},
         {Text("Tarjeta", "9"), Template(0, 384, '0'), Template(1, 384, '1'), Template(2, 384, '2'),
          Template(3, 384, '3'), Template(4, 384, '4'), Template(5, 384, '5'),
          Template(6, 384, '6'), Template(7, 500, '7')},
         {{"9.fng", Header("0000000000000009", zeros16, 7, "00") + std::string(384, '0') +
                        std::string(384, '1') + std::string(384, '2') + std::string(384, '3') +
                        std::string(384, '4') + std::string(384, '5') + std::string(384, '6')}}},
        {"names taken whatever their kind: binary card number, text template",
         {{"Modo", 1}, {"LongitudTarjeta", 3}},
         {Bytes("Tarjeta", "321"),
          Bytes("Sistema", std::string("12\0"
                                       "34",
                                       5)),
          Text("TemplateX", "hello")},
         {{"321.fng",
           Header("0000000000000321", std::string(14, '0') + "12", 1, "00") + Padded("hello")}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The index of the case names its folder, so no case sees the files of another.
        const std::string folder = Dir() + std::to_string(&c - cases) + "/";
        fs::create_directory(folder);
        Settings settings = c.settings;
        settings["path"] = folder;
        DLLDriver* device = StartDevice(settings);
        EXPECT_EQ(Call(device, "WriteCard", c.params), ERR_OK);
        Files got;
        // Lists the folder instead of looking for the expected names, so an extra file or a
        // left-over temporary one fails the case too.
        for (const std::string& name : Tree(folder))
            got.emplace_back(name, ReadFile(folder + name));
        EXPECT_EQ(got, c.files);
    }
}

// Requests that write nothing, with the answer each gives.
TEST_F(CalamoTest, RefusalsWriteNothingAnywhere) {
    struct Case {
        std::string what;
        Settings settings;
        std::vector<Param> params;
        int code;
    };
    // In the 385-byte case the first template is acceptable, yet it must not leave a file either:
    // one bad size refuses the whole request.
    std::vector<Case> cases = {
        {"bare form without templates", {}, {Text("Tarjeta", "1")}, ERR_CANNOT_OPEN_FILE},
        {"template of 385 bytes, bare form",
         {},
         {Text("Tarjeta", "1"), Template(0, 10, 'a'), Template(1, 385, 'b')},
         ERR_OPERATION_FAILURE},
        {"template of 500 bytes, header form",
         {{"Modo", 1}},
         {Text("Tarjeta", "1"), Template(0, 500, 'b')},
         ERR_OPERATION_FAILURE},
    };
    // Each forbidden element at the start, in the middle and at the end of a 16-character
    // name, so that no '0' padding shields it.
    const std::string elements[] = {"/", "\\", "..", "\x01", "\n", "\x1f", "\x7f"};
    for (const std::string& e : elements) {
        // Keeps each name at exactly 16 characters. For ".." the fill is 14 letters, and the
        // second name is seven N, "..", seven N.
        const std::string fill(16 - e.size(), 'N');
        const std::string names[] = {e + fill, fill.substr(0, 7) + e + fill.substr(7), fill + e};
        for (const std::string& name : names) {
            // The template matters here: a bare request without one gives the same error, so the
            // case would pass without the name being looked at.
            cases.push_back({"name " + name,
                             {},
                             {Text("Tarjeta", name), Template(0, 8, 'z')},
                             ERR_CANNOT_OPEN_FILE});
            // The header form writes a file even without templates, so here the name alone is the
            // cause of the refusal.
            cases.push_back({"header name " + name,
                             {{"Modo", 1}},
                             {Text("Tarjeta", name)},
                             ERR_CANNOT_OPEN_FILE});
        }
    }
    // "../" as the whole name would reach the folder above.
    cases.push_back({"parent",
                     {{"LongitudTarjeta", 3}},
                     {Text("Tarjeta", "../"), Template(0, 8, 'z')},
                     ERR_CANNOT_OPEN_FILE});

    // The device writes into Dir()/cards/deep/; a faulty one would reach Dir() or further up.
    const std::string folder = Dir() + "cards/deep/";
    // Two levels below Dir(), so that a name climbing one or two folders still lands where the
    // checks below look.
    fs::create_directories(folder);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Settings settings = c.settings;
        settings["path"] = folder;
        DLLDriver* device = StartDevice(settings);
        EXPECT_EQ(Call(device, "WriteCard", c.params), c.code);
        // Lists the whole scratch folder, not just the device's own, and expects nothing but the
        // two folders made above.
        EXPECT_EQ(Tree(Dir()), (std::vector<std::string>{"cards/", "cards/deep/"}));
        // Dir() ends in a slash, so the first parent_path only drops the slash and the second
        // gives the folder above. Nothing may turn up there under "N", the letter the names are
        // filled with.
        EXPECT_EQ(Tree(fs::path(Dir()).parent_path().parent_path().string() + "/N"),
                  std::vector<std::string>{});
    }
    EXPECT_TRUE(Host().HasLogContaining("Calamo: card file name refused"));
}

// Only "WriteCard" (exactly) is an action of the device.
TEST_F(CalamoTest, OtherActionsAnswerUnknownCommand) {
    // The parameters below would make a valid card file, so only the action name can be the cause
    // of the refusal. The last two names differ from the real one by case and by a trailing blank.
    DLLDriver* device = StartDevice({{"path", Dir()}});
    for (const char* action : {"ReadFinger", "GetFinger", "IdentifyFinger", "VerifyFinger",
                               "SendFinger", "ClearFinger", "writecard", "WriteCard "}) {
        EXPECT_EQ(Call(device, action, {Text("Tarjeta", "80"), Template(0, 384, 'a')}),
                  ERR_UNKNOWN_COMMAND)
            << action;
    }
    EXPECT_TRUE(Tree(Dir()).empty());
}

// The card file appears only by a rename of a complete temporary file: a watcher of the
// folder never sees the card file created or written in place.
TEST_F(CalamoTest, CardFileArrivesWholeByRename) {
    // The old file is far longer than the new one of 48 + 384 = 432 bytes, so old content left
    // behind would show in the final comparison.
    WriteFile(Dir() + "00000080.fng", std::string(10000, 'o'));
    DLLDriver* device = StartDevice({{"path", Dir()}, {"LongitudTarjeta", 8}, {"Modo", 1}});
    // Non-blocking, so the read loop below ends once the queue is empty instead of waiting for
    // more events.
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch starts after the old file is written and the device is started, so only the events
    // of the request are recorded. IN_MOVED_FROM is not asked for; the rename therefore shows as a
    // single event under the new name.
    ASSERT_GE(inotify_add_watch(watch, Dir().c_str(),
                                IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_OPEN),
              0);
    ASSERT_EQ(Call(device, "WriteCard", {Text("Tarjeta", "80"), Template(0, 384, 'n')}), ERR_OK);

    std::vector<std::pair<uint32_t, std::string>> events;
    // The buffer is read through inotify_event pointers and so needs the alignment of that type.
    alignas(inotify_event) char buffer[8192];
    for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;) {
        for (char* p = buffer; p < buffer + n;) {
            auto* e = reinterpret_cast<inotify_event*>(p);
            events.emplace_back(e->mask & ~IN_ISDIR, e->len ? e->name : "");
            // Events vary in length: each is the fixed part followed by e->len bytes of name. A
            // fixed step would lose the start of the next one.
            p += sizeof(inotify_event) + e->len;
        }
    }
    close(watch);
    // The padded card number followed by a four-digit number, here the first, 0000.
    const std::string temporary = "000000800000.TMP";
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), std::make_pair<uint32_t>(IN_CREATE, temporary));
    EXPECT_EQ(events.back(), std::make_pair<uint32_t>(IN_MOVED_TO, std::string("00000080.fng")));
    // Every event but the last must concern the temporary file; a mere opening of the card file
    // would already fail.
    for (size_t i = 0; i + 1 < events.size(); ++i) EXPECT_EQ(events[i].second, temporary);
    EXPECT_EQ(Tree(Dir()), std::vector<std::string>{"00000080.fng"});
    EXPECT_EQ(ReadFile(Dir() + "00000080.fng"),
              Header("0000000000000080", std::string(16, '0'), 1, "00") + std::string(384, 'n'));
}

// Card files hold fingerprint templates: mode 0640 whatever the umask, also where one
// replaces a file that every user could read.
TEST_F(CalamoTest, CardFilesAreNotReadableByOtherUsers) {
    DLLDriver* device = StartDevice({{"path", Dir()}, {"LongitudTarjeta", 8}});
    // Under 0077 a file created with mode 0640 would end up as 0600, so the mode passed at
    // creation is not enough by itself to give the expected result.
    for (const mode_t mask : {0000, 0022, 0077}) {
        SCOPED_TRACE(mask);
        WriteFile(Dir() + "00000090.fng", "old");
        // Set by chmod because the mode WriteFile gives depends on the umask of the test run.
        ASSERT_EQ(chmod((Dir() + "00000090.fng").c_str(), 0666), 0);
        // The umask belongs to the whole process. The results are kept and checked only after it
        // is restored, since a failing ASSERT would leave the function with the changed mask.
        const mode_t before = umask(mask);
        const int one = Call(device, "WriteCard", {Text("Tarjeta", "90"), Template(0, 1, 'a')});
        const int two = Call(device, "WriteCard",
                             {Text("Tarjeta", "91"), Template(0, 1, 'a'), Template(1, 1, 'b')});
        umask(before);
        EXPECT_EQ(one, ERR_OK);
        EXPECT_EQ(two, ERR_OK);
        EXPECT_EQ(ReadFile(Dir() + "00000090.fng"), Padded("a"));
        for (const char* name : {"00000090.fng", "00000091a.fng", "00000091b.fng"}) {
            // The mask 07777 also covers the set-id and sticky bits, none of which may be set.
            struct stat st {};
            ASSERT_EQ(stat((Dir() + name).c_str(), &st), 0) << name;
            EXPECT_EQ(st.st_mode & 07777, 0640u) << name;
        }
    }
}

TEST_F(CalamoTest, WriteFailuresAnswerCannotOpenFile) {
    // A directory where the card file should be: 1015, and no temporary file stays.
    fs::create_directory(Dir() + "00000080.fng");
    DLLDriver* device = StartDevice({{"path", Dir()}, {"LongitudTarjeta", 8}, {"Modo", 1}});
    // The temporary file can be written, but it cannot be renamed over a directory, so the failure
    // comes at the last step.
    EXPECT_EQ(Call(device, "WriteCard", {Text("Tarjeta", "80")}), ERR_CANNOT_OPEN_FILE);
    EXPECT_EQ(Tree(Dir()), std::vector<std::string>{"00000080.fng/"});
    EXPECT_TRUE(Host().HasLogContaining("Calamo: cannot write " + Dir() + "00000080.fng"));

    // Several bare files: the others are written, the request fails, the log names the file.
    fs::create_directory(Dir() + "00000081b.fng");
    EXPECT_EQ(Call(StartDevice({{"path", Dir()}, {"LongitudTarjeta", 8}}), "WriteCard",
                   {Text("Tarjeta", "81"), Template(0, 1, 'a'), Template(1, 1, 'b'),
                    Template(2, 1, 'c')}),
              ERR_CANNOT_OPEN_FILE);
    EXPECT_EQ(Tree(Dir()), (std::vector<std::string>{"00000080.fng/", "00000081a.fng",
                                                     "00000081b.fng/", "00000081c.fng"}));
    EXPECT_TRUE(Host().HasLogContaining("Calamo: cannot write " + Dir() + "00000081b.fng"));
    EXPECT_FALSE(Host().HasLogContaining("00000081a.fng"));

    // A missing folder: nothing is created.
    EXPECT_EQ(Call(StartDevice({{"path", Dir() + "missing/inner"}}), "WriteCard",
                   {Text("Tarjeta", "82"), Template(0, 1, 'a')}),
              ERR_CANNOT_OPEN_FILE);
    // Not even the outer folder is made: the plug-in does not create the path it is given.
    EXPECT_FALSE(fs::exists(Dir() + "missing"));

    // A path over 259 characters (the folder itself exists).
    std::string deep = Dir();
    while (deep.size() < 245) deep += "dddddddddd/";
    fs::create_directories(deep);
    // Taken after the folders are made, so the comparison shows only what the request adds.
    const std::vector<std::string> before = Tree(Dir());
    EXPECT_EQ(Call(StartDevice({{"path", deep}}), "WriteCard",
                   {Text("Tarjeta", "83"), Template(0, 1, 'a')}),
              ERR_CANNOT_OPEN_FILE);
    EXPECT_EQ(Tree(Dir()), before);
}

// A left-over temporary file (from a crash) is kept while young and removed from six days on,
// except under a path holding "TOLV$".
TEST_F(CalamoTest, LeftOverTemporaryFiles) {
    const std::string keep = Dir() + "TOLV$/";
    fs::create_directory(keep);
    // The same steps run in a plain folder and in one under "TOLV$"; only the fate of the old
    // temporary file may differ.
    for (const std::string& folder : {Dir(), keep}) {
        WriteFile(folder + "000000800000.TMP", "left over");
        DLLDriver* device = StartDevice({{"path", folder}, {"LongitudTarjeta", 8}});
        // Young: kept, and the next number used.
        EXPECT_EQ(Call(device, "WriteCard", {Text("Tarjeta", "80"), Template(0, 384, 'y')}),
                  ERR_OK);
        // The number 0000 was taken, so the request had to use another one and leave this file as
        // it was.
        EXPECT_EQ(ReadFile(folder + "000000800000.TMP"), "left over");
        EXPECT_EQ(ReadFile(folder + "00000080.fng"), std::string(384, 'y'));
        // Two months on (at least 55 days as the rule counts them): removed, name used again.
        clockShift = 61 * 86400;
        EXPECT_EQ(Call(device, "WriteCard", {Text("Tarjeta", "80"), Template(0, 384, 'z')}),
                  ERR_OK);
        // Back to the real date before the next folder, whose left-over file must first count as
        // young.
        clockShift = 0;
        EXPECT_EQ(ReadFile(folder + "00000080.fng"), std::string(384, 'z'));
        // In the plain folder the old file is removed, and a new one of that name ends as the card
        // file by rename. Under "TOLV$" it must still be there.
        EXPECT_EQ(fs::exists(folder + "000000800000.TMP"), folder == keep) << folder;
    }
    EXPECT_EQ(Tree(Dir()), (std::vector<std::string>{"00000080.fng", "TOLV$/", "TOLV$/00000080.fng",
                                                     "TOLV$/000000800000.TMP"}));
}
