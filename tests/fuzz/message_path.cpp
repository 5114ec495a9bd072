#include "message_path.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <xercesc/framework/MemoryManager.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/PlatformUtils.hpp>

#include "core/client.h"
#include "host/loader.h"
#include "platform/registry.h"
#include "protocol/spare_blocks.h"
#include "xml_check.h"

// AddressSanitizer keeps freed memory out of use for a while to catch a use after free, 256 MiB
// by default. The message path frees a few KiB for every message it parses (the library's
// grammar, pools and buffers), some hundreds of KiB for every input: 64 MiB still keeps what
// the last few hundred inputs freed, and at a quarter of the size that memory stays warm,
// which makes the message path about one and a half to two times faster. An option given in
// ASAN_OPTIONS still wins.
extern "C" __attribute__((used, visibility("default"))) const char* __asan_default_options() {
    return "quarantine_size_mb=64";
}

namespace {

// The XML library's own memory (the reply check's parser takes a reader of about 160 KiB for
// every reply, as the server's parser does for every message): its large blocks are kept for
// reuse as the server's parser keeps its own.
class LibraryMemory : public xercesc::MemoryManager {
  public:
    xercesc::MemoryManager* getExceptionMemoryManager() override { return this; }
    void* allocate(XMLSize_t size) override {
        void* block = spares.Take(size);
        if (!block) block = malloc(size);
        if (!block) throw xercesc::OutOfMemoryException();
        return block;
    }
    void deallocate(void* p) override {
        if (p && !spares.Keep(p)) free(p);
    }

  private:
    SpareBlocks spares;
};

// The first initialisation of the library chooses its memory, and the server's parsers
// initialise it while the program's statics are built: this one comes before them all. It
// is never undone, so the library's memory stays for the whole run (and reachable for the
// leak check).
struct LibraryFirst {
    LibraryFirst() {
        xercesc::XMLPlatformUtils::Initialize(xercesc::XMLUni::fgXercescDefaultLocale, nullptr,
                                              nullptr, new LibraryMemory());
    }
} libraryFirst __attribute__((init_priority(101)));

void Fail(const std::string& what, const std::string& text) {
    fprintf(stderr, "\n%s\n--- text (%zu bytes) ---\n%s\n---\n", what.c_str(), text.size(),
            text.c_str());
    abort();
}

bool KnownElement(const std::string& element) {
    return element == "GenericResponse" || element == "Event" || element == "Disco" ||
           element == "cross-domain-policy";
}

}  // namespace

void CheckQueuedReplies(const VELTClient& client) {
    for (const std::string& text : client.QueuedTexts()) {
        std::string element, problem;
        if (!WellFormedLatin1(text, element, problem))
            Fail("a reply is not well-formed XML: " + problem, text);
        if (!KnownElement(element)) Fail("a reply with the element " + element, text);
    }
}

void UseScratchRegistry() {
    static std::string folder = "/tmp/velt-fuzz-XXXXXX";
    if (!mkdtemp(&folder[0])) abort();
    reg::SetRegistryPath(folder + "/registry.reg");
    reg::CreateKey(kProductKey);
    // Registered before the targets' own clean-up, so it runs after it.
    atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    });
}

void SettleReplyCheck() {
    static const std::string kReply = "<s/>";
    std::string element, problem;
    if (!WellFormedLatin1(kReply, element, problem))
        Fail("the reply check failed: " + problem, kReply);
}
