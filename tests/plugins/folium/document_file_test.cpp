// Opening and reading files of the document folder.
#include "document_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using folium::DocumentFile;

class DocumentFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so it needs a writable string, and the real
        // folder name is then read back from pattern.
        std::string pattern = (fs::temp_directory_path() / "folium-file-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern + "/";
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string Write(const std::string& name, const std::string& bytes) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the path is returned.
        std::ofstream(dir + name, std::ios::binary) << bytes;
        return dir + name;
    }
    std::string dir;
};

TEST_F(DocumentFileTest, OnlyRegularFilesOpen) {
    const std::string file = Write("doc.xml", "content");
    fs::create_directory(dir + "dir.xml");
    ASSERT_EQ(mkfifo((dir + "fifo.xml").c_str(), 0600), 0);
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, (dir + "sock.xml").c_str());
    // bind creates the socket's entry in the folder, and closing the descriptor afterwards does
    // not remove it.
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(s);
    // The target is doc.xml, which opens under its own name, so a refusal of link.xml is about the
    // link itself.
    fs::create_symlink(file, dir + "link.xml");

    struct Case {
        const char* name;
        bool opens;
    } cases[] = {{"doc.xml", true},   {"dir.xml", false},  {"fifo.xml", false},
                 {"sock.xml", false}, {"link.xml", false}, {"missing.xml", false}};
    for (const Case& c : cases) {
        DocumentFile f;
        EXPECT_EQ(f.Open(dir + c.name), c.opens) << c.name;  // returns: a FIFO does not block
    }
    DocumentFile dev;
    EXPECT_FALSE(dev.Open("/dev/null"));
}

TEST_F(DocumentFileTest, ReadsExactlyTheSizeOrFails) {
    std::string bytes(100000, '\0');
    // Seven is odd, so the pattern passes through all 256 byte values, NUL included, before it
    // repeats.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    const std::string path = Write("big.xml", bytes);

    DocumentFile f;
    ASSERT_TRUE(f.Open(path));
    ASSERT_EQ(f.Size(), bytes.size());
    std::vector<char> buffer(f.Size());
    ASSERT_TRUE(f.ReadAll(buffer.data(), buffer.size()));
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), bytes);

    // The file shrinks after it was opened: the read is incomplete and says so.
    DocumentFile g;
    ASSERT_TRUE(g.Open(path));
    // The size is taken before the file is cut: 100000 bytes are asked for below and 10 are left.
    const size_t size = g.Size();
    ASSERT_EQ(truncate(path.c_str(), 10), 0);
    std::vector<char> rest(size);
    EXPECT_FALSE(g.ReadAll(rest.data(), rest.size()));

    // A closed file reads nothing.
    g.Close();
    EXPECT_FALSE(g.ReadAll(rest.data(), 1));
}
