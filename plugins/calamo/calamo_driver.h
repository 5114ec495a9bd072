#pragma once
// The template card writer: "WriteCard" takes up to seven fingerprint templates with a card
// number, a system number and a version, and writes them as template card files (".fng")
// into a folder, or uploads them to an FTP server.
#include <ctime>
#include <string>

#include "card_file.h"
#include "card_settings.h"
#include "driver_skeleton.h"

namespace calamo {

class MyDriver : public CDriverSkeleton {
  public:
    // Device states.
    enum { STATE_IDLE = 0, STATE_WRITING = 1 };

    MyDriver(VeltServer* server, int id, const char* name) : CDriverSkeleton(server, id, name) {}

    int getStatus(VECTOR_PARAMETERS& status) override;
    void getErrorDescription(char*, int, const wchar_t*) override {}
    void inicio(int) override {}
    void fin(int) override {}
    void readConfig() override;
    void process() override;
    bool Ready() override { return true; }

  private:
    void parseParameters(VECTOR_PARAMETERS& params);
    // Carries out the request taken; returns its result code.
    int WriteCard();
    int WriteLocal(const std::string& name, const std::vector<CardFile>& files);
    int WriteFtp(const std::string& name, const std::vector<CardFile>& files);
    void Log(const std::string& text);

    int state = STATE_IDLE;
    Settings settings;
    CardData card;
};

}  // namespace calamo
