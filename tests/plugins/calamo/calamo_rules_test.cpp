// The card writer's rules compiled on their own: the card file layout and name, the folder
// setting, the temporary files and their left-over rule, the local write and the FTP URL path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "card_file.h"
#include "card_settings.h"
#include "ftp_session.h"
#include "local_file.h"
#include "recording_host.h"
#include "temp_file.h"
#include "test_files.h"

namespace fs = std::filesystem;
using namespace calamo;
using calamo_test::ReadFile;
using calamo_test::Tree;
using calamo_test::WriteFile;

namespace {

// Each test gets a folder of its own, made by SetUp and removed with its contents by TearDown. The
// path in dir ends in "/", so tests append file names directly, and it is set only once mkdtemp
// has succeeded.
class ScratchFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "calamo-XXXXXX").string();
        // mkdtemp writes the real name over the X characters, so it needs the string's own
        // writable buffer. A failure here ends SetUp and the test body is not run.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern + "/";
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string dir;
};

}  // namespace

TEST(CardText, RightAlignedInItsField) {
    struct Case {
        std::string value;
        size_t width;
        std::string expected;
    };
    // Short values are filled with "0" on the left. Values longer than the field lose their tail,
    // not their head: "ABC" in a field of 2 becomes "AB".
    const Case cases[] = {
        {"123", 16, "0000000000000123"},
        {"", 16, "0000000000000000"},
        {"12345678901234567890", 16, "1234567890123456"},
        {"ABCDEFGHIJKLMNOP", 16, "ABCDEFGHIJKLMNOP"},
        {"7", 2, "07"},
        {"ABC", 2, "AB"},
        {"", 2, "00"},
    };
    for (const Case& c : cases) EXPECT_EQ(RightAligned(c.value, c.width), c.expected) << c.value;
}

TEST(CardText, FileNameIsTheTailOfTheCardText) {
    const std::string card = "ABCDEFGH00000123";
    EXPECT_EQ(CardFileName(card, 8), "00000123");
    EXPECT_EQ(CardFileName(card, 1), "3");
    EXPECT_EQ(CardFileName(card, 16), card);
    // A length outside 1 to 16 falls back to the whole card text instead of failing.
    for (int outside : {0, 17, -1, 1000}) EXPECT_EQ(CardFileName(card, outside), card) << outside;
}

TEST(CardText, NamesThatLeaveTheFolderAreRefused) {
    for (const char* good : {"0000000000000080", "A", "abc.def", "x-y_z", "\xE9t\xE9"})
        EXPECT_TRUE(IsAcceptableName(good)) << good;
    // The list holds std::string because a C string would end at the zero byte of "a\0b". Two dots
    // are refused wherever they stand, as are both kinds of slash and control characters up to
    // 0x7F, while a single dot and bytes such as 0xE9 pass above.
    const std::string bad[] = {"",
                               "..",
                               "a/b",
                               "/abc",
                               "abc/",
                               "a\\b",
                               "\\abc",
                               "abc\\",
                               "a..b",
                               "..ab",
                               "ab..",
                               std::string("a\0b", 3),
                               "a\nb",
                               "a\rb",
                               "\tab",
                               "ab\x1f",
                               "a\x7f"
                               "b"};
    for (const std::string& name : bad) EXPECT_FALSE(IsAcceptableName(name)) << name;
}

TEST(CardFile, HeaderFormLayout) {
    CardData card;
    card.cardText = RightAligned("80", kNumberWidth);
    card.systemText = RightAligned("1234", kNumberWidth);
    card.versionText = RightAligned("7", kVersionWidth);
    card.AddTemplate(std::string(384, '\x02').data(), 384);
    card.AddTemplate("\x07\x07", 2);
    const std::string bytes = HeaderFormBytes(card);
    // The header takes 48 bytes: 16 for the card number, 16 for the system number, 14 for seven
    // two-byte lengths and 2 for the version. Each template then adds a block of 384.
    ASSERT_EQ(bytes.size(), 48u + 2 * 384);
    EXPECT_EQ(bytes.substr(0, 16), "0000000000000080");
    EXPECT_EQ(bytes.substr(16, 16), "0000000000001234");
    // 384 is 0x0180, stored low byte first as 80 01. The second template brought just 2 bytes, yet
    // its entry also says 384, the size after padding. The five unused entries stay zero.
    EXPECT_EQ(bytes.substr(32, 14), std::string("\x80\x01\x80\x01", 4) + std::string(10, '\0'));
    EXPECT_EQ(bytes.substr(46, 2), "07");
    EXPECT_EQ(bytes.substr(48, 384), std::string(384, '\x02'));
    EXPECT_EQ(bytes.substr(432, 384), std::string("\x07\x07", 2) + std::string(382, '\0'));

    // An empty card still gives the full 48 bytes: its text fields hold the character "0", its
    // length entries hold zero bytes.
    const std::string empty = HeaderFormBytes(CardData());
    EXPECT_EQ(empty, std::string(32, '0') + std::string(14, '\0') + "00");
}

