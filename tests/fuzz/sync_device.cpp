// A device plug-in that answers every request inside invoke: no worker thread and no wait,
// so the request fuzzer runs an input from its first byte to its last reply on one thread.
// Its answers, events and texts hold every character the server has to escape.
//
// Settings of a device (its name is the section): "Status" (text) a fixed status "Value"
// ("Error": out of service); "Ready" (dword) 0: Disco does not list the device.
//
// Actions:
//   Read   texts with ' & < > ", a repeated name, a text of 100 characters and bytes;
//          raises "CardRead" with a value and a body
//   Fail   answers 1008 with a reason
//   Echo   answers parameters named like the Response element's own attributes, then a
//          copy of the request's parameters
//   Event  raises three events (the request's "Value" as the value of one, its "Note" in
//          the body of another) and answers without parameters
//   Hold   takes the request without answering it: a cancel drops it, a newer request
//          replaces it
//   any other name is answered 1005; the empty name cancels.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "velt/contract.h"
#include "velt/errcode.h"
#include "velt/escape.h"
#include "velt/memory.h"
#include "velt/parameter.h"

#define SYNC_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

VeltServer* host = nullptr;

void AddText(VECTOR_PARAMETERS& list, const char* name, const std::string& text) {
    PARAMETER p(name, text.c_str());
    list.Add(&p);
}

void AddBytes(VECTOR_PARAMETERS& list, const char* name, const std::string& bytes) {
    PARAMETER p(name, bytes.data(), static_cast<int>(bytes.size()));
    list.Add(&p);
}

// The text of a request parameter ("" when absent); a value without its NUL is cut at its
// length.
std::string ParamValue(VECTOR_PARAMETERS& params, const char* name) {
    PARAMETER* p = params.Find(name);
    if (!p || !p->data || p->length <= 0) return std::string();
    return std::string(p->data, strnlen(p->data, static_cast<size_t>(p->length)));
}

class SyncDevice final : public DLLDriver {
  public:
    SyncDevice(VeltServer* server, int id, const char* name) : server(server), id(id) {
        CopyName(deviceName, name);
        char text[64] = {};
        int size = sizeof text;
        if (server->getString(deviceName, "Status", text, &size)) fixedStatus = text;
        int ready = 1;
        if (server->getInt(deviceName, "Ready", &ready)) ready_ = ready != 0;
    }
    const char* getDeviceSN() override { return "SN-<'&\">"; }
    const char* getDeviceName() override { return deviceName; }
    int getDeviceId() override { return id; }

    int getStatus(VECTOR_PARAMETERS& status) override {
        AddText(status, "Value", !fixedStatus.empty() ? fixedStatus : held ? "Busy" : "Ready");
        AddText(status, "LastError", std::to_string(lastCode));
        return 1;
    }

    bool invoke(const char* action, VECTOR_PARAMETERS& params) override {
        held = false;  // a newer request, or a cancel, ends the one held
        if (!action || !*action) return true;
        answer.params.Clear();
        CopyName(answer.name, action);
        answered = true;
        code = ERR_OK;
        if (strcmp(action, "Read") == 0) {
            Read();
        } else if (strcmp(action, "Fail") == 0) {
            code = ERR_NO_CARD;
            AddText(answer.params, "Reason", "none");
        } else if (strcmp(action, "Echo") == 0) {
            Echo(params);
        } else if (strcmp(action, "Event") == 0) {
            Events(params);
        } else if (strcmp(action, "Hold") == 0) {
            answered = false;
            held = true;
        } else {
            code = ERR_UNKNOWN_COMMAND;
        }
        lastCode = code;
        return true;
    }

    bool getResponse(char* actionOut, VECTOR_PARAMETERS& paramsOut, int& codeOut, bool) override {
        if (!answered) return false;
        answered = false;
        memcpy(actionOut, answer.name, sizeof answer.name);
        for (int i = 0; i < answer.params.Count(); ++i) paramsOut.Add(answer.params.Get(i));
        answer.params.Clear();
        codeOut = code;
        return true;
    }

