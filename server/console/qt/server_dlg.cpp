/*
 * Lays out the test console and passes its clicks to the ServerConsole member, which does the
 * sending and receiving. Lines come back through AddLine into the reply list, and a timer calls
 * Poll to fetch replies. An edit of the device id goes to the console first and then the free
 * messages are shown again. All of it runs on the dialog's thread, so a long upload also holds up
 * the polling and the window.
 */
#include "console/qt/server_dlg.h"

#include <QApplication>
#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include "console/qt/about_dlg.h"
#include "console/qt/device_id_spin.h"

namespace {

const int kPollMs = 250;

QPushButton* Button(const char* caption, QWidget* parent) {
    auto* button = new QPushButton(caption, parent);
    // In a dialog a push button is auto-default unless told otherwise, and Enter would press the
    // focused one. Turning it off leaves Enter to the button made default below.
    button->setAutoDefault(false);
    return button;
}

// A text as the dialog shows it: without its end of line.
QString Shown(const std::string& message) {
    // Messages read from the file can still end in a newline, which would add an empty line to a
    // label.
    std::string text = message;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return QString::fromStdString(text);
}

}  // namespace

// The line sink captures this and writes to replyList, so nothing may make the console list a line
// before that widget exists. Loading messages and setting the device id list none.
CServerDlg::CServerDlg(std::function<int()> port, const QString& version, QWidget* parent)
    : QDialog(parent),
      version(version),
      console(std::move(port), [this](const std::string& line) { AddLine(line); }) {
    setWindowTitle("Servidor VELTDriver");
    setWindowIcon(style()->standardIcon(QStyle::SP_DriveNetIcon));
    setWindowFlags(windowFlags() | Qt::WindowMinimizeButtonHint);

    auto* layout = new QVBoxLayout(this);
    auto* menu = new QMenuBar(this);
    menu->addAction("&Acerca de Server...", this, [this] { ShowAbout(); });
    layout->setMenuBar(menu);

    // Device and the canned messages.
    auto* canned = new QHBoxLayout;
    canned->addWidget(new QLabel("Dispositivo:", this));
    deviceIdEdit = new DeviceIdSpin(console::kFirstDeviceId, console::kLastDeviceId, this);
    deviceIdEdit->setMinimumWidth(70);
    canned->addWidget(deviceIdEdit);
    // Pairs a caption with the console method its button calls, so that one loop builds all the
    // simple senders.
    struct Canned {
        const char* caption;
        void (ServerConsole::*send)();
    };
    const Canned buttons[] = {
        {"Disco", &ServerConsole::SendDisco},
        {"Request", &ServerConsole::SendRequest},
        {"Register", &ServerConsole::SendRegister},
        {"Unregister", &ServerConsole::SendUnregister},
        {"Release", &ServerConsole::SendRelease},
        {"Keep Conn", &ServerConsole::SendKeepConnection},
    };
    for (const Canned& c : buttons) {
        QPushButton* button = Button(c.caption, this);
        // The lambda outlives the local array, so it needs its own copy of the member pointer and
        // not a reference to c.
        auto send = c.send;
        connect(button, &QPushButton::clicked, this, [this, send] { (console.*send)(); });
        canned->addWidget(button);
    }
    canned->addStretch(1);
    layout->addLayout(canned);

    // Card-writing test and template upload.
    auto* cards = new QHBoxLayout;
    auto* fingerGrid = new QGridLayout;
    for (int i = 0; i < 10; ++i) {
        fingers[static_cast<size_t>(i)] = new QCheckBox(QString("Dedo %1").arg(i), this);
        // Five boxes to a row: finger 7 lands in row 1, column 2.
        fingerGrid->addWidget(fingers[static_cast<size_t>(i)], i / 5, i % 5);
    }
    cards->addLayout(fingerGrid);
    QPushButton* writeCard = Button("Enviar", this);
    connect(writeCard, &QPushButton::clicked, this, [this] { OnWriteCardTest(); });
    cards->addWidget(writeCard);
    cards->addStretch(1);
    QPushButton* upload = Button("Envia ficheros de huellas", this);
    connect(upload, &QPushButton::clicked, this, [this] { console.OnSendFingerprints(); });
    cards->addWidget(upload);
    layout->addLayout(cards);

    // The free messages.
    auto* free = new QGridLayout;
    for (int i = 0; i < console::kMessageCount; ++i) {
        QPushButton* send = Button("Envio", this);
        // i is captured by value, so each button keeps the index of its own message.
        connect(send, &QPushButton::clicked, this, [this, i] { console.SendLine(i); });
        auto* text = new QLabel(this);
        // The messages hold tags, which automatic format detection could take for rich text and
        // hide.
        text->setTextFormat(Qt::PlainText);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        text->setMinimumWidth(420);
        messageTexts[static_cast<size_t>(i)] = text;
        free->addWidget(send, i, 0);
        free->addWidget(text, i, 1);
    }
    free->setColumnStretch(1, 1);
    layout->addLayout(free);

    // Reply list and the closing buttons.
    replyList = new QListWidget(this);
    replyList->setMinimumHeight(200);
    replyList->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    layout->addWidget(replyList, 1);
    auto* bottom = new QHBoxLayout;
    QPushButton* clear = Button("Borra LOG", this);
    // Empties only the list on screen; the trace log keeps its lines.
    connect(clear, &QPushButton::clicked, replyList, &QListWidget::clear);
    bottom->addWidget(clear);
    bottom->addStretch(1);
    QPushButton* ok = Button("Aceptar", this);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    QPushButton* cancel = Button("Cancelar", this);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    bottom->addWidget(ok);
    bottom->addWidget(cancel);
    layout->addLayout(bottom);

    // Every change of the device-id edit reloads the free messages with the new id.
    connect(deviceIdEdit->Edit(), &QLineEdit::textChanged, this,
            [this](const QString& text) { OnDeviceIdChanged(text); });

    // The timer fires only from the event loop, so Poll cannot run in the middle of an upload and
    // take a reply that the upload is waiting for.
    timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, [this] { console.Poll(); });
    timer->start(kPollMs);
    // The edit starts empty, so this text is a change and, through the connection made above,
    // gives the console its first device id. Placed before the connect, it would leave the console
    // without one.
    deviceIdEdit->setText(QString::number(console::kFirstDeviceId));
    console.LoadMessages();
    ShowMessages();
}

