// The test console's dialog is in the installed program exactly when the build has it
// (VELT_QT_CONSOLE on and Qt 5 found): the installed daemon then needs Qt's libraries, and
// none otherwise. Without the dialog, the debug mode given a display says so and serves with
// the terminal console.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "installation.h"
#include "module_files.h"
#include "server_fixture.h"

namespace {

using install_support::Installation;
using velt_e2e::ServerFixture;
using velt_e2e::TestClient;

const char kNoDialog[] =
    "The test console's dialog is not built (VELT_QT_CONSOLE off, or no Qt 5 at build time): "
    "the console reads its commands from the standard input\n";

int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(QtConsoleOption, InstalledProgramNeedsQtOnlyWhenItHasTheDialog) {
    Installation installation("/tmp");
    std::string output;
    ASSERT_TRUE(installation.Install(&output)) << output;
    std::vector<std::string> needed;
    std::string error;
    ASSERT_TRUE(module_files::NeededLibraries(installation.Program(), &needed, &error)) << error;
    std::string all, qt;
    for (const std::string& name : needed) {
        all += name + " ";
        if (name.rfind("libQt", 0) == 0) qt += name + " ";
    }
    EXPECT_NE(all.find("libc.so"), std::string::npos) << all;  // the list was read
    if (QT_CONSOLE_BUILT) {
        EXPECT_NE(qt.find("libQt5Widgets.so"), std::string::npos) << all;
    } else {
        EXPECT_EQ(qt, "") << all;
    }
}

// Without a display the terminal console is the one expected: nothing is said.
TEST(QtConsoleOption, DebugModeWithADisplaySaysTheDialogIsNotBuilt) {
    if (QT_CONSOLE_BUILT) GTEST_SKIP() << "the dialog is built (its tests are in tests/console)";
    Installation installation("/tmp");
    std::string output;
    ASSERT_TRUE(installation.Install(&output)) << output;
    for (const char* display : {":99", ""}) {
        SCOPED_TRACE(std::string("DISPLAY=") + display);
        const bool told = *display != 0;
        ServerFixture server;
        server.SetProgram(installation.Program());
        server.SetEnv("DISPLAY", display);
        ASSERT_TRUE(server.Start()) << server.Failure();
        TestClient client(server.Port());
        EXPECT_EQ(client.Ask("<Disco/>", 10000).value_or("<no reply>"),
                  "<Disco><Devices></Devices></Disco>");
        // The console thread says its word as it starts, before it reads the standard input.
        if (told) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (Count(server.Stderr(), kNoDialog) == 0 &&
                   std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(server.Running());
        client.Close();
        EXPECT_EQ(server.Stop(), 0) << server.Stderr();
        EXPECT_EQ(Count(server.Stderr(), kNoDialog), told ? 1 : 0) << server.Stderr();
    }
}

}  // namespace
