// The document-folder plug-in, loaded as the server loads it and driven through its driver.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "folium_fixture.h"
#include "velt/errcode.h"

namespace fs = std::filesystem;
using namespace folium_test;

namespace {

const char kDoc[] = "<Document><DNI_NUMBER>99000001R</DNI_NUMBER></Document>\n";

// The factor 37 is odd, so any 256 bytes in a row hold every byte value once, NUL included. The
// first ones are 11, 48 and 85.
std::string Binary(size_t n) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 37 + 11) & 0xff);
    return bytes;
}

void MakeSocket(const std::string& path) {
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path is a small fixed array and strcpy does not check its size, so a long temporary
    // folder has to fail here. A failed ASSERT leaves just this helper, not the test that called
    // it.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(s);
}

}  // namespace

TEST_F(FoliumTest, InfoAndStatus) {
    DLLDriver* device = StartDevice(Dir());
    std::vector<std::pair<std::string, std::string>> got = velt_test::Texts(plugin->Info());
    ASSERT_EQ(got.size(), 4u);  // no "Operation"
    EXPECT_EQ(got[0].first, "Version");
    // The version text itself is not compared, just its shape: three dots, so four parts.
    EXPECT_EQ(std::count(got[0].second.begin(), got[0].second.end(), '.'), 3) << got[0].second;
    // The version was checked above, so the exact comparison starts at the second entry.
    std::vector<std::pair<std::string, std::string>> texts(got.begin() + 1, got.end());
    std::vector<std::pair<std::string, std::string>> expected = {
        {"Type", "DocumentReader"}, {"Tech", "FILE"}, {"Maker", "VELT"}};
    EXPECT_EQ(texts, expected);

    EXPECT_TRUE(device->Ready());
    VECTOR_PARAMETERS status;
    device->getStatus(status);
    ASSERT_EQ(status.Count(), 2);
    EXPECT_STREQ(status.Get(0)->name, "Value");
    EXPECT_STREQ(status.Get(0)->data, "Ready");
    EXPECT_STREQ(status.Get(1)->name, "LastError");
    EXPECT_STREQ(status.Get(1)->data, "0");
    status.Clear();
    char text[1024] = {};
    device->getErrorDescription(text, 1, nullptr);
    EXPECT_STREQ(text, "");
}

TEST_F(FoliumTest, EmptyOrMissingFolderAnswers1015) {
    // Neither name ends in ".xml", so a folder that does hold files still answers as an empty one.
    Write("notes.txt", "not a document");
    Write("a.xml.bak", "not a document either");
    DLLDriver* empty = StartDevice(Dir());
    // Starting on a folder that does not exist succeeds; the trouble shows in the answer to the
    // read, with the same code as for an empty folder.
    DLLDriver* missing = StartDevice(Dir() + "no-such-folder/");
    for (DLLDriver* device : {empty, missing}) {
        Answer a = Call(device, "ReadDocument");
        ASSERT_TRUE(a.received);
        EXPECT_EQ(a.action, "ReadDocument");
        EXPECT_EQ(a.code, ERR_CANNOT_OPEN_FILE);
        EXPECT_TRUE(a.params.empty());
    }
}

TEST_F(FoliumTest, DocumentWithoutPhotoGivesTwoParameters) {
    Write("0001.xml", kDoc);
    DLLDriver* device = StartDevice(Dir());
    Answer a = Call(device, "ReadDocument");
    ASSERT_TRUE(a.received);
    EXPECT_EQ(a.action, "ReadDocument");
    EXPECT_EQ(a.code, ERR_OK);
    // The order is fixed: the id first, then the document. Both are of type 0, while a photo, when
    // there is one, comes third with type 1.
    ASSERT_EQ(a.params.size(), 2u);
    EXPECT_EQ(a.params[0].name, "DocumentId");
    EXPECT_EQ(a.params[0].type, 0);
    EXPECT_EQ(a.params[0].bytes, "0001");
    EXPECT_EQ(a.params[1].name, "Document");
    EXPECT_EQ(a.params[1].type, 0);
    EXPECT_EQ(a.params[1].bytes, Cdata(kDoc));
    // Reading leaves the document where it was.
    EXPECT_TRUE(Exists("0001.xml"));
}

