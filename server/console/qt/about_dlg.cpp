/*
 * Lays out a small modal box with an icon, the version text and one button that closes it. The
 * widgets get the dialog as parent, so Qt deletes them with it.
 */
#include "console/qt/about_dlg.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

CAboutDlg::CAboutDlg(const QString& version, QWidget* parent) : QDialog(parent) {
    setWindowTitle("Acerca de VELTDriver");

    auto* icon = new QLabel(this);
    // Without a parent, or with one that has no icon, the label stays empty.
    QIcon windowIcon = parent ? parent->windowIcon() : QIcon();
    if (!windowIcon.isNull()) icon->setPixmap(windowIcon.pixmap(32, 32));

    auto* text = new QLabel("VELTDriver Version " + version, this);
    // Plain text keeps Qt from reading markup into the version.
    text->setTextFormat(Qt::PlainText);

    auto* ok = new QPushButton("Aceptar", this);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    auto* row = new QHBoxLayout;
    row->addWidget(icon);
    row->addWidget(text, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(ok);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(row);
    layout->addLayout(buttons);
}
