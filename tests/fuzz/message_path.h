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

// The reply check's parser keeps the names of the elements of the last reply it read until it
// reads the next. Each input ends with it reading the same text, so that what it holds after
// an input does not depend on the replies: libFuzzer runs again, and checks for a leak, every
// input after which more blocks are taken than were given back.
void SettleReplyCheck();
