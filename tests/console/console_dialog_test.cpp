// The console's dialog on Qt's offscreen platform, against the real server: its controls,
// the messages its buttons send, the about box, and how it ends (closing it stops the
// server; the server stopping closes it). A screenshot is saved for review.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>
#include <string>
#include <vector>

#include "console/console_thread.h"
#include "console/qt/device_id_spin.h"
#include "console/qt/run_dialog.h"
#include "console/qt/server_dlg.h"
#include "console_test_env.h"
#include "core/server_threads.h"
#include "platform/event.h"

using namespace console_test;
using velt_e2e::PluginPath;
using velt_e2e::ServerFixture;

// Qt's offscreen platform never frees its screen object.
const char kOffscreenLeaks[] = "leak:libqoffscreen.so\n";

// The leak checker's runtime finds this function by its exact name, so it needs C linkage.
extern "C" const char* __lsan_default_suppressions() {
    return kOffscreenLeaks;
}

namespace {

// Searches the whole widget tree and compares the caption exactly. It returns a list because one
// caption can stand on several buttons, such as the ten "Envio".
std::vector<QPushButton*> Buttons(QWidget* window, const QString& caption) {
    std::vector<QPushButton*> found;
    for (QPushButton* b : window->findChildren<QPushButton*>())
        if (b->text() == caption) found.push_back(b);
    return found;
}

// Gives null when no button or more than one has the caption, so a shared caption cannot click an
// arbitrary button. Use Buttons for "Envio".
QPushButton* ButtonOf(QWidget* window, const QString& caption) {
    std::vector<QPushButton*> found = Buttons(window, caption);
    return found.size() == 1 ? found[0] : nullptr;
}

// The boxes are numbered from 0, so i = 3 looks for "Dedo 3".
QCheckBox* Finger(QWidget* window, int i) {
    for (QCheckBox* box : window->findChildren<QCheckBox*>())
        if (box->text() == QString("Dedo %1").arg(i)) return box;
    return nullptr;
}

std::vector<QString> LabelTexts(QWidget* window) {
    std::vector<QString> texts;
    for (QLabel* label : window->findChildren<QLabel*>()) texts.push_back(label->text());
    return texts;
}

bool HasLabel(QWidget* window, const QString& text) {
    for (const QString& t : LabelTexts(window))
        if (t == text) return true;
    return false;
}

// Processes events until the condition holds.
bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 5000) {
    // Time is counted in waits of 10 ms: 5000 allows 500 waits and one last test of the condition.
    // qWait keeps Qt's event loop running, which the dialog needs to list its replies; a plain
    // sleep would hold it up.
    for (int waited = 0; !condition(); waited += 10) {
        if (waited >= timeoutMs) return false;
        QTest::qWait(10);
    }
    return true;
}

// Compares only the beginning, so a caller need not know the rest of the server's reply.
bool ListHas(QListWidget* list, const QString& prefix) {
    for (int i = 0; i < list->count(); ++i)
        if (list->item(i)->text().startsWith(prefix)) return true;
    return false;
}

void TypeDeviceId(CServerDlg& dialog, const QString& text) {
    // keyClicks sends the characters one by one, so the edit goes through "1", "10" and "105" as
    // with a user. Selecting all first makes the first key replace the old id instead of adding to
    // it.
    QLineEdit* edit = dialog.DeviceIdEdit()->Edit();
    edit->selectAll();
    QTest::keyClicks(edit, text);
}

class ConsoleDialogTest : public ::testing::Test {
  protected:
    // Environment and device must be in place before Start. If the ASSERT fails, GoogleTest skips
    // the test body but still runs TearDown.
    void SetUp() override {
        WithoutDisplay(server);
        server.AddDevice("Finger1", PluginPath("scripted"), FingerDevice());
        ASSERT_TRUE(server.Start()) << server.Failure();
    }
    void TearDown() override { EXPECT_EQ(server.Stop(), 0) << server.Stderr(); }
    // The callable captures the fixture and reads the port when called. The dialogs are locals of
    // the test bodies, so they are gone before the fixture is.
    std::function<int()> Port() {
        return [this] { return server.Port(); };
    }
    ServerFixture server;
};

