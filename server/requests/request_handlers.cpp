// Handlers of the request elements, run on the client I/O pump for the current client.
#include "requests/request_handlers.h"

#include <cstring>
#include <mutex>

#include "core/globals.h"
#include "host/driver_lookup.h"
#include "protocol/replies.h"
#include "requests/device_claim.h"
#include "velt/errcode.h"

namespace {

typedef std::lock_guard<LST<VELTDriver, 100>> DriverListLock;

// Runs a handler's checks and actions; a raised code becomes the result.
template <class Body>
int Guarded(Body body) {
    // Catch clauses do not convert between an enumeration and int, so each kind of code needs its
    // own. Exceptions of other types pass through. A lock taken inside body is released before the
    // code is returned, so callers queue their reply without the driver list's lock.
    try {
        body();
    } catch (ERRCODE code) {
        return code;
    } catch (int code) {
        return code;
    }
    return ERR_OK;
}

// Raises ERR_OUT_OF_SERVICE when the first status value named "Value" is "Error".
void StatusTest(VELTDriver* driver) {
    VECTOR_PARAMETERS status;
    driver->getStatus(status);
    PARAMETER* value = status.Find("Value");
    // A device whose status has no "Value" passes the test.
    if (value && ParameterText(*value) == "Error") throw ERR_OUT_OF_SERVICE;
}

// The cancel request: an empty action with an empty list.
void CancelRequest(VELTDriver* driver) {
    VECTOR_PARAMETERS none;
    driver->invoke("", none);
}

// The device of the id when the client owns it; raises ERR_DEVICE_NOT_FOUND or
// ERR_NOT_REQUESTED otherwise. The caller holds the driver list's lock.
VELTDriver* OwnedDriver(int id, VELTClient* client) {
    // The result is used without a null test: an unknown id has to leave FindDriver as a raised
    // code.
    VELTDriver* driver = FindDriver(id);
    if (!driver->IsOwner(client)) throw ERR_NOT_REQUESTED;
    return driver;
}

}  // namespace

void ClientRequests::Reply(int code, const std::string& body, int deviceId) {
    pCurrentClient->Enqueue(BuildGenericResponse(code, body, deviceId));
}

void ClientRequests::OnPolicyFileRequest() {
    pCurrentClient->Enqueue(BuildPolicyDocument());
}

void ClientRequests::OnDisco() {
    std::string devices;
    {
        // The lock covers only the walk over the list; the document is built and queued after it
        // is released.
        DriverListLock lock(lstVELTDriver);
        for (int i = 0; i < lstVELTDriver.Count(); ++i) {
            VELTDriver* driver = lstVELTDriver.Get(i);
            if (!driver || !driver->PluginReady()) continue;
            VECTOR_PARAMETERS info;
            driver->GetDiscoInfo(info);
            devices += BuildDiscoDevice(info);
        }
    }
    pCurrentClient->Enqueue(BuildDisco(devices));
}

void ClientRequests::OnSelect(const char* encodings, int keep) {
    std::string offered = encodings ? encodings : "";
    int code = ERR_OK;
    std::string body;
    if (!offered.empty()) {
        // MIME wins when both are offered, whatever their order: "HEXA,MIME" selects MIME. The
        // match is a case-sensitive substring search. With nothing offered the encoding stays as
        // it is and the reply is ERR_OK with an empty body.
        if (offered.find("MIME") != std::string::npos) {
            pCurrentClient->SetEncoding(ENC_MIME);
            body = BuildBinaryEncodingAccepted(ENC_MIME);
        } else if (offered.find("HEXA") != std::string::npos) {
            pCurrentClient->SetEncoding(ENC_HEXA);
            body = BuildBinaryEncodingAccepted(ENC_HEXA);
        } else {
            code = ERR_ENCODER_NOT_AVAILABLE;
        }
    }
    // Applied even when the offered encodings were refused, so an error reply does not mean that
    // keep was ignored.
    if (keep != -1) pCurrentClient->SetKeepConnection(keep != 0);
    Reply(code, body, -1);
}

void ClientRequests::OnRequest(int id) {
    VELTClient* client = pCurrentClient;
    int code = Guarded([&] {
        DriverListLock lock(lstVELTDriver);
        VELTDriver* driver = FindDriver(id);
        // A client that already owns the device gets the same code as one that finds it taken by
        // another.
        if (driver->IsOwner(client)) throw ERR_REQUESTED_BY_OTHER;
        // Only a client that is not remote is stopped by an existing local owner; a remote one
        // goes on to the status test.
        if (!client->IsRemote() && driver->HasLocalOwner()) throw ERR_REQUESTED_BY_OTHER;
        // Tested before attaching, so a device in error does not gain an owner through a failed
        // request.
        StatusTest(driver);
        if (driver->AttachOwner(client)) client->AddSubscription(id);
    });
    Reply(code, "", id);
}

void ClientRequests::OnRelease(int id) {
    VELTClient* client = pCurrentClient;
    int code = Guarded([&] {
        DriverListLock lock(lstVELTDriver);
        VELTDriver* driver = OwnedDriver(id, client);
        if (driver->DetachOwner(client)) {
            // Only the releasing client's own running request is cancelled; the client
            // stays pending, so the device's answer to it still reaches the client.
            if (client->IsPending(driver)) CancelRequest(driver);
            client->RemoveSubscription(id);
        }
    });
    Reply(code, "", id);
}

