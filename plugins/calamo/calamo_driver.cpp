/*
 * Turns a WriteCard request into the files of one card and puts them in a folder, on the local
 * disk or over FTP as the settings say. process takes the request, parseParameters fills card from
 * it, and WriteCard checks name and templates before CardFiles builds the contents for WriteLocal
 * or WriteFtp. Request data and state live in the object, so one request is handled at a time and
 * answered in the process call that took it.
 */
#include "calamo_driver.h"

#include <chrono>
#include <cstring>

#include "debug_out.h"
#include "ftp_session.h"
#include "local_file.h"
#include "param_text.h"
#include "velt/time_scale.h"

namespace calamo {

namespace {

// Bounds of an FTP session: the connection with its login, and an upload without progress.
constexpr std::chrono::milliseconds kFtpConnectLimit{30000};
constexpr std::chrono::milliseconds kFtpStallLimit{30000};

const char kTemplatePrefix[] = "Template";

// A text for a log line: control characters shown as '?'.
std::string Printable(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        // Where char is signed, a byte from 0x80 up would be negative and count as below 0x20; the
        // cast leaves accented letters as they are.
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) c = '?';
    }
    return out;
}

// A request text of at most `width` characters.
std::string FirstCharacters(VECTOR_PARAMETERS& params, const char* name, size_t width) {
    // width must not exceed kNumberWidth, since text has room for that many characters and the
    // final zero.
    char text[kNumberWidth + 1] = {};
    ParamText(params, name, text, width + 1);
    return text;
}

}  // namespace

int MyDriver::getStatus(VECTOR_PARAMETERS& status) {
    AddTextParameter(status, "Value", RequestPending() ? "Busy" : "Ready");
    AddTextParameter(status, "LastError", "0");
    return 1;
}

void MyDriver::readConfig() {
    if (pHost) settings = ReadSettings(*pHost, szDeviceName);
}

void MyDriver::parseParameters(VECTOR_PARAMETERS& params) {
    // The loop below only adds templates, so without this reset those of the previous card would
    // be written again.
    card = CardData();
    for (int i = 0; i < params.Count(); ++i) {
        const PARAMETER* p = params.Get(i);
        if (!p || strncmp(p->name, kTemplatePrefix, sizeof kTemplatePrefix - 1) != 0) continue;
        size_t length = (p->data && p->length > 0) ? static_cast<size_t>(p->length) : 0;
        // A text template ends at its first zero byte: 10 bytes with a zero after the third count
        // as 3, while a binary one keeps all 10.
        if (!p->IsBinary()) length = strnlen(p->data ? p->data : "", length);
        card.AddTemplate(p->data, length);
    }
    card.cardText = RightAligned(FirstCharacters(params, "Tarjeta", kNumberWidth), kNumberWidth);
    card.systemText = RightAligned(FirstCharacters(params, "Sistema", kNumberWidth), kNumberWidth);
    card.versionText =
        RightAligned(FirstCharacters(params, "Version", kVersionWidth), kVersionWidth);
}

void MyDriver::process() {
    if (bCancelCommand) {
        state = STATE_IDLE;
        bCancelCommand = false;
    }
    if (state == STATE_IDLE) {
        VECTOR_PARAMETERS params;
        if (waitRequest(params, true)) {
            parseParameters(params);
            if (strcmp(RequestName(), "WriteCard") == 0)
                state = STATE_WRITING;
            else
                setResponse(lstEmptyParameters, ERR_UNKNOWN_COMMAND);
        }
    }
    // Reached without a request, and also after an unknown command, which has been answered above.
    if (state == STATE_IDLE) {
        Pause(100);
        return;
    }
    const int code = WriteCard();
    DebugOutF("Calamo::WriteCard card %s: %d\n", Printable(card.cardText).c_str(), code);
    setResponse(lstEmptyParameters, code);
    state = STATE_IDLE;
}

int MyDriver::WriteCard() {
    const std::string name = CardFileName(card.cardText, settings.cardLength);
    // Checked first because name becomes part of the paths built from here on.
    if (!IsAcceptableName(name)) {
        Log("card file name refused: " + Printable(name));
        return ERR_CANNOT_OPEN_FILE;
    }
    if (card.templateTooLong) {
        Log("a template longer than 384 bytes; nothing written for card " + name);
        return ERR_OPERATION_FAILURE;
    }
    const std::vector<CardFile> files = CardFiles(card, settings.mode, name);
    return settings.ftp ? WriteFtp(name, files) : WriteLocal(name, files);
}

int MyDriver::WriteLocal(const std::string& name, const std::vector<CardFile>& files) {
    if (files.empty()) {
        Log("no template to write for card " + name);
        return ERR_CANNOT_OPEN_FILE;
    }
    // Taken once, so a card's files are written with the same date even when midnight passes
    // between them.
    const Date today = DateOf(time(nullptr));
    int code = ERR_OK;
    for (const CardFile& file : files) {
        const std::string target = settings.folder + file.name;
        std::string error;
        if (!WriteLocalFile(settings.folder + name, target, file.bytes, today, &error)) {
            Log("cannot write " + Printable(target) + ": " + error);
            // The loop goes on after a failure: if the second of three files fails, the third is
            // still tried and the card's response is an error.
            code = ERR_CANNOT_OPEN_FILE;
        }
    }
    return code;
}

int MyDriver::WriteFtp(const std::string& name, const std::vector<CardFile>& files) {
    // An empty password is let through, but a missing one is not.
    if (!settings.server || !settings.user || !settings.password || settings.server->empty() ||
        settings.user->empty()) {
        Log("FTP needs the settings ServidorFTP, UsuarioFTP and ClaveFTP");
        return ERR_CANNOT_OPEN_FTP;
    }
    const std::string server = Printable(*settings.server);
    FtpSession session(bStop, Scaled(kFtpConnectLimit), Scaled(kFtpStallLimit));
    if (!session.Open(*settings.server, *settings.user, *settings.password)) {
        Log("cannot open FTP site " + server + ": " + session.Error());
        return ERR_CANNOT_OPEN_FTP;
    }
    // Tested after the login, so a server that cannot be opened gives ERR_CANNOT_OPEN_FTP even for
    // a card without templates.
    if (files.empty()) {
        Log("no template to write for card " + name);
        return ERR_CANNOT_OPEN_FILE;
    }
    int code = ERR_OK;
    for (const CardFile& file : files) {
        if (!session.Upload(settings.folder, file.name, file.bytes)) {
            Log("cannot upload " + Printable(settings.folder + file.name) + " to " + server + ": " +
                session.Error());
            code = ERR_CANNOT_OPEN_FILE;
        }
    }
    return code;
}

void MyDriver::Log(const std::string& text) {
    // The text goes in as an argument, not as the format, since it may hold a '%'.
    DebugOutF("Calamo::%s\n", text.c_str());
    if (pHost) pHost->writeLog(("Calamo: " + text).c_str());
}

}  // namespace calamo

CDriverSkeleton* CreateDriver(VeltServer* server, int id, const char* name) {
    return new calamo::MyDriver(server, id, name);
}

void DeviceInfo(VECTOR_PARAMETERS& info) {
    AddTextParameter(info, "Type", "CardWriter");
    AddTextParameter(info, "Tech", "FILE");
    AddTextParameter(info, "Maker", "VELT");
}