TEST_F(ConsoleDialogTest, ClickingRequestSendsTheRequestAndTheReplyIsListed) {
    // Declared before the dialog for two reasons: mensajes.txt is looked up in the working folder,
    // and the old folder comes back only after the dialog is destroyed.
    WorkingFolder here(server.Dir());
    WriteFile("mensajes.txt",
              "<Status DeviceId='%d'/>\n<Register DeviceId='%d'/>\n<Disco/>\n"
              "<Invoke DeviceId='%d' Action='ReadFinger'/>\n");
    CServerDlg dialog(Port(), "1.2.0.0");
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    EXPECT_TRUE(HasLabel(&dialog, "<Status DeviceId='100'/>"));

    QPushButton* request = ButtonOf(&dialog, "Request");
    ASSERT_NE(request, nullptr);
    QTest::mouseClick(request, Qt::LeftButton);
    // WaitReceived sleeps without running Qt events, so the dialog cannot list the reply
    // meanwhile. The WaitFor below runs the event loop for that.
    EXPECT_EQ(WaitReceived(server, 1), std::vector<std::string>{"<Request DeviceId='100'/>"});
    QListWidget* list = dialog.ReplyList();
    EXPECT_TRUE(WaitFor([&] { return ListHas(list, ">>> <GenericResponse"); }));
    // The sent message is listed before its reply, so it is item 0.
    EXPECT_EQ(list->item(0)->text(), "<Request DeviceId='100'/>");

    // Typing a device id reloads the free messages; "Envio" sends the one beside it.
    TypeDeviceId(dialog, "105");
    EXPECT_EQ(dialog.Console().DeviceId(), 105);
    EXPECT_TRUE(HasLabel(&dialog, "<Status DeviceId='105'/>"));
    // One button per free message: index 0 sends the first line of mensajes.txt, the Status
    // message.
    std::vector<QPushButton*> envio = Buttons(&dialog, "Envio");
    ASSERT_EQ(envio.size(), 10u);
    QTest::mouseClick(envio[0], Qt::LeftButton);
    QTest::mouseClick(ButtonOf(&dialog, "Disco"), Qt::LeftButton);
    // A free message keeps the line feed of its line in the file, while the fixed "<Disco/>" has
    // none.
    EXPECT_EQ(WaitReceived(server, 3),
              (std::vector<std::string>{"<Request DeviceId='100'/>", "<Status DeviceId='105'/>\n",
                                        "<Disco/>"}));
    // Its reply may share a receive with the one before it, and then has no ">>> ".
    EXPECT_TRUE(WaitFor([&] {
        return ListHas(list, ">>> <Disco><Devices>") || ListHas(list, "<Disco><Devices>");
    }));

    const QString shot = QString(CONSOLE_TEST_OUTPUT_DIR) + "/console_dialog.png";
    EXPECT_TRUE(dialog.grab().save(shot));

    QTest::mouseClick(ButtonOf(&dialog, "Borra LOG"), Qt::LeftButton);
    EXPECT_EQ(list->count(), 0);
}

TEST_F(ConsoleDialogTest, ATypedIdOutOfRangeSendsTheCardTestAndRequestTo199) {
    CServerDlg dialog(Port(), "1.2.0.0");
    dialog.show();
    TypeDeviceId(dialog, "250");
    // The id is kept as typed. The limit of 199 shows up only in the messages sent below.
    EXPECT_EQ(dialog.Console().DeviceId(), 250);
    QTest::mouseClick(Finger(&dialog, 1), Qt::LeftButton);
    QTest::mouseClick(ButtonOf(&dialog, "Enviar"), Qt::LeftButton);
    QTest::mouseClick(ButtonOf(&dialog, "Request"), Qt::LeftButton);
    std::vector<std::string> received = WaitReceived(server, 2);
    ASSERT_EQ(received.size(), 2u);
    // rfind with position 0 tests for a prefix. The dummy template of finger 1 is made of 01
    // bytes, so its hexadecimal begins 010101.
    EXPECT_EQ(received[0].rfind("<Invoke DeviceId='199' Action='WriteCard' Tarjeta='80' "
                                "Sistema='1234'><Params BinaryEncoding='HEXA'><Param "
                                "Name='Template1'>010101",
                                0),
              0u);
    // Finger 0 was not ticked, so it must add no Param.
    EXPECT_EQ(received[0].find("Template0"), std::string::npos);
    EXPECT_EQ(received[1], "<Request DeviceId='199'/>");
    // The edit still shows what was typed.
    EXPECT_EQ(dialog.DeviceIdEdit()->text(), "250");
}

