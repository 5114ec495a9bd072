#pragma once
// The about box of the test console: the program's icon and version.
#include <QDialog>

class CAboutDlg : public QDialog {
  public:
    // version: the program's product version in dotted form.
    explicit CAboutDlg(const QString& version, QWidget* parent = nullptr);
};
