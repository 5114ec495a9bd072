#pragma once
// The measured rows. Each scenario starts what it needs (the echo server, a device server
// with its own registry), measures, stops it again and adds its rows. A scenario returns
// false, with the reason, when the run itself is broken (no answer, a wrong or lost answer);
// time figures never make it fail.
#include <string>
#include <vector>

#include "report.h"

namespace bench {

struct Options {
    bool shortRun = false;  // a few seconds in all: checks that every row runs
    bool traceLog = true;   // the server writes its trace log, as when "logFile" is set
};

bool RunFloor(const Options& o, std::vector<Row>& rows, std::string& error);
bool RunInvoke(const Options& o, std::vector<Row>& rows, std::string& error);
bool RunFolium(const Options& o, std::vector<Row>& rows, std::string& error);
bool RunEvents(const Options& o, std::vector<Row>& rows, std::string& error);
bool RunThroughput(const Options& o, std::vector<Row>& rows, std::string& error);
bool RunMemory(const Options& o, std::vector<Row>& rows, std::string& error);
// Compares with row 2, which must be in rows already.
bool RunSlowClient(const Options& o, std::vector<Row>& rows, std::string& error);
bool RunIdle(const Options& o, std::vector<Row>& rows, std::string& error);
bool RunLongMessages(const Options& o, std::vector<Row>& rows, std::string& error);
bool RunBigReply(const Options& o, std::vector<Row>& rows, std::string& error);

}  // namespace bench
