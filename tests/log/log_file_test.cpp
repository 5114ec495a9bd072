// The trace log: line format, what is and is not expanded, the file it writes and refuses.
#include "log/log_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "foreign_file.h"
#include "platform/registry.h"

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The lines of a text (each keeps its CR).
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class LogFile : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/velt-log-XXXXXX";
        dir = mkdtemp(pattern);
        path = dir + "/trace.log";
        log.SetPath(path.c_str());
        log.SetTag("VELTDrv");
        log.SetClock([this] { return now; });
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Lets the time pass after which the log looks at its path again.
    void PassCheckInterval() { now += CLogFile::kPathCheckInterval; }

    std::string dir, path;
    CLogFile::Clock::time_point now = CLogFile::Clock::now();
    CLogFile log;
};

// The seconds of the precise wall clock the log stamps its lines with (time() reads a
// coarser clock that can lag behind it across a second's turn).
time_t WallSeconds() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

TEST_F(LogFile, LineFormat) {
    // Two lines, the second in a later second than the first: each carries the local time of
    // its own call, not a stamp kept from the line before.
    std::regex line(
        R"((\d\d)-(\d\d)-(\d{4}) (\d\d):(\d\d):(\d\d)\.(\d{3}) \[VELTDr\]>Server::Salir\r\n)");
    time_t previous = 0;
    for (int k = 0; k < 2; ++k) {
        if (k > 0)
            while (WallSeconds() == previous)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::filesystem::remove(path);
        PassCheckInterval();
        time_t before = WallSeconds();
        log.WriteLine("Server::%s", "Salir");
        time_t after = WallSeconds();
        previous = after;
        std::string text = ReadAll(path);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, line)) << text;
        tm stamp{};
        stamp.tm_mday = std::stoi(m[1]);
        stamp.tm_mon = std::stoi(m[2]) - 1;
        stamp.tm_year = std::stoi(m[3]) - 1900;
        stamp.tm_hour = std::stoi(m[4]);
        stamp.tm_min = std::stoi(m[5]);
        stamp.tm_sec = std::stoi(m[6]);
        stamp.tm_isdst = -1;
        time_t t = mktime(&stamp);
        EXPECT_GE(t, before) << text;
        EXPECT_LE(t, after) << text;
    }
}

TEST_F(LogFile, TagIsPrintedInSixColumns) {
    struct Case {
        const char* tag;
        const char* shown;
    } cases[] = {{"VELTDrv", "[VELTDr]>"},
                 {"ab", "[    ab]>"},
                 {"", "[      ]>"},
                 {"ABCDEFGHIJKLMNOP", "[ABCDEF]>"}};
    for (const Case& c : cases) {
        std::filesystem::remove(path);
        PassCheckInterval();
        log.SetTag(c.tag);
        log.WriteText("x");
        std::string text = ReadAll(path);
        EXPECT_EQ(text.substr(24), std::string(c.shown) + "x\r\n") << c.tag;
    }
}

TEST_F(LogFile, WriteTextExpandsNothing) {
    log.WriteText("100%d %s done");
    log.WriteLine("%d%%", 7);
    std::string text = ReadAll(path);
    size_t second = text.find("\r\n") + 2;
    EXPECT_EQ(text.substr(33, second - 33), "100%d %s done\r\n");
    EXPECT_EQ(text.substr(second + 33), "7%\r\n");
}

TEST_F(LogFile, TextIsCutAt1024Characters) {
    log.WriteText(std::string(3000, 'a').c_str());
    log.WriteLine("%s", std::string(1500, 'b').c_str());
    std::string text = ReadAll(path);
    size_t first = text.find("\r\n");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(first, 33u + 1024u);
    EXPECT_EQ(text.size(), 2 * (33u + 1024u + 2u));
    EXPECT_EQ(text.substr(text.size() - 4), "bb\r\n");
}

TEST_F(LogFile, SpanishBytesAreKept) {
    log.WriteLine("No se detectaran cambios en la configuraci\xF3n de dispositivo %s", "Folium1");
    std::string text = ReadAll(path);
    EXPECT_NE(text.find("configuraci\xF3n de dispositivo Folium1\r\n"), std::string::npos);
}