void ClientRequests::OnRegister(int id, const char* events) {
    VELTClient* client = pCurrentClient;
    int code = Guarded([&] {
        DriverListLock lock(lstVELTDriver);
        // Registering needs both ownership and a device that is not in error. OnUnregister checks
        // ownership alone, so events can still be given up while the device reports an error.
        StatusTest(OwnedDriver(id, client));
        client->RegisterEvents(id, events);
    });
    Reply(code, "", id);
}

void ClientRequests::OnUnregister(int id, const char* events) {
    VELTClient* client = pCurrentClient;
    int code = Guarded([&] {
        DriverListLock lock(lstVELTDriver);
        OwnedDriver(id, client);
        client->UnregisterEvents(id, events);
    });
    Reply(code, "", id);
}

void ClientRequests::OnInvoke(int id, ACTION& action) {
    VELTClient* client = pCurrentClient;
    int code = Guarded([&] {
        // Id 0 is refused before the driver list is locked or searched.
        if (id == 0) throw ERR_DEVICE_NOT_FOUND;
        DriverListLock lock(lstVELTDriver);
        VELTDriver* driver = FindDriver(id);
        // Compares with the one client GetOwner returns instead of asking IsOwner, as OnRelease
        // and OnRegister do; OnAbort makes the same check.
        if (driver->GetOwner() != client) throw ERR_NOT_REQUESTED;
        if (action.name[0] == '\0') throw ERR_UNKNOWN_COMMAND;
        // The queue is cleared before ClaimDevice because ClaimDevice may queue a response left in
        // the device on this client, and clearing afterwards would drop it. AddPending has to
        // follow ClaimDevice, which reads the client's pending state to decide whether that
        // leftover response belongs to it, and may then remove the entry.
        client->ClearQueue();
        ClaimDevice(driver, client);
        // Awaited before the device has the request, so that an answer given at once finds
        // its client without a search.
        client->AddPending(driver);
        // A plug-in that failed to take the request (its invoke threw) will never answer it.
        if (!driver->invoke(action.name, action.params)) {
            // Takes back the AddPending above, so the client does not go on awaiting an answer.
            client->RemovePending(driver);
            throw ERR_OPERATION_FAILURE;
        }
    });
    // Success queues nothing here: the client's reply is the device's response, which arrives
    // separately. Only a failure is answered at once.
    if (code != ERR_OK) Reply(code, "", id);
}

void ClientRequests::OnAbort(int id) {
    VELTClient* client = pCurrentClient;
    int code = Guarded([&] {
        DriverListLock lock(lstVELTDriver);
        VELTDriver* driver = FindDriver(id);
        if (driver->GetOwner() != client) throw ERR_NOT_REQUESTED;
        // The client's pending entry is left alone, and the reply only reports that the checks
        // passed and the cancel was handed over.
        CancelRequest(driver);
    });
    Reply(code, "", id);
}

void ClientRequests::OnStatus(int id) {
    VELTClient* client = pCurrentClient;
    std::string body;
    int code = Guarded([&] {
        DriverListLock lock(lstVELTDriver);
        VELTDriver* driver = FindDriver(id);
        // The owner's view needs a local owner to exist as well as this client being an owner.
        // Without a local owner the last branch answers, whoever asks. The three cases differ in
        // the body, not in the code, which stays ERR_OK.
        if (driver->HasLocalOwner() && driver->IsOwner(client)) {
            VECTOR_PARAMETERS status;
            driver->getStatus(status);
            body = BuildStatus(status);
        } else if (driver->HasLocalOwner()) {
            // GetOwner is used without a null test, which relies on HasLocalOwner having just been
            // true under the same lock.
            body = BuildStatusRequested(driver->GetOwner()->GetPeer());
        } else {
            body = BuildStatusNotRequested();
        }
    });
    Reply(code, body, id);
}

void ClientRequests::OnGetErrorDescription(int id, int errorCode, const wchar_t* language) {
    VELTClient* client = pCurrentClient;
    std::string body;
    int code = Guarded([&] {
        DriverListLock lock(lstVELTDriver);
        VELTDriver* driver = FindDriver(id);
        if (driver->HasLocalOwner() && driver->IsOwner(client)) {
            char text[1024];
            memset(text, 0, sizeof text);
            driver->getErrorDescription(text, errorCode, language);
            // strnlen bounds the read should the device fill all 1024 bytes without a NUL, and the
            // string copy supplies the terminator that BuildDescription needs. The temporary lives
            // until that call returns.
            body = BuildDescription(std::string(text, strnlen(text, sizeof text)).c_str());
        } else if (driver->HasLocalOwner()) {
            body = BuildDescriptionRequested(driver->GetOwner()->GetPeer());
        } else {
            body = BuildDescriptionNotRequested();
        }
    });
    Reply(code, body, id);
}

void ClientRequests::OnUnknownCommand() {
    // No device id comes with an unknown command, so the reply carries no DeviceId.
    Reply(ERR_UNKNOWN_COMMAND, "", -1);
}
