#pragma once
// What the message-path fuzz targets share: a registry of their own and the check of every
// text the server queues for a peer.
#include <string>

class VELTClient;

// Every text queued on the client must be one well-formed XML document (read as
// ISO-8859-1) whose element is one the protocol sends; otherwise the text is printed and the
// process aborts.
void CheckQueuedReplies(const VELTClient& client);

// Points the registry at a new file in a temporary folder, removed at exit, and creates the
// product key.
void UseScratchRegistry();