TEST_F(LogFile, FileIsPrivateAndRecreatedAfterDeletion) {
    log.WriteText("one");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::filesystem::remove(path);
    PassCheckInterval();
    log.WriteText("two");
    std::string text = ReadAll(path);
    EXPECT_EQ(text.find("one"), std::string::npos);
    EXPECT_NE(text.find(">two\r\n"), std::string::npos);
}

TEST_F(LogFile, SymbolicLinkInItsPlaceIsRefused) {
    std::string target = dir + "/victim";
    std::ofstream(target) << "keep";
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    testing::internal::CaptureStderr();
    log.WriteText("line");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ReadAll(target), "keep");
    EXPECT_EQ(err, "Trace log " + path + " not written: is a symbolic link; its lines are lost\n");
    // The next line, once the link is gone, is written.
    std::filesystem::remove(path);
    log.WriteText("line");
    EXPECT_NE(ReadAll(path).find(">line\r\n"), std::string::npos);
}

// Runs the work on a thread of its own; false when it has not ended within the time (the
// thread is then left behind: it waits for something that does not come).
bool EndsWithin(std::function<void()> work, std::chrono::milliseconds limit) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([work, done] {
        work();
        *done = true;
    }).detach();
    auto until = std::chrono::steady_clock::now() + limit;
    while (!*done && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return *done;
}

// Whatever lies at the path instead of a regular file, when the log starts or put there
// while it runs: no line waits for it or goes into it, and the refusal is reported once
// (not for every line), then again after a line has been written in between.
TEST_F(LogFile, OnlyARegularFileIsWrittenAndARefusalIsReportedOnce) {
    const std::string target = dir + "/victim";
    int reader = -1;
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* why;
    } cases[] = {
        {"symbolic link",
         [&] {
             std::ofstream(target, std::ios::trunc) << "keep";
             ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
         },
         "is a symbolic link"},
        {"FIFO without a reader", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, "is a FIFO"},
        {"FIFO with a reader",
         [&] {
             ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
             reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
             ASSERT_GE(reader, 0);
         },
         "is a FIFO"},
        {"folder", [&] { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }, "is a folder"},
        {"file of another user",
         [&] {
             std::string why;
             ASSERT_TRUE(MakeForeignFile(path, "keep", &why)) << why;
         },
         "is owned by another user"},
    };
    std::string why;
    const bool foreignFiles = MakeForeignFile(dir + "/probe", "", &why);
    if (!foreignFiles) std::cout << "no file of another user: " << why << "\n";
    const std::string report = "Trace log " + path + " not written: ";
    for (const Case& c : cases) {
        if (!foreignFiles && std::string(c.why) == "is owned by another user") continue;
        for (bool running : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (running ? ", put there while running" : ""));
            std::filesystem::remove_all(path);
            log.SetPath(path.c_str());
            if (running) {
                log.WriteText("before");
                ASSERT_NE(ReadAll(path).find(">before\r\n"), std::string::npos);
                std::filesystem::remove(path);
            }
            c.make();
            PassCheckInterval();
            testing::internal::CaptureStderr();
            bool ended = EndsWithin(
                [this] {
                    log.WriteText("one");
                    log.WriteLine("%s", "two");
                },
                std::chrono::seconds(5));
            std::string err = testing::internal::GetCapturedStderr();
            ASSERT_TRUE(ended) << "a line waits for the file";
            EXPECT_EQ(err, report + c.why + "; its lines are lost\n");
            if (reader >= 0) {
                char byte;
                EXPECT_LE(read(reader, &byte, 1), 0) << "a line went into the FIFO";
                close(reader);
                reader = -1;
            }
            if (std::filesystem::is_symlink(path)) {
                EXPECT_EQ(ReadAll(target), "keep");
            }
            if (std::filesystem::is_regular_file(path)) {
                EXPECT_EQ(ReadAll(path), "keep");
            }
            // Once a line is written again, a later refusal is reported again.
            std::filesystem::remove_all(path);
            log.WriteText("three");
            EXPECT_NE(ReadAll(path).find(">three\r\n"), std::string::npos);
            std::filesystem::remove(path);
            c.make();
            PassCheckInterval();
            testing::internal::CaptureStderr();
            ASSERT_TRUE(EndsWithin([this] { log.WriteText("four"); }, std::chrono::seconds(5)));
            EXPECT_EQ(testing::internal::GetCapturedStderr(),
                      report + c.why + "; its lines are lost\n");
            if (reader >= 0) close(reader);
            reader = -1;
        }
    }
}

