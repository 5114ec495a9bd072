#pragma once
// SAX callbacks that turn one client message into request calls. Requests other than Invoke
// are handed on as soon as their start tag is read; an Invoke once its element has been read
// whole, with the Params it carries. Every message starts from a clean state.
//
// Text kept from the message outside the parser (a binary Param's text, which internal
// entities can make much longer than the message) is charged to the parse's memory budget.
#include <string>
#include <xercesc/sax/HandlerBase.hpp>

#include "protocol/parse_memory.h"
#include "protocol/request_sink.h"
#include "velt/parameter.h"

class MemParseHandlers : public xercesc::HandlerBase {
  public:
    MemParseHandlers(RequestSink& sink, ParseMemory& memory) : sink(sink), memory(memory) {}

    void startElement(const XMLCh* const name, xercesc::AttributeList& attributes) override;
    void endElement(const XMLCh* const name) override;
    void characters(const XMLCh* const chars, const XMLSize_t length) override;
    void ignorableWhitespace(const XMLCh* const, const XMLSize_t) override {}
    void resetDocument() override;

    // Parse errors are not reported to anyone: the message ends at the error.
    void warning(const xercesc::SAXParseException&) override {}
    void error(const xercesc::SAXParseException&) override {}
    void fatalError(const xercesc::SAXParseException&) override {}

    // After a message: gives back what it left (the Invoke's parameters, which the request
    // handlers have shared or copied, and a long Param text's room).
    void Release();

    // External entities are never fetched: every one reads as empty text.
    xercesc::InputSource* resolveEntity(const XMLCh* const publicId,
                                        const XMLCh* const systemId) override;

  private:
    void StartRequest(const XMLCh* name, xercesc::AttributeList& attributes);
    void StartInvoke(int id, xercesc::AttributeList& attributes);
    void StartInner(const XMLCh* name, xercesc::AttributeList& attributes);

    RequestSink& sink;
    ParseMemory& memory;
    char szParamName[64] = {};
    int iEncoding = 0;
    bool bBinary = false;
    std::string sParamText;
    ACTION actInvoke;
    bool bInvokePending = false;
    int iInvokeDeviceId = 0;
    int iDepth = 0;
};