// Documents come in listing order (names without regard to case) and the same one comes
// again until it is erased.
TEST_F(FoliumTest, QueueOrderAndErase) {
    // The files are created out of order and with mixed case, so neither creation order nor plain
    // byte order, which would put "B.xml" and "D.XML" first, gives the expected queue.
    for (const char* name : {"c.xml", "B.xml", "a.xml", "D.XML"}) Write(name, name);
    DLLDriver* device = StartDevice(Dir());
    const std::vector<std::string> order = {"a", "B", "c", "D"};
    for (const std::string& id : order) {
        EXPECT_EQ(ReadId(device), id);
        EXPECT_EQ(ReadId(device), id);  // not removed by reading
        // Erasing the front document is what lets the next one come up in the following round.
        Answer erase = Call(device, "EraseDocument", {{"DocumentId", id}});
        ASSERT_TRUE(erase.received);
        EXPECT_EQ(erase.action, "EraseDocument");
        EXPECT_EQ(erase.code, ERR_OK) << id;
        EXPECT_TRUE(erase.params.empty());
    }
    int code = 0;
    // ReadId gives an empty id when the read fails, so the code is checked as well to tell why.
    EXPECT_EQ(ReadId(device, &code), "");
    EXPECT_EQ(code, ERR_CANNOT_OPEN_FILE);
    EXPECT_TRUE(fs::is_empty(Dir()));
}

TEST_F(FoliumTest, PhotoFoundWithoutRegardToCase) {
    const std::string jpeg = ReadFile(DEMO_PHOTO);
    // Later on the photo is compared with this same string, so an empty or wrong demo file would
    // go unnoticed without these checks. 0xFF is the first byte of any JPEG.
    ASSERT_GT(jpeg.size(), 100u);
    ASSERT_EQ(static_cast<unsigned char>(jpeg[0]), 0xFF);
    const std::string big = Binary(300000);
    struct Case {
        const char* photoName;
        std::string bytes;
        // The refused names are near misses: another extension, no underscore, another document's
        // id, and a suffix after ".jpg". For those the document must still arrive, just without a
        // third parameter.
        bool delivered;
    } cases[] = {
        {"0001_foto.jpg", jpeg, true},
        {"0001_FOTO.JPG", jpeg, true},
        {"0001_Foto.Jpg", big, true},
        {"0001_foto.jpg", std::string(), true},  // an empty photo is still the photo
        {"0001_foto.jpeg", jpeg, false},
        {"0001foto.jpg", jpeg, false},
        {"0002_foto.jpg", jpeg, false},
        {"0001_foto.jpg.tmp", jpeg, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.photoName);
        // The folder is emptied for each case. A "0001_foto.jpg" left from an earlier one would be
        // found as the photo and spoil the cases that expect none.
        fs::remove_all(Dir());
        fs::create_directory(Dir());
        Write("0001.xml", kDoc);
        Write(c.photoName, c.bytes);
        DLLDriver* device = StartDevice(Dir());
        Answer a = Call(device, "ReadDocument");
        ASSERT_TRUE(a.received);
        ASSERT_EQ(a.code, ERR_OK);
        ASSERT_EQ(a.params.size(), c.delivered ? 3u : 2u);
        // Without a photo there is no third parameter, and reading params[2] would run past the
        // end.
        if (!c.delivered) continue;
        EXPECT_EQ(a.params[2].name, "Foto");
        EXPECT_EQ(a.params[2].type, 1);
        EXPECT_EQ(a.params[2].bytes, c.bytes);
    }
}

