// Set-up of the SAX parser and the parse of one message held in memory.
#include "protocol/parse_xml.h"

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax/SAXException.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLException.hpp>

#include "log/log_file.h"

XmlPlatform::XmlPlatform() {
    xercesc::XMLPlatformUtils::Initialize("en_US");
}

XmlPlatform::~XmlPlatform() {
    xercesc::XMLPlatformUtils::Terminate();
}

ParseXML::ParseXML(RequestSink& sink) : handlers(sink) {
    security.setEntityExpansionLimit(kEntityExpansionLimit);
    parser = std::make_unique<xercesc::SAXParser>();
    // Messages are not validated: validity errors would be ignored like every other error,
    // and validating a message that names an external grammar leaks library memory.
    parser->setValidationScheme(xercesc::SAXParser::Val_Never);
    parser->setDoNamespaces(false);
    parser->setDoSchema(false);
    parser->setValidationSchemaFullChecking(false);
    parser->setLoadExternalDTD(false);
    parser->setDisableDefaultEntityResolution(true);
    parser->setSecurityManager(&security);
    parser->setDocumentHandler(&handlers);
    parser->setErrorHandler(&handlers);
    parser->setEntityResolver(&handlers);
}

ParseXML::~ParseXML() {
    parser.reset();
}

int ParseXML::parse(const char* text, size_t length) {
    xercesc::MemBufInputSource source(reinterpret_cast<const XMLByte*>(text), length, "trama",
                                      false);
    handlers.resetDocument();
    try {
        parser->parse(source);
    } catch (const xercesc::OutOfMemoryException&) {
        theLog.WriteLine("OutOfMemoryException");
        return 5;
    } catch (const xercesc::XMLException&) {
        return 4;
    } catch (const xercesc::SAXException&) {
        return 4;
    }
    return 0;
}
