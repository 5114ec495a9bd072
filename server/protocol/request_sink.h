#pragma once
// The requests a client message can carry, as the message parser hands them on. The server's
// request handlers implement this for the client whose message is being parsed.
#include "velt/parameter.h"

class RequestSink {
  public:
    virtual ~RequestSink() = default;

    virtual void OnPolicyFileRequest() = 0;
    virtual void OnDisco() = 0;
    // encodings: the offered encodings (may be empty); keep: -1 unchanged, 0 off, 1 on.
    virtual void OnSelect(const char* encodings, int keep) = 0;
    virtual void OnRequest(int id) = 0;
    virtual void OnRelease(int id) = 0;
    virtual void OnRegister(int id, const char* events) = 0;
    virtual void OnUnregister(int id, const char* events) = 0;
    // Called once the Invoke element has been read whole. An empty action name means the
    // Invoke named none.
    virtual void OnInvoke(int id, ACTION& action) = 0;
    virtual void OnAbort(int id) = 0;
    virtual void OnStatus(int id) = 0;
    // language: the "Lang" attribute as wide text, or nullptr when absent.
    virtual void OnGetErrorDescription(int id, int code, const wchar_t* language) = 0;
    virtual void OnUnknownCommand() = 0;
};
