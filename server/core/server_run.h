#pragma once
// What one run of the server works with, handed to its threads when they start: the
// settings the application read and the handler of the clients' messages.
#include <string>

class MessageHandler;

struct ServerSettings {
    int Port = 8100;       // listening TCP port
    std::string IPServer;  // the upstream server's host
    int PortServer = 0;    // the upstream server's port; 0: no outbound link
    std::string home;      // folder the server works in; "": the current folder
};

// Lives, unchanged, until the listener thread has ended.
struct ServerRun {
    ServerSettings settings;
    MessageHandler* messages = nullptr;
};
