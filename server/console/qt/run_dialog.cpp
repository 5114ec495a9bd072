/*
 * Hosts the dialog in its own event loop and ties the server's stop descriptor to that loop, so a
 * stop closes the windows from the dialog's own thread.
 */
#include "console/qt/run_dialog.h"

#include <QApplication>
#include <QSocketNotifier>
#include <memory>

#include "console/qt/server_dlg.h"
#include "service/veltdriver_service.h"

void RunServerDialog(const std::function<int()>& port, int stopFd) {
    // QApplication keeps references to argc and argv, so they must outlive it; static storage
    // ensures that.
    static int argc = 1;
    static char name[] = "veltdriver";
    static char* argv[] = {name, nullptr};
    std::unique_ptr<QApplication> app;
    if (!QApplication::instance()) app = std::make_unique<QApplication>(argc, argv);

    CServerDlg dialog(port, QString::fromLatin1(theService.Version()));
    QSocketNotifier stop(stopFd, QSocketNotifier::Read);
    // The server stopping closes the console, with any box it has open.
    QObject::connect(&stop, &QSocketNotifier::activated, &dialog, [] {
        // An about box runs a nested loop above the dialog, so both must be rejected before exec
        // returns.
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (auto* box = dynamic_cast<QDialog*>(window)) box->reject();
        }
    });
    dialog.exec();
}