// Texts from outside stay on their line: control bytes as escapes, after the cut at 1024
// characters and never split; the line end a format or a plug-in text ends with is left out,
// but a message keeps its own (shown as escapes).
TEST_F(LogFile, EveryTextStaysOnItsLine) {
    const std::string forged = "18-12-2026 02:10:00.000 [VELTDr]>Client 10.0.0.99:4444 dropped";
    const std::string a1020(1020, 'a'), a1023(1023, 'a');
    struct Case {
        const char* name;
        std::function<void()> write;
        std::string shown;  // the line's text
    } cases[] = {
        {"received bytes", [&] { log.WritePrefixed("* ", ("<Disco/>\r\n" + forged).c_str()); },
         "* <Disco/>\\r\\n" + forged},
        {"message ending in a line break", [&] { log.WritePrefixed("Q ", "<Disco/>\r\n"); },
         "Q <Disco/>\\r\\n"},
        {"received bytes cut at their NUL",
         [&] { log.WritePrefixed("* ", std::string("<A/>\0\x1B<B/>", 10).c_str()); }, "* <A/>"},
        {"terminal commands", [&] { log.WritePrefixed("R ", "a\x1B[2J\x07\tb\x7F\xE9"); },
         "R a\\x1B[2J\\x07\tb\\x7F\xE9"},
        {"format ending in a line break", [&] { log.WriteLine("<<< %s\n", "x\r"); }, "<<< x\\r"},
        {"format that is a line end only", [&] { log.WriteLine("Invalid Socket\r\n"); },
         "Invalid Socket"},
        {"argument ending in a line break", [&] { log.WriteLine("host %s", "h\n"); }, "host h\\n"},
        {"plug-in text ending in line breaks", [&] { log.WriteText("done\r\n\n"); }, "done"},
        {"plug-in text with breaks inside", [&] { log.WriteText("a\nb\r\n"); }, "a\\nb"},
        {"plug-in text of line breaks only", [&] { log.WriteText("\r\n"); }, ""},
        {"escape after the cut, whole",
         [&] { log.WritePrefixed("Q ", (a1020 + "\n\n\n\n\n").c_str()); }, "Q " + a1020 + "\\n\\n"},
        {"escape at the last place", [&] { log.WriteText((a1023 + "\x1B" + "bbb").c_str()); },
         a1023 + "\\x1B"},
        {"line end of a long text is past the cut",
         [&] { log.WriteText((a1023 + "b\r\n").c_str()); }, a1023 + "b"},
        {"line end of a long text reaching into the cut",
         [&] { log.WriteText((a1023 + "\r\n").c_str()); }, a1023},
        {"long format's line end", [&] { log.WriteLine("%s\n", std::string(1023, 'c').c_str()); },
         std::string(1023, 'c')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path);
        PassCheckInterval();
        c.write();
        std::string text = ReadAll(path);
        ASSERT_GE(text.size(), 33u) << text;
        EXPECT_EQ(text.substr(33), c.shown + "\r\n");
    }
    // Lines that wait are escaped the same, and so is what debug mode shows.
    std::filesystem::remove(path);
    PassCheckInterval();
    std::string waiting[] = {"<A/>\n" + forged, std::string(1030, '\x07')};
    log.Defer("R ", waiting, 2);
    log.SetEchoStderr(true);
    testing::internal::CaptureStderr();
    log.WriteLine("%s\n", "next\x1B");
    std::string err = testing::internal::GetCapturedStderr();
    log.SetEchoStderr(false);
    std::vector<std::string> lines = Lines(ReadAll(path));
    std::string bells;
    for (int i = 0; i < 1022; ++i) bells += "\\x07";
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].substr(33), "R <A/>\\n" + forged + "\r");
    EXPECT_EQ(lines[1].substr(33), "R " + bells + "\r");
    EXPECT_EQ(lines[2].substr(33), "next\\x1B\r");
    EXPECT_EQ(err.find('\x1B'), std::string::npos) << err;
    EXPECT_EQ(err.find('\x07'), std::string::npos) << err;
    EXPECT_NE(err.find("]>next\\x1B\n"), std::string::npos) << err;
}