TEST(CardFile, TemplatesBeyondSevenAreIgnoredAndLongOnesNoted) {
    CardData card;
    for (int i = 0; i < 7; ++i) card.AddTemplate("x", 1);
    card.AddTemplate(std::string(500, 'y').data(), 500);  // the eighth: ignored, whatever its size
    EXPECT_EQ(card.templates.size(), 7u);
    EXPECT_FALSE(card.templateTooLong);

    CardData longOne;
    // One byte over the 384 of a block is enough to set the flag.
    longOne.AddTemplate(std::string(385, 'z').data(), 385);
    EXPECT_TRUE(longOne.templateTooLong);
}

// Mode 0 gives one file per template, so a card without templates gives none; another mode, even a
// negative one, gives a single header-form file. In mode 0 a lone template keeps the plain name,
// and several get the letters a, b, c before the extension.
TEST(CardFile, FilesOfEachMode) {
    CardData card;
    EXPECT_TRUE(CardFiles(card, 0, "00000123").empty());
    auto header = CardFiles(card, 1, "00000123");
    ASSERT_EQ(header.size(), 1u);
    EXPECT_EQ(header[0].name, "00000123.fng");
    EXPECT_EQ(header[0].bytes.size(), 48u);
    EXPECT_EQ(CardFiles(card, -5, "N").size(), 1u);

    card.AddTemplate("a", 1);
    auto one = CardFiles(card, 0, "00000123");
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].name, "00000123.fng");
    EXPECT_EQ(one[0].bytes, std::string("a") + std::string(383, '\0'));

    card.AddTemplate("b", 1);
    card.AddTemplate("c", 1);
    auto three = CardFiles(card, 0, "00000123");
    ASSERT_EQ(three.size(), 3u);
    const char* names[] = {"00000123a.fng", "00000123b.fng", "00000123c.fng"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(three[i].name, names[i]);
        EXPECT_EQ(three[i].bytes[0], static_cast<char>('a' + i));
        EXPECT_EQ(three[i].bytes.size(), 384u);
    }
}

TEST(Settings, FolderFromPath) {
    struct Case {
        std::string value;
        std::string folder;
        bool ftp;
    };
    const std::string long259(259, 'd');
    // Only a lower-case "ftp:" in front counts as the prefix and is taken off. A "/" is then added
    // unless the value already ends in one; a closing backslash does not count, and the addition
    // may take the folder past 259 characters.
    const Case cases[] = {
        {"", "/", false},
        {"/srv/cards", "/srv/cards/", false},
        {"/srv/cards/", "/srv/cards/", false},
        {"cards", "cards/", false},
        {"c:\\cards\\", "c:\\cards\\/", false},
        {"ftp:/incoming", "/incoming/", true},
        {"ftp:/incoming/", "/incoming/", true},
        {"ftp:cards", "cards/", true},
        {"ftp:", "/", true},
        {"FTP:/incoming", "FTP:/incoming/", false},
        {long259, long259 + "/", false},
    };
    for (const Case& c : cases) {
        // The flag starts as the opposite of the expected value, so the test fails if
        // FolderFromPath leaves it unwritten in either case.
        bool ftp = !c.ftp;
        EXPECT_EQ(FolderFromPath(c.value, &ftp), c.folder) << c.value;
        EXPECT_EQ(ftp, c.ftp) << c.value;
    }
}

TEST(Settings, ReadThroughTheHost) {
    velt_test::RecordingHost host;
    Settings defaults = ReadSettings(host, "Calamo1");
    // Without a "path" setting the folder is the working directory of the process, not "/", which
    // is what an empty value gives in FolderFromPath.
    EXPECT_EQ(defaults.folder, fs::current_path().string() + "/");
    EXPECT_FALSE(defaults.ftp);
    EXPECT_EQ(defaults.mode, 0);
    EXPECT_EQ(defaults.cardLength, 16);
    EXPECT_FALSE(defaults.server || defaults.user || defaults.password);

    host.PutString("Calamo1", "path", "ftp:/incoming");
    host.PutInt("Calamo1", "Modo", 3);
    host.PutString("Calamo1", "ServidorFTP", "127.0.0.1");
    host.PutString("Calamo1", "UsuarioFTP", "writer");
    // An empty password is still a password that was set: value_or("-") below tells it from an
    // absent one, which would read as "-".
    host.PutString("Calamo1", "ClaveFTP", "");
    for (int length : {1, 8, 16, 0, 17, -3}) {
        host.PutInt("Calamo1", "LongitudTarjeta", length);
        Settings s = ReadSettings(host, "Calamo1");
        EXPECT_EQ(s.cardLength, (length >= 1 && length <= 16) ? length : 16) << length;
        EXPECT_EQ(s.folder, "/incoming/");
        EXPECT_TRUE(s.ftp);
        EXPECT_EQ(s.mode, 3);
        EXPECT_EQ(s.server.value_or("-"), "127.0.0.1");
        EXPECT_EQ(s.user.value_or("-"), "writer");
        EXPECT_EQ(s.password.value_or("-"), "");
    }

    // A value longer than the setting's buffer is cut to 259 characters, then gets its "/".
    host.PutString("Calamo2", "path", "/" + std::string(300, 'p'));
    // The "/" in front counts among the 259 characters, which leaves room for 258 of the 300
    // letters.
    EXPECT_EQ(ReadSettings(host, "Calamo2").folder, "/" + std::string(258, 'p') + "/");
    host.PutString("Calamo2", "ClaveFTP", std::string(200, 'k'));
    EXPECT_EQ(ReadSettings(host, "Calamo2").password.value_or(""), std::string(103, 'k'));
}

