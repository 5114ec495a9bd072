// Hands one client message to the parser and the request handlers.
#include "requests/message_dispatch.h"

int ClientMessages::OnMessage(VELTClient* client, const char* text, size_t length) {
    requests.SetCurrentClient(client);
    int result = parser.parse(text, length);
    requests.SetCurrentClient(nullptr);
    return result;
}

bool ClientMessages::TakeFreedMuch() {
    if (parser.Rebuilds() == rebuildsSeen) return false;
    rebuildsSeen = parser.Rebuilds();
    return true;
}
