// Hands one client message to the parser and the request handlers.
#include "protocol/message_dispatch.h"

int ClientMessages::OnMessage(VELTClient* client, const char* text, size_t length) {
    requests.SetCurrentClient(client);
    int result = parser.parse(text, length);
    requests.SetCurrentClient(nullptr);
    return result;
}

int DispatchMessage(VELTClient* client, const char* text, size_t length) {
    static ClientMessages messages;
    return messages.OnMessage(client, text, length);
}
