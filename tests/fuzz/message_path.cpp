#include "message_path.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/client.h"
#include "host/loader.h"
#include "platform/registry.h"
#include "xml_check.h"

namespace {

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