TEST_F(FoliumTest, ExactPhotoNameWinsAndUnreadablePhotoIsLeftOut) {
    Write("0001.xml", kDoc);
    // Both names match without regard to case, and this one sorts first by its bytes. A search
    // that took the first match in sorted order would deliver "other".
    Write("0001_FOTO.jpg", "other");
    Write("0001_foto.jpg", "exact");
    fs::create_directory(Dir() + "0002_foto.jpg");
    Write("0002.xml", kDoc);
    ::mkfifo((Dir() + "0003_foto.jpg").c_str(), 0600);
    Write("0003.xml", kDoc);
    DLLDriver* device = StartDevice(Dir());

    Answer a = Call(device, "ReadDocument");
    ASSERT_EQ(a.params.size(), 3u);
    EXPECT_EQ(a.params[2].bytes, "exact");

    // The erase takes the delivered photo with the document.
    EXPECT_EQ(Call(device, "EraseDocument", {{"DocumentId", "0001"}}).code, ERR_OK);
    EXPECT_FALSE(Exists("0001_foto.jpg"));

    // Each document is erased after its read so that the next id reaches the front of the queue.
    // Both erases answer ERR_OK although the entry with the photo's name stays behind.
    for (const char* id : {"0002", "0003"}) {
        Answer b = Call(device, "ReadDocument");
        ASSERT_EQ(b.code, ERR_OK);
        ASSERT_EQ(b.params.size(), 2u) << id;  // a photo that is no file is left out
        EXPECT_EQ(b.params[0].bytes, id);
        EXPECT_EQ(Call(device, "EraseDocument", {{"DocumentId", id}}).code, ERR_OK);
    }
    // Only regular files are erased.
    EXPECT_TRUE(Exists("0002_foto.jpg"));
    EXPECT_TRUE(Exists("0003_foto.jpg"));
}

// Entries that are not regular files, and files whose name cannot be a document id, are
// passed over; the first real document after them is delivered.
TEST_F(FoliumTest, OnlyRegularDocumentFilesAreRead) {
    // The folder lies inside the served one, but its file is not an entry of the served folder
    // itself. The link d.xml points at that file, so a device that followed links would deliver
    // "secret".
    const std::string outside = Dir() + "outside/";
    fs::create_directory(outside);
    std::string target = outside + "secret.xml";
    { std::ofstream(target) << "secret"; }
    fs::create_directory(Dir() + "a.xml");
    ASSERT_EQ(::mkfifo((Dir() + "b.xml").c_str(), 0600), 0);
    MakeSocket(Dir() + "c.xml");
    fs::create_symlink(target, Dir() + "d.xml");
    // This link points at nothing, so following it would fail as well.
    fs::create_symlink(Dir() + "missing", Dir() + "e.xml");
    Write(".xml", "no id");
    // With 60 characters this id is one too long; the 59 of the last file are the longest that
    // pass.
    Write(std::string(60, 'f') + ".xml", "id too long");
    Write("g\\h.xml", "a backslash cannot be named in a request");
    Write("i\x01.xml", "nor can a control character");
    // The name starts with 'z' to sort last, so the read has to get past all the other entries
    // before it finds this one.
    Write(std::string(59, 'z') + ".xml", "longest id");
    DLLDriver* device = StartDevice(Dir());

    Answer a = Call(device, "ReadDocument");
    ASSERT_TRUE(a.received);  // the FIFO did not block the device
    ASSERT_EQ(a.code, ERR_OK);
    EXPECT_EQ(a.params[0].bytes, std::string(59, 'z'));
    EXPECT_EQ(a.params[1].bytes, Cdata("longest id"));

    EXPECT_EQ(Call(device, "EraseDocument", {{"DocumentId", std::string(59, 'z')}}).code, ERR_OK);
    // With its one real document erased the folder still holds many entries, yet it answers as an
    // empty one does.
    Answer none = Call(device, "ReadDocument");
    EXPECT_EQ(none.code, ERR_CANNOT_OPEN_FILE);
    EXPECT_TRUE(none.params.empty());
    // The link's target must survive both the reads and the erase.
    EXPECT_EQ(ReadFile(target), "secret");
}

