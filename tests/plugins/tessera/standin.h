#pragma once
// The stand-in reader module library as a test drives it: loaded from the build's lib
// folder (the same file the plug-in loads, so the same library in the process), told what
// to do through its command export.
#include <string>
#include <vector>

namespace tessera_test {

// The folder of libtessera.so and libMasterRD.so.
std::string BuildLib();

class StandIn {
  public:
    // Loads lib<name>.so of the build's lib folder (the test fails when it does not load).
    explicit StandIn(const std::string& name = "MasterRD");
    ~StandIn();
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    void* Handle() const { return handle; }
    // An entry point of the library (nullptr when it has none of that name).
    void* Symbol(const char* name) const;

    // One command; the test fails unless the answer begins with "OK". Returns the answer.
    std::string Sim(const std::string& line);
    // One command whose answer is returned as it is.
    std::string Ask(const std::string& line);
    // The call log, one call per element.
    std::vector<std::string> Calls();
    // How many calls in the log begin with prefix.
    int Count(const std::string& prefix);
    // The hexadecimal bytes after "data=" of card file `file` in a dump, as text.
    static std::string FileText(const std::string& dump, int file);
    // The value after "<name>=" of the part of a dump that begins with `part` ("" = the
    // card's own part).
    static std::string DumpValue(const std::string& dump, const std::string& part,
                                 const std::string& name);

  private:
    void* handle = nullptr;
    int (*command)(const char*, char*, int) = nullptr;
};

}  // namespace tessera_test