// The age is 365 per year plus 30 per month plus the difference in days, not a calendar count.
// From 29 January to 3 February it is 30 - 26 = 4, although five days pass.
TEST(LeftOvers, AgeCountsYearsMonthsAndDaysApart) {
    EXPECT_EQ(AgeInDays({2024, 3, 1}, {2024, 3, 6}), 5);
    EXPECT_EQ(AgeInDays({2024, 3, 1}, {2024, 3, 7}), 6);
    EXPECT_EQ(AgeInDays({2024, 1, 29}, {2024, 2, 3}), 4);
    EXPECT_EQ(AgeInDays({2023, 12, 31}, {2024, 1, 1}), 365 - 330 - 30);
    // Both instants are midnight in UTC at the start of a month, so a conversion to local time
    // behind UTC would give 1969 and January.
    EXPECT_EQ(DateOf(0).year, 1970);
    EXPECT_EQ(DateOf(86400 * 31).month, 2);
}

TEST_F(ScratchFolder, TemporaryNamesAndLeftOvers) {
    const std::string base = dir + "00000123";
    const Date today = DateOf(time(nullptr));
    std::string name, error;

    int fd = createTempFile(base, today, &name, &error);
    ASSERT_GE(fd, 0) << error;
    EXPECT_EQ(name, base + "0000.TMP");
    ASSERT_EQ(write(fd, "old", 3), 3);
    close(fd);

    // The left-over's date as the rule sees it.
    struct statx st;
    // The mask tells whether the file system supplied a creation time; without one the last
    // modification stands in for it.
    ASSERT_EQ(statx(AT_FDCWD, name.c_str(), 0, STATX_BTIME | STATX_MTIME, &st), 0);
    const Date created =
        DateOf((st.stx_mask & STATX_BTIME) ? st.stx_btime.tv_sec : st.stx_mtime.tv_sec);
    // The day may run past the end of the month. That does no harm, because the rule subtracts
    // field by field: the 30th plus 5 is day 35, still at age 5. Starting from the file's own date
    // keeps the ages exact if midnight passes during the test.
    const Date fiveDaysOn{created.year, created.month, created.day + 5};
    const Date sixDaysOn{created.year, created.month, created.day + 6};

    // Age 5: kept, and the next number is used.
    fd = createTempFile(base, fiveDaysOn, &name, &error);
    ASSERT_GE(fd, 0) << error;
    close(fd);
    EXPECT_EQ(name, base + "0001.TMP");
    EXPECT_EQ(ReadFile(base + "0000.TMP"), "old");

    // Age 6: removed and its name used again, as a new empty file.
    fd = createTempFile(base, sixDaysOn, &name, &error);
    ASSERT_GE(fd, 0) << error;
    close(fd);
    EXPECT_EQ(name, base + "0000.TMP");
    EXPECT_EQ(ReadFile(name), "");

    // Only regular files are removed: a directory or a link in the way is passed over.
    const std::string other = dir + "77";
    fs::create_directory(other + "0000.TMP");
    // The link points to nothing, so a creation that followed it would make "elsewhere"; the last
    // check of this test rules that out.
    fs::create_symlink(dir + "elsewhere", other + "0001.TMP");
    fd = createTempFile(other, sixDaysOn, &name, &error);
    ASSERT_GE(fd, 0) << error;
    close(fd);
    EXPECT_EQ(name, other + "0002.TMP");
    EXPECT_TRUE(fs::is_directory(other + "0000.TMP"));
    EXPECT_TRUE(fs::is_symlink(other + "0001.TMP"));
    EXPECT_FALSE(fs::exists(dir + "elsewhere"));
}