CServerDlg::~CServerDlg() = default;

void CServerDlg::ShowAbout() {
    CAboutDlg about(version, this);
    about.exec();
}

// The console gets the text as typed, not the spin box's limited value, so an id outside 100 to
// 199 can be tried.
void CServerDlg::OnDeviceIdChanged(const QString& text) {
    console.SetDeviceIdText(text.toStdString());
    ShowMessages();
}

// Copies the console's texts into the labels; it must run after each reload, because the labels do
// not follow the console by themselves.
void CServerDlg::ShowMessages() {
    for (int i = 0; i < console::kMessageCount; ++i)
        messageTexts[static_cast<size_t>(i)]->setText(Shown(console.MessageText(i)));
}

// Takes a snapshot of the boxes, with the array index as the finger number. With no box checked
// the message still goes out, without any template.
void CServerDlg::OnWriteCardTest() {
    std::array<bool, 10> chosen{};
    for (size_t i = 0; i < chosen.size(); ++i) chosen[i] = fingers[i]->isChecked();
    console.OnWriteCardTest(chosen);
}

// Serves both directions: the console passes sent messages as well as received lines here.
void CServerDlg::AddLine(const std::string& line) {
    replyList->addItem(Shown(line));
    replyList->scrollToBottom();
}

// Accept, reject and closing the window all come through here, so this one place stops the polling
// however the dialog ends.
void CServerDlg::done(int result) {
    timer->stop();
    QDialog::done(result);
}