TEST_F(ConsoleDialogTest, TheArrowsStepTheDeviceIdWithin100And199) {
    CServerDlg dialog(Port(), "1.2.0.0");
    DeviceIdSpin* spin = dialog.DeviceIdEdit();
    // The value is brought into 100 to 199 before the step and again after it. 250 with -1 becomes
    // 199, then 198; limiting it only after the step would give 199. 42 with 1 becomes 100, then
    // 101, and 199 with 1 becomes 200, then 199.
    struct Case {
        QString typed;
        int steps;
        QString shown;
    } cases[] = {
        {"100", 1, "101"}, {"100", -1, "100"}, {"199", 1, "199"},  {"250", -1, "198"},
        {"250", 1, "199"}, {"42", 1, "101"},   {"150", -3, "147"},
    };
    for (const Case& c : cases) {
        spin->setText(c.typed);
        spin->stepBy(c.steps);
        EXPECT_EQ(spin->text(), c.shown) << c.typed.toStdString() << " " << c.steps;
        // The step must reach the console too, not just the edit.
        EXPECT_EQ(dialog.Console().DeviceId(), c.shown.toInt());
    }
}

TEST(ConsoleDialog, HasTheControlsOfTheConsole) {
    // This test looks at the controls and sends nothing, so the port source can return 0 and no
    // server is started.
    CServerDlg dialog([] { return 0; }, "1.2.0.0");
    EXPECT_EQ(dialog.windowTitle(), "Servidor VELTDriver");
    // The counts are exact: a surplus button fails the test as a lacking one does.
    const std::pair<const char*, size_t> buttons[] = {
        {"Enviar", 1},     {"Envio", 10},  {"Envia ficheros de huellas", 1},
        {"Disco", 1},      {"Request", 1}, {"Register", 1},
        {"Unregister", 1}, {"Release", 1}, {"Keep Conn", 1},
        {"Borra LOG", 1},  {"Aceptar", 1}, {"Cancelar", 1},
    };
    for (const auto& [caption, count] : buttons)
        EXPECT_EQ(Buttons(&dialog, caption).size(), count) << caption;
    for (int i = 0; i < 10; ++i) EXPECT_NE(Finger(&dialog, i), nullptr) << i;
    EXPECT_TRUE(HasLabel(&dialog, "Dispositivo:"));
    EXPECT_EQ(dialog.DeviceIdEdit()->text(), "100");
}

TEST(ConsoleDialog, AceptarAndCancelarCloseIt) {
    for (const char* caption : {"Aceptar", "Cancelar"}) {
        // A new dialog for each caption, because the click closes it.
        CServerDlg dialog([] { return 0; }, "1.2.0.0");
        dialog.show();
        QTest::mouseClick(ButtonOf(&dialog, caption), Qt::LeftButton);
        EXPECT_FALSE(dialog.isVisible()) << caption;
    }
}

// Runs the dialog as the console thread does, with the steps given run from its event loop.
// Returns false when the dialog did not end within the time (it is then closed by force).
bool RunDialog(const std::function<void(QWidget* dialog)>& steps, int stopFd,
               const std::function<void()>& run) {
    bool stuck = false;
    // run() blocks in the dialog's event loop, so the steps are queued first and fire from inside
    // that loop. They get the active modal widget, or null if none is open after 50 ms, which they
    // check.
    QTimer::singleShot(50, [&] { steps(QApplication::activeModalWidget()); });
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [&] {
        stuck = true;
        // Closing the top-level windows ends their modal loops, so run() returns and the caller
        // sees a failure instead of a hang.
        for (QWidget* w : QApplication::topLevelWidgets()) w->close();
    });
    watchdog.start(5000);
    (void)stopFd;
    run();
    return !stuck;
}