TEST_F(LogFile, NextLineAfterARotationStartsTheNewFile) {
    log.WriteText("one");
    std::string rotated = dir + "/trace.log.1";
    ASSERT_EQ(rename(path.c_str(), rotated.c_str()), 0);
    PassCheckInterval();
    log.WriteText("two");
    EXPECT_NE(ReadAll(rotated).find(">one\r\n"), std::string::npos);
    EXPECT_EQ(ReadAll(rotated).find("two"), std::string::npos);
    EXPECT_NE(ReadAll(path).find(">two\r\n"), std::string::npos);
    // A file put in its place by another program gets the next line.
    std::ofstream(rotated, std::ios::trunc) << "other\r\n";
    ASSERT_EQ(rename(rotated.c_str(), path.c_str()), 0);
    PassCheckInterval();
    log.WriteText("three");
    std::string text = ReadAll(path);
    EXPECT_EQ(text.rfind("other\r\n", 0), 0u) << text;
    EXPECT_NE(text.find(">three\r\n"), std::string::npos) << text;
    // And a symbolic link put in its place between two lines is not followed.
    std::string target = dir + "/victim";
    std::ofstream(target) << "keep";
    std::filesystem::remove(path);
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    PassCheckInterval();
    log.WriteText("four");
    EXPECT_EQ(ReadAll(target), "keep");
}

// The log looks at its path once per interval, not for every line: the lines written in
// between still go to the file it has open (in their order), and the first line after the
// interval goes to the new file at the path.
TEST_F(LogFile, RotationOrDeletionIsNoticedWithinTheInterval) {
    struct Case {
        const char* name;
        bool rotate;  // else the file is deleted
    } cases[] = {{"rotated", true}, {"deleted", false}};
    const std::string rotated = dir + "/trace.log.1";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(rotated);
        log.SetPath(path.c_str());
        log.WriteText("one");
        if (c.rotate)
            ASSERT_EQ(rename(path.c_str(), rotated.c_str()), 0);
        else
            ASSERT_EQ(unlink(path.c_str()), 0);
        log.WriteText("two");
        now += CLogFile::kPathCheckInterval - std::chrono::milliseconds(1);
        log.WriteText("three");
        EXPECT_FALSE(std::filesystem::exists(path));
        now += std::chrono::milliseconds(1);
        log.WriteText("four");
        log.WriteText("five");
        std::string fresh = ReadAll(path);
        EXPECT_EQ(fresh.find("one"), std::string::npos) << fresh;
        EXPECT_EQ(fresh.find("three"), std::string::npos) << fresh;
        size_t four = fresh.find(">four\r\n");
        ASSERT_NE(four, std::string::npos) << fresh;
        EXPECT_LT(four, fresh.find(">five\r\n"));
        if (c.rotate) {
            std::string old = ReadAll(rotated);
            size_t one = old.find(">one\r\n"), two = old.find(">two\r\n");
            ASSERT_NE(one, std::string::npos) << old;
            ASSERT_NE(two, std::string::npos) << old;
            EXPECT_LT(one, two);
            EXPECT_LT(two, old.find(">three\r\n"));
            EXPECT_EQ(old.find("four"), std::string::npos) << old;
        }
        std::filesystem::remove(path);
    }
}

// Pointing the log at its path again opens the path anew at once.
TEST_F(LogFile, SettingThePathAgainReopensAtOnce) {
    log.WriteText("one");
    std::filesystem::remove(path);
    log.SetPath(path.c_str());
    log.WriteText("two");
    std::string text = ReadAll(path);
    EXPECT_EQ(text.find("one"), std::string::npos) << text;
    EXPECT_NE(text.find(">two\r\n"), std::string::npos) << text;
}