    void getErrorDescription(char* textOut, int errorCode, const wchar_t* language) override {
        // The server's buffer holds 1024 bytes. Characters beyond one byte become '?'; the
        // ones below a blank stay, for the server to deal with.
        std::string text = "Error " + std::to_string(errorCode) + " <";
        for (const wchar_t* c = language; c && *c && text.size() < 900; ++c)
            text += *c > 0 && *c <= 0xFF ? static_cast<char>(*c) : '?';
        text += "> & 'more'";
        memcpy(textOut, text.c_str(), text.size() + 1);
    }

    void inicio(int) override {}
    void fin(int) override {}
    void readConfig() override {}
    void process() override {}
    bool Ready() override { return ready_; }

  private:
    void Read() {
        AddText(answer.params, "Tarjeta", "00001234");
        AddText(answer.params, "Holder", "O'Neil & <Sons> \"quoted\"");
        AddText(answer.params, "Holder", "]]> & 'Heirs'");
        std::string longText;
        for (int i = 0; i < 100; ++i) longText += static_cast<char>('A' + i % 26);
        AddText(answer.params, "Long", longText);
        AddBytes(answer.params, "Photo", std::string("\xFF\xD8\xFF\x00", 4));
        std::string blob;
        for (int i = 0; i < 300; ++i) blob += static_cast<char>(i);
        AddBytes(answer.params, "Blob", blob);
        server->sendEvent(id, "CardRead", "00001234", "<Card Number='1'/>");
    }

    void Echo(VECTOR_PARAMETERS& params) {
        AddText(answer.params, "Action", "Echo");
        AddText(answer.params, "DeviceId", std::to_string(id));
        AddText(answer.params, "Who", "first");
        // Copies: the request's own elements stay the caller's. A text too long for an
        // attribute goes out as element content, which the device escapes.
        for (int i = 0; i < params.Count(); ++i) {
            PARAMETER copy(*params.Get(i));
            if (!copy.IsBinary() && copy.length > 64) {
                AddText(answer.params, copy.name, EscapeContent(copy.data, copy.length));
                continue;
            }
            answer.params.Add(&copy);
        }
    }

    void Events(VECTOR_PARAMETERS& params) {
        std::string value = ParamValue(params, "Value");
        std::string note = ParamValue(params, "Note");
        server->sendEvent(id, "Plain", nullptr, nullptr);
        server->sendEvent(id, "Valued", value.c_str(), nullptr);
        std::string body = "<Note>" + EscapeContent(note.c_str()) + "</Note>";
        server->sendEvent(id, "Bodied", nullptr, body.c_str());
    }

    VeltServer* server;
    int id;
    char deviceName[64];
    std::string fixedStatus;
    bool ready_ = true;
    bool held = false;
    bool answered = false;
    int code = 0;
    int lastCode = 0;
    ACTION answer;
};

std::vector<SyncDevice*>& Devices() {
    static std::vector<SyncDevice*> devices;
    return devices;
}

}  // namespace

// Parameter values live in the host's heap, as with every plug-in.
void* ServerAlloc(size_t size) {
    if (host) return host->allocMem(static_cast<int>(size));
    return std::malloc(size > 0 ? size : 1);
}

void ServerFree(void* p) {
    if (!p) return;
    if (host)
        host->freeMem(p);
    else
        std::free(p);
}

SYNC_EXPORT DLLDriver* init(VeltServer* server, int deviceId, char* deviceName) {
    host = server;
    auto* device = new SyncDevice(server, deviceId, deviceName);
    Devices().push_back(device);
    return device;
}

SYNC_EXPORT void getInfo(VECTOR_PARAMETERS& info) {
    AddText(info, "Version", "1.2.0.0");
    AddText(info, "Type", "Synchronous");
    AddText(info, "Tech", "TEST");
    AddText(info, "Maker", "VELT");
}

SYNC_EXPORT int finish() {
    for (SyncDevice* device : Devices()) delete device;
    Devices().clear();
    return 0;
}
