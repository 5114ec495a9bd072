#pragma once
// The event bodies of Mrzline.
#include <string>

#include "mrz_zone.h"

namespace mrzline {

// "DocumentReaded": "<Response " then each field as name='value' followed by a blank, in
// the order of the document vocabulary, then " ></Response>". Values are escaped as
// attribute values; all twelve fields are always there.
std::string DocumentReadedBody(const DocumentInfo& info);

// "_ERROR_:": every byte as an unsigned decimal number followed by ", ".
std::string ByteListBody(const std::string& bytes);

}  // namespace mrzline