TEST_F(FoliumTest, UnreadableDocumentIsPassedOver) {
    if (geteuid() == 0) GTEST_SKIP() << "file permissions do not bind the superuser";
    Write("a.xml", "locked");
    Write("b.xml", "open");
    // Mode 0 takes away the right to read a.xml. That file sorts first, so getting "b" proves that
    // the device went on after the failed open instead of reporting an error.
    ASSERT_EQ(chmod((Dir() + "a.xml").c_str(), 0), 0);
    DLLDriver* device = StartDevice(Dir());
    EXPECT_EQ(ReadId(device), "b");
}

TEST_F(FoliumTest, DocumentTextIsDeliveredWholeAndSafely) {
    std::string large;
    while (large.size() < 20000) large += "<Line>" + std::to_string(large.size()) + "</Line>\n";
    struct Case {
        // The third content is given with its length of 12, because the plain literal would end at
        // the NUL and the bytes after it would never reach the file. The delivered text stops
        // after "<x>". An empty file is still a document and gives an empty section.
        std::string content, document;
    } cases[] = {
        {large, Cdata(large)},                                     // beyond 4083 bytes
        {"<x>a]]>b</x>", "<![CDATA[<x>a]]]]><![CDATA[>b</x>]]>"},  // cannot end the section
        {std::string("<x>\0tail</x>", 12), Cdata("<x>")},          // a NUL ends the text
        {std::string(), Cdata("")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content.substr(0, 20));
        fs::remove_all(Dir());
        fs::create_directory(Dir());
        Write("doc.xml", c.content);
        DLLDriver* device = StartDevice(Dir());
        Answer a = Call(device, "ReadDocument");
        ASSERT_EQ(a.code, ERR_OK);
        ASSERT_EQ(a.params.size(), 2u);
        EXPECT_EQ(a.params[1].bytes, c.document);
    }
}

// "DocumentId" of an erase names one file of the folder; anything else is refused and
// nothing is deleted.
TEST_F(FoliumTest, EraseRefusesIdsThatReachElsewhere) {
    // One device serves this folder and another its parent, so an id with ".." has real files
    // above it and an id with "sub/" has real files below.
    const std::string sub = Dir() + "sub/";
    fs::create_directory(sub);
    // The files named with 59 letters are there to catch shortening: were an id of 60 or 70
    // letters cut to the limit instead of refused, it would name them and they would vanish. The
    // file with the full 70 letters shows that the id is refused even though its document exists.
    const std::string long70(70, 'L');
    const std::string files[] = {"sub/doc.xml",
                                 "sub/doc_foto.jpg",
                                 ".xml",
                                 "_foto.jpg",
                                 "back\\slash.xml",
                                 "tab\t.xml",
                                 long70.substr(0, 59) + ".xml",
                                 long70.substr(0, 59) + "_foto.jpg",
                                 long70 + ".xml"};
    for (const std::string& f : files) Write(f, "keep");
    DLLDriver* folder = StartDevice(sub);
    DLLDriver* device = StartDevice(Dir());

    struct Case {
        const char* what;
        DLLDriver* device;
        // A missing parameter and an empty one are different requests. Taken literally, an empty
        // id would name ".xml" and "_foto.jpg", which both exist in the folder.
        bool withId;
        std::string id;
    } cases[] = {
        {"no DocumentId", device, false, ""},
        {"empty id", device, true, ""},
        {"dot", device, true, "."},
        {"dot dot", folder, true, ".."},
        {"parent path", folder, true, "../.xml"},
        {"parent path 2", folder, true, "../" + long70.substr(0, 56)},
        {"sub folder", device, true, "sub/doc"},
        {"absolute", device, true, sub + "doc"},
        {"backslash", device, true, "back\\slash"},
        {"control", device, true, "tab\t"},
        {"70 characters", device, true, long70},
        {"60 characters", device, true, long70.substr(0, 60)},
    };
    // "parent path 2" has 3 + 56 = 59 characters, so it is within the length limit and has to be
    // refused for its slash.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Params params;
        if (c.withId) params.push_back({"DocumentId", c.id});
        Answer a = Call(c.device, "EraseDocument", params);
        ASSERT_TRUE(a.received);
        EXPECT_EQ(a.code, ERR_CANNOT_OPEN_FILE);
        EXPECT_TRUE(a.params.empty());
        // The whole list is checked after every case, since a wrongly accepted id could delete a
        // file other than the one it seems to name.
        for (const std::string& f : files) EXPECT_TRUE(Exists(f)) << f;
    }
}

