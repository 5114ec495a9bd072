#pragma once
// The test console's dialog: the controls of the console's work (server_console.h), the
// reply list, a 250 ms reply poll and the about box in the window's menu.
#include <QDialog>
#include <array>
#include <functional>

#include "console/server_console.h"

class QCheckBox;
class QLabel;
class QListWidget;
class QTimer;
class DeviceIdSpin;

class CServerDlg : public QDialog {
  public:
    // port gives the server's port; version is shown by the about box.
    CServerDlg(std::function<int()> port, const QString& version, QWidget* parent = nullptr);
    ~CServerDlg() override;

    ServerConsole& Console() { return console; }
    QListWidget* ReplyList() const { return replyList; }
    DeviceIdSpin* DeviceIdEdit() const { return deviceIdEdit; }

    // Opens the about box (modal).
    void ShowAbout();

  protected:
    void done(int result) override;

  private:
    void OnDeviceIdChanged(const QString& text);
    void OnWriteCardTest();
    void ShowMessages();
    void AddLine(const std::string& line);

    QString version;
    std::array<QCheckBox*, 10> fingers{};
    std::array<QLabel*, console::kMessageCount> messageTexts{};
    QListWidget* replyList = nullptr;
    DeviceIdSpin* deviceIdEdit = nullptr;
    QTimer* timer = nullptr;
    ServerConsole console;
};