// With the steady clock itself, a deleted log comes back while lines go on being written.
TEST(LogFileClock, DeletedLogComesBackOnTheRealClock) {
    char pattern[] = "/tmp/velt-log-XXXXXX";
    std::string folder = mkdtemp(pattern);
    std::string file = folder + "/trace.log";
    CLogFile real;
    real.SetPath(file.c_str());
    auto start = CLogFile::Clock::now();
    real.WriteText("first");
    ASSERT_EQ(unlink(file.c_str()), 0);
    auto deadline = start + std::chrono::seconds(10);
    bool back = false;
    while (!back && CLogFile::Clock::now() < deadline) {
        real.WriteText("again");
        back = std::filesystem::exists(file);
        if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(back);
    EXPECT_GE(CLogFile::Clock::now() - start, CLogFile::kPathCheckInterval);
    std::filesystem::remove_all(folder);
}

TEST_F(LogFile, NoPathWritesNothingAndDoesNotTakeTheLock) {
    CLogFile off;
    std::lock_guard<std::mutex> held(logLock.Mutex());
    off.WriteLine("%s", "lost");  // would dead-lock if it took the lock
    off.WriteText("lost");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                            std::filesystem::directory_iterator()),
              0);
}

TEST_F(LogFile, SettingComesFromTheRegistry) {
    reg::SetRegistryPath(dir + "/registry.reg");
    std::string logPath = dir + "/from-registry.log";
    ASSERT_TRUE(reg::SetString("SOFTWARE\\VELT\\VELTDriver", "logFile", logPath));
    CLogFile configured;
    configured.LoadFromRegistry("VELTDriver");
    EXPECT_EQ(configured.Path(), logPath);
    ASSERT_TRUE(reg::DeleteValue("SOFTWARE\\VELT\\VELTDriver", "logFile"));
    configured.LoadFromRegistry("VELTDriver");
    EXPECT_EQ(configured.Path(), "");
    ASSERT_TRUE(reg::SetString("SOFTWARE\\VELT\\VELTDriver", "logFile", std::string(260, 'p')));
    configured.LoadFromRegistry("VELTDriver");
    EXPECT_EQ(configured.Path(), "") << "a path of 260 bytes or more does not fit";
    reg::SetRegistryPath("");
}

TEST_F(LogFile, RegistryFaultsReachTheLog) {
    std::string regFile = dir + "/registry.reg";
    reg::SetRegistryPath(regFile);
    std::ofstream(regFile)
        << "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\K]\nbad\n";
    theLog.SetPath(path.c_str());
    LogRegistryFaults();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(reg::KeyExists("K"));
    std::string err = testing::internal::GetCapturedStderr();
    reg::SetErrorSink(nullptr);
    reg::SetRegistryPath("");
    theLog.SetPath(nullptr);
    EXPECT_NE(err.find("line 4"), std::string::npos) << err;
    EXPECT_NE(ReadAll(path).find("line 4"), std::string::npos) << ReadAll(path);
}

TEST_F(LogFile, EchoCopiesLinesToStderr) {
    CLogFile echoOnly;
    echoOnly.SetTag("VELTDrv");
    echoOnly.SetEchoStderr(true);
    testing::internal::CaptureStderr();
    echoOnly.WriteLine("Puerto %d", 8100);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[VELTDr]>Puerto 8100\n"), std::string::npos) << err;
}

// Runs the work on that many threads at once (each given its index) and waits for them.
void OnThreads(int count, const std::function<void(int)>& work) {
    std::vector<std::thread> threads;
    for (int t = 0; t < count; ++t) threads.emplace_back(work, t);
    for (auto& th : threads) th.join();
}

TEST_F(LogFile, APairOfLinesIsWrittenWholeAndTogether) {
    // Each prefix and text cut at 1024 characters on its own line, one stamp for both, and
    // no line of another thread between them.
    const int kThreads = 4, kPairs = 200;
    OnThreads(kThreads, [this](int t) {
        std::string first(1500, static_cast<char>('a' + t));
        std::string second(10, static_cast<char>('A' + t));
        for (int i = 0; i < kPairs; ++i) {
            const CLogFile::Entry pair[] = {{"* ", first.c_str()}, {"Q ", second.c_str()}};
            log.WriteLines(pair, 2);
            log.WriteText("single");
        }
    });
    std::istringstream lines(ReadAll(path));
    std::string line, previous;
    int pairs = 0, singles = 0;
    std::regex firstLine(
        R"(\d\d-\d\d-\d{4} \d\d:\d\d:\d\d\.\d{3} \[VELTDr\]>\* ([a-d])\1{1021}\r)");
    std::regex secondLine(R"(\d\d-\d\d-\d{4} \d\d:\d\d:\d\d\.\d{3} \[VELTDr\]>Q ([A-D])\1{9}\r)");
    while (std::getline(lines, line)) {
        std::smatch m, p;
        if (std::regex_match(line, m, secondLine)) {
            ++pairs;
            ASSERT_TRUE(std::regex_match(previous, p, firstLine)) << "alone: " << line;
            EXPECT_EQ(p[1].str()[0] - 'a', m[1].str()[0] - 'A');
            EXPECT_EQ(previous.substr(0, 23), line.substr(0, 23));  // one stamp
        } else if (line.find("]>single\r") != std::string::npos) {
            ++singles;
        } else {
            ASSERT_TRUE(std::regex_match(line, firstLine)) << line;
        }
        previous = line;
    }
    EXPECT_EQ(pairs, kThreads * kPairs);
    EXPECT_EQ(singles, kThreads * kPairs);
}