// Names in the folder are matched without regard to case, the exact name first.
TEST_F(FoliumTest, EraseOutcomes) {
    Write("A.XML", "upper");
    Write("A_foto.jpg", "photo");
    Write("b.xml", "lower");
    Write("B.xml", "upper");
    Write("orphan_foto.jpg", "photo without document");
    Write("x.txt", "not a document");
    fs::create_directory(Dir() + "dir.xml");
    Write("target.xml", "target");
    fs::create_symlink(Dir() + "target.xml", Dir() + "link.xml");
    DLLDriver* device = StartDevice(Dir());

    struct Case {
        // The cases run in order on one folder and build on each other. "a" takes A.XML and its
        // photo, so "A" then finds nothing. The first "b" takes b.xml by its exact name, and the
        // second takes B.xml, the match left when case is ignored.
        std::string id;
        int code;
        // The two lists are checked whatever the code is: "orphan" answers an error because there
        // is no document, yet its photo must be gone. "link" must leave both the link and its
        // target, and "target" can then still be erased under its own name.
        std::vector<std::string> gone, kept;
    } cases[] = {
        {"a", ERR_OK, {"A.XML", "A_foto.jpg"}, {"b.xml", "B.xml"}},
        {"A", ERR_CANNOT_OPEN_FILE, {}, {"b.xml", "B.xml"}},  // already gone
        {"b", ERR_OK, {"b.xml"}, {"B.xml"}},                  // the exact name first
        {"b", ERR_OK, {"B.xml"}, {}},
        {"orphan", ERR_CANNOT_OPEN_FILE, {"orphan_foto.jpg"}, {}},  // its photo goes all the same
        {"x", ERR_CANNOT_OPEN_FILE, {}, {"x.txt"}},
        {"dir", ERR_CANNOT_OPEN_FILE, {}, {"dir.xml"}},
        {"link", ERR_CANNOT_OPEN_FILE, {}, {"link.xml", "target.xml"}},
        {"target", ERR_OK, {"target.xml"}, {"link.xml"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        Answer a = Call(device, "EraseDocument", {{"DocumentId", c.id}});
        ASSERT_TRUE(a.received);
        EXPECT_EQ(a.code, c.code);
        EXPECT_TRUE(a.params.empty());
        for (const std::string& f : c.gone) EXPECT_FALSE(Exists(f)) << f;
        for (const std::string& f : c.kept) EXPECT_TRUE(Exists(f)) << f;
    }
}

TEST_F(FoliumTest, UnknownActionsAnswer1005) {
    Write("a.xml", "doc");
    DLLDriver* device = StartDevice(Dir());
    // Action names are compared with regard to case, and the answer repeats the name as it was
    // sent. The id "a" goes along on purpose: if "ERASEDOCUMENT" were taken for an erase, a.xml
    // would be deleted and the last check would fail.
    for (const char* action : {"readdocument", "ERASEDOCUMENT", "Read", "Capture"}) {
        Answer a = Call(device, action, {{"DocumentId", "a"}});
        ASSERT_TRUE(a.received) << action;
        EXPECT_EQ(a.action, action);
        EXPECT_EQ(a.code, ERR_UNKNOWN_COMMAND) << action;
        EXPECT_TRUE(a.params.empty());
    }
    EXPECT_TRUE(Exists("a.xml"));
}

TEST_F(FoliumTest, FolderSettingForms) {
    // Without the final separator.
    fs::create_directory(Dir() + "plain");
    { std::ofstream(Dir() + "plain/p.xml") << "plain"; }
    // A folder of 259 characters, given without its final separator.
    std::string deep = Dir();
    while (deep.size() + 61 < 259) deep += std::string(60, 'd') + "/";
    // The loop adds 61 characters at a time while the result stays under 259, which leaves 1 to 61
    // for this last part. From a folder of 30 characters it goes to 91, 152 and 213, and 46
    // letters fill the rest. Splitting the path this way keeps each added name well under the 255
    // bytes a file name may have on Linux.
    deep += std::string(259 - deep.size(), 'e');
    ASSERT_EQ(deep.size(), 259u);
    ASSERT_NE(deep.back(), '/');
    fs::create_directories(deep);
    { std::ofstream(deep + "/q.xml") << "deep"; }
    DLLDriver* plain = StartDevice(Dir() + "plain");
    DLLDriver* deepDevice = StartDevice(deep);
    EXPECT_EQ(ReadId(plain), "p");
    EXPECT_EQ(ReadId(deepDevice), "q");
    // Erasing builds its path from the same long folder, so it is tried here as well as reading.
    EXPECT_EQ(Call(deepDevice, "EraseDocument", {{"DocumentId", "q"}}).code, ERR_OK);
    EXPECT_FALSE(fs::exists(deep + "/q.xml"));
}

TEST_F(FoliumTest, WithoutPathSettingTheCurrentFolderIsUsed) {
    Write("here.xml", "here");
    const fs::path before = fs::current_path();
    // The current folder belongs to the whole process. It is changed before the device starts and
    // kept until the read is done, then put back before the checks, so a failing check cannot
    // leave later tests in a folder that no longer exists.
    fs::current_path(Dir());
    DLLDriver* device = StartDevice("", false);
    int code = -1;
    std::string id = ReadId(device, &code);
    fs::current_path(before);
    EXPECT_EQ(code, ERR_OK);
    EXPECT_EQ(id, "here");
}

// One library serves several devices, each on its own folder.
TEST_F(FoliumTest, TwoDevicesKeepTheirFolders) {
    fs::create_directory(Dir() + "one");
    fs::create_directory(Dir() + "two");
    {
        // Each temporary stream closes at the end of its own statement, so both files are complete
        // before the devices start.
        std::ofstream(Dir() + "one/first.xml") << "1";
        std::ofstream(Dir() + "two/second.xml") << "2";
    }
    DLLDriver* one = StartDevice(Dir() + "one/");
    DLLDriver* two = StartDevice(Dir() + "two/");
    EXPECT_NE(one->getDeviceId(), two->getDeviceId());
    EXPECT_EQ(ReadId(one), "first");
    EXPECT_EQ(ReadId(two), "second");
    // "first" exists in the other device's folder alone. The erase must fail here, and the read
    // after it shows that the document is still there.
    EXPECT_EQ(Call(two, "EraseDocument", {{"DocumentId", "first"}}).code, ERR_CANNOT_OPEN_FILE);
    EXPECT_EQ(ReadId(one), "first");
}

// An idle device picks a request up at once instead of at the end of its idle pause.
TEST_F(FoliumTest, IdleDeviceAnswersWithoutWaitingOutItsPause) {
    Write("a.xml", "a");
    DLLDriver* device = StartDevice(Dir());
    // One read comes before the measurement, so starting the device is not part of the times.
    ASSERT_EQ(ReadId(device), "a");
    std::vector<double> ms;
    for (int i = 0; i < 15; ++i) {
        auto start = std::chrono::steady_clock::now();
        Answer a = Call(device, "ReadDocument");
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
        ASSERT_EQ(a.code, ERR_OK);
        // The pause lets the device go idle again and shifts the moment at which the next request
        // arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(7));
    }
    std::sort(ms.begin(), ms.end());
    // The median of 15 values is index 7, the eighth smallest. Up to seven slow answers on a busy
    // machine do not fail the test, but a device that regularly slept through its pause would.
    EXPECT_LT(ms[ms.size() / 2], 30.0);
}