// A left-over one year old is far past the six days that remove it elsewhere, but in a folder
// named "TOLV$" it stays and the next number is taken.
TEST_F(ScratchFolder, LeftOversUnderTolvAreKept) {
    const std::string folder = dir + "TOLV$/";
    fs::create_directory(folder);
    WriteFile(folder + "9990000.TMP", "kept");
    const Date today = DateOf(time(nullptr));
    std::string name, error;
    int fd =
        createTempFile(folder + "999", {today.year + 1, today.month, today.day}, &name, &error);
    ASSERT_GE(fd, 0) << error;
    close(fd);
    EXPECT_EQ(name, folder + "9990001.TMP");
    EXPECT_EQ(ReadFile(folder + "9990000.TMP"), "kept");
}

TEST_F(ScratchFolder, FailuresOtherThanATakenNameEndAtOnce) {
    const Date today = DateOf(time(nullptr));
    std::string name, error;
    // A missing folder: nothing is created, no further name tried.
    EXPECT_EQ(createTempFile(dir + "missing/123", today, &name, &error), -1);
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(fs::exists(dir + "missing"));
    // A path beyond 259 characters.
    const std::string longBase = dir + std::string(259 - dir.size() - 7, 'n');
    error.clear();
    EXPECT_EQ(createTempFile(longBase, today, &name, &error), -1);
    EXPECT_EQ(error, "path too long");
    EXPECT_TRUE(Tree(dir).empty());
    // Eight characters fit exactly.
    const std::string fits = dir + std::string(259 - dir.size() - 8, 'f');
    int fd = createTempFile(fits, today, &name, &error);
    ASSERT_GE(fd, 0) << error;
    close(fd);
    EXPECT_EQ(name.size(), 259u);
}

TEST_F(ScratchFolder, LocalWriteReplacesTheTargetWhole) {
    const Date today = DateOf(time(nullptr));
    std::string error;
    // The old content is much longer than the new, so writing over it without cutting it off would
    // leave a tail that the comparison shows.
    WriteFile(dir + "00000080.fng", std::string(5000, 'o'));
    ASSERT_TRUE(WriteLocalFile(dir + "00000080", dir + "00000080.fng", "new bytes", today, &error))
        << error;
    EXPECT_EQ(ReadFile(dir + "00000080.fng"), "new bytes");
    EXPECT_EQ(Tree(dir), std::vector<std::string>{"00000080.fng"});
    // Written under a umask that leaves everything: readable by the owner and group only.
    const mode_t mask = umask(0);
    const bool again =
        WriteLocalFile(dir + "00000080", dir + "00000080.fng", "newer", today, &error);
    umask(mask);
    ASSERT_TRUE(again) << error;
    struct stat st {};
    ASSERT_EQ(stat((dir + "00000080.fng").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // A directory where the target should be: refused, and no temporary file stays.
    fs::create_directory(dir + "00000081.fng");
    EXPECT_FALSE(WriteLocalFile(dir + "00000081", dir + "00000081.fng", "x", today, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(Tree(dir), (std::vector<std::string>{"00000080.fng", "00000081.fng/"}));

    // A target beyond 259 characters.
    const std::string longName = dir + std::string(259 - dir.size() - 3, 'l');
    EXPECT_FALSE(WriteLocalFile(dir + "l", longName + ".fng", "x", today, &error));
    EXPECT_EQ(error, "path too long");
}

TEST(FtpUrl, RemotePathAndHost) {
    // In an FTP URL a plain leading slash only separates the host from a path relative to the
    // login folder. Writing it as %2F makes the path start at the root, while "cards/" stays
    // relative.
    EXPECT_EQ(RemotePath("/incoming/", "00000080.fng"), "%2Fincoming/00000080.fng");
    EXPECT_EQ(RemotePath("/", "1.fng"), "%2F1.fng");
    EXPECT_EQ(RemotePath("cards/", "1.fng"), "cards/1.fng");
    // Repeated slashes shrink to one. Characters with a meaning in a URL, and bytes outside plain
    // ASCII, are percent-encoded, while the slashes between folders stay.
    EXPECT_EQ(RemotePath("/a//b c/", "x#?%.fng"), "%2Fa/b%20c/x%23%3F%25.fng");
    EXPECT_EQ(RemotePath("/d\r\n/", "\xE9.fng"), "%2Fd%0D%0A/%E9.fng");

    EXPECT_EQ(UrlHost("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(UrlHost("ftp.example-site.test"), "ftp.example-site.test");
    // An IPv6 address gets the brackets a URL needs, unless it has them already. An empty result
    // means refused, which includes a host with a port or a user name.
    EXPECT_EQ(UrlHost("::1"), "[::1]");
    EXPECT_EQ(UrlHost("[::1]"), "[::1]");
    for (const char* bad : {"", "host/path", "user@host", "host:21", "a b", "[::1", "h?x", "h#"})
        EXPECT_EQ(UrlHost(bad), "") << bad;
}