TEST_F(LogFile, LinesFromManyThreadsNeverInterleave) {
    const int kThreads = 6, kLines = 200;
    OnThreads(kThreads, [this](int t) {
        std::string text(100, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) log.WriteText(text.c_str());
    });
    std::istringstream lines(ReadAll(path));
    std::string line;
    int count = 0;
    std::regex whole(R"(\d\d-\d\d-\d{4} \d\d:\d\d:\d\d\.\d{3} \[VELTDr\]>([a-f])\1{99}\r)");
    while (std::getline(lines, line)) {
        ++count;
        EXPECT_TRUE(std::regex_match(line, whole)) << line;
    }
    EXPECT_EQ(count, kThreads * kLines);
}

// Milliseconds since midnight of a line's stamp ("dd-mm-yyyy hh:mm:ss.mmm").
long StampMs(const std::string& line) {
    return ((std::stol(line.substr(11, 2)) * 60 + std::stol(line.substr(14, 2))) * 60 +
            std::stol(line.substr(17, 2))) *
               1000 +
           std::stol(line.substr(20, 3));
}

TEST_F(LogFile, DeferredLinesWaitForTheNextLineAndKeepTheirStamp) {
    std::string texts[] = {"<A/>", std::string(1500, 'b')};
    log.Defer("R ", texts, 2);
    EXPECT_EQ(ReadAll(path), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Any writer's next line takes them along, before it.
    std::thread([this] { log.WriteText("next"); }).join();
    std::vector<std::string> lines = Lines(ReadAll(path));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].substr(23), " [VELTDr]>R <A/>\r");
    EXPECT_EQ(lines[1].substr(23), " [VELTDr]>R " + std::string(1022, 'b') + "\r");
    EXPECT_EQ(lines[2].substr(23), " [VELTDr]>next\r");
    EXPECT_EQ(lines[0].substr(0, 23), lines[1].substr(0, 23));
    long waited = (StampMs(lines[2]) - StampMs(lines[0]) + 86400000) % 86400000;
    EXPECT_GE(waited, 25);
    EXPECT_LT(waited, 5000);

    // No more than kMaxLinesPerWrite wait; WriteDeferred writes the rest, in order.
    const size_t kMore = CLogFile::kMaxLinesPerWrite + 1;
    for (size_t i = 0; i < kMore; ++i) {
        std::string text = "<T" + std::to_string(i) + "/>";
        log.Defer("R ", &text, 1);
    }
    EXPECT_EQ(Lines(ReadAll(path)).size(), 3 + CLogFile::kMaxLinesPerWrite);
    log.WriteDeferred();
    log.WriteDeferred();  // nothing waits any more
    lines = Lines(ReadAll(path));
    ASSERT_EQ(lines.size(), 3 + kMore);
    for (size_t i = 0; i < kMore; ++i)
        EXPECT_EQ(lines[3 + i].substr(23), " [VELTDr]>R <T" + std::to_string(i) + "/>\r");

    // Lines deferred while logging is off, or waiting when it is turned off, are not kept.
    std::string late = "<Late/>";
    log.Defer("R ", &late, 1);
    log.SetPath("");
    log.WriteDeferred();
    std::string off = "<Off/>";
    log.Defer("R ", &off, 1);
    log.SetPath(path.c_str());
    log.WriteText("back");
    lines = Lines(ReadAll(path));
    ASSERT_EQ(lines.size(), 4 + kMore);
    EXPECT_EQ(lines.back().substr(23), " [VELTDr]>back\r");
}

}  // namespace
