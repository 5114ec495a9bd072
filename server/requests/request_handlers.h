#pragma once
// The request handlers: each checks ownership and device state, acts on the device through
// its proxy and on the current client, and queues its reply on that client. Failures are
// ERRCODE values raised inside a handler and answered by the same handler.
#include <string>

#include "protocol/request_sink.h"

class VELTClient;

class ClientRequests : public RequestSink {
  public:
    // The client whose message is being parsed; every handler replies to it.
    void SetCurrentClient(VELTClient* client) { pCurrentClient = client; }
    VELTClient* CurrentClient() const { return pCurrentClient; }

    void OnPolicyFileRequest() override;
    void OnDisco() override;
    void OnSelect(const char* encodings, int keep) override;
    void OnRequest(int id) override;
    void OnRelease(int id) override;
    void OnRegister(int id, const char* events) override;
    void OnUnregister(int id, const char* events) override;
    void OnInvoke(int id, ACTION& action) override;
    void OnAbort(int id) override;
    void OnStatus(int id) override;
    void OnGetErrorDescription(int id, int code, const wchar_t* language) override;
    void OnUnknownCommand() override;

  private:
    // Queues the GenericResponse of code and body (deviceId -1: no DeviceId attribute).
    void Reply(int code, const std::string& body, int deviceId);

    VELTClient* pCurrentClient = nullptr;
};