TEST(ConsoleDialog, TheServerStoppingClosesItWithItsAboutBox) {
    Event stop(true);
    QString title, text;
    bool aboutOpen = false;
    bool ended = RunDialog(
        [&](QWidget* dialog) {
            // A failed ASSERT leaves only this lambda, not the test. The stop event then stays
            // unset, so the dialog remains until the watchdog closes it.
            ASSERT_NE(dialog, nullptr);
            QMenuBar* menu = dialog->findChild<QMenuBar*>();
            ASSERT_NE(menu, nullptr);
            ASSERT_EQ(menu->actions().size(), 1);
            EXPECT_EQ(menu->actions()[0]->text(), "&Acerca de Server...");
            // trigger() below does not return while the about box is open, so this timer must be
            // started before it and fires from the box's own loop. The captured locals stay alive
            // for the same reason.
            QTimer::singleShot(50, [&] {
                QWidget* about = QApplication::activeModalWidget();
                // If the active modal widget is still the dialog, the about box did not open.
                aboutOpen = about && about != dialog;
                if (!about) return;
                title = about->windowTitle();
                for (QLabel* label : about->findChildren<QLabel*>())
                    if (!label->text().isEmpty()) text = label->text();
                EXPECT_EQ(Buttons(about, "Aceptar").size(), 1u);
                // Nothing clicks either window, so RunServerDialog can return in time only if the
                // event closes both.
                stop.Set();
            });
            menu->actions()[0]->trigger();
        },
        stop.Fd(), [&] { RunServerDialog([] { return 0; }, stop.Fd()); });
    EXPECT_TRUE(ended);
    EXPECT_TRUE(aboutOpen);
    EXPECT_EQ(title, "Acerca de VELTDriver");
    EXPECT_EQ(text, "VELTDriver Version " EXPECTED_VERSION);
}

// Last: the console thread's procedure sets the server's stop event, which is never reset.
TEST(ConsoleDialogZ, ClosingTheDialogStopsTheServer) {
    // The offscreen platform does not connect to this display, so no X server has to run at :99.
    setenv("DISPLAY", ":99", 1);
    InstallTestConsole(&RunServerDialog);
    // The event is shared by the whole process. Were it already set, the last check would prove
    // nothing.
    ASSERT_FALSE(hStopEvent.IsSet());
    bool ended = RunDialog(
        [&](QWidget* dialog) {
            ASSERT_NE(dialog, nullptr);
            EXPECT_EQ(dialog->windowTitle(), "Servidor VELTDriver");
            // Still unset while the dialog is open, which ties the later change to the closing.
            EXPECT_FALSE(hStopEvent.IsSet());
            QTest::mouseClick(ButtonOf(dialog, "Cancelar"), Qt::LeftButton);
        },
        -1, [] { ThreadDialog(nullptr); });
    EXPECT_TRUE(ended);
    EXPECT_TRUE(hStopEvent.IsSet());
}

TEST(ConsoleDialogProcess, TheProgramWithADisplayStopsWithItsDialogOnSigterm) {
    // Has its own fixture because the SetUp of ConsoleDialogTest takes the display away, and this
    // server needs one.
    ServerFixture server;
    server.SetEnv("DISPLAY", ":99");
    server.SetEnv("QT_QPA_PLATFORM", "offscreen");
    // The offscreen platform keeps its screen to the end of the process (leak checkers).
    WriteFile(server.Dir() + "/leaks.supp", kOffscreenLeaks);
    server.SetEnv("LSAN_OPTIONS", "suppressions=" + server.Dir() + "/leaks.supp");
    server.AddDevice("Finger1", PluginPath("scripted"), FingerDevice());
    ASSERT_TRUE(server.Start()) << server.Failure();
    // Gives the console time to open its dialog. The Running check then catches a server that
    // ended by itself.
    QTest::qWait(500);
    ASSERT_TRUE(server.Running()) << server.Stderr();
    EXPECT_EQ(server.Stop(), 0) << server.Stderr();
    EXPECT_EQ(server.Stderr().find("not created in the main() thread"), std::string::npos);
    EXPECT_GE(server.CountInLog("]>Server::Salir"), 2);  // the stop, then the console's end
}

}  // namespace

int main(int argc, char** argv) {
    // No window ever shows: the dialog is drawn offscreen.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Qt picks its platform while this object is built, so the variable is set before it. The
    // tests create widgets, which need the application object to exist first.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
