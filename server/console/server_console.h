#pragma once
// The test console's work, without any user interface: it talks to the running server as an
// ordinary client over one TCP connection to the server's port on the loopback address,
// sends the canned and free messages, the card-writing test and the fingerprint template
// upload, and turns what the server sends back into lines of the reply list. The dialog
// and the terminal face drive it from one thread.
#include <array>
#include <functional>
#include <string>

#include "console/console_texts.h"

class ServerConsole {
  public:
    // Gives the port to connect to, asked at every connection attempt.
    using PortSource = std::function<int()>;
    // Receives every line of the reply list: each sent text, each reply line, each failure.
    using LineSink = std::function<void(const std::string& line)>;

    ServerConsole(PortSource port, LineSink addLine);
    ~ServerConsole();  // closes the connection
    ServerConsole(const ServerConsole&) = delete;
    ServerConsole& operator=(const ServerConsole&) = delete;

    // What the console does when it opens: device id "100" and the free messages loaded.
    void Open();

    // Every change of the device-id edit: the device id becomes the text's value, then the
    // free messages are loaded again with it.
    void SetDeviceIdText(const std::string& text);
    const std::string& DeviceIdText() const { return deviceIdText; }
    int DeviceId() const { return deviceId; }

    // Reads up to ten lines of "mensajes.txt" in the message folder into the free messages,
    // each "%d" replaced by the device id. Messages past the last line read keep their text.
    // False (and nothing changes) when the file cannot be opened.
    bool LoadMessages();
    // The folder of "mensajes.txt" for every console of the process: the folder the server
    // works in, which the start-up gives before the console starts (the listener makes it
    // current only once it runs). "" (the default): the current folder.
    static void SetMessageFolder(const std::string& folder);
    const std::string& MessageText(int i) const;

    // Sends the text and its NUL, connecting first when there is no connection. Without a
    // connection the text is dropped and "!!! Invalid Socket" is listed. True when sent.
    bool SendText(const std::string& text);
    // Sends free message i (0 to 9).
    void SendLine(int i);

    void SendDisco();
    void SendRequest();
    void SendRegister();
    void SendUnregister();
    void SendRelease();
    void SendKeepConnection();

    // The card-writing test with the dummy templates of the chosen fingers. The device id
    // is first brought into 100..199.
    void OnWriteCardTest(const std::array<bool, 10>& fingers);
    // Empties the device's template store and sends every template file of the folder named
    // by the root setting "Huellas", one SendFinger per 384-byte chunk, waiting for each
    // reply (at most 10 s). The messages address the device id text as typed; the stored
    // device id is brought into 100..199.
    void OnSendFingerprints();

    // One pass of the reply poll: whatever the server has sent is read without waiting and
    // listed. A connection the server closed is dropped, so the next send connects again.
    void Poll();

    bool Connected() const { return sock != -1; }
    // The connection's socket (-1 when there is none), for waiting on it.
    int Socket() const { return sock; }

  private:
    void Drop();
    // Waits for one reply (at most 10 s) and throws it away.
    void DiscardReply();
    void List(const std::string& line);

    PortSource port;
    LineSink addLine;
    int sock = -1;
    std::string deviceIdText;
    int deviceId = 0;
    std::array<std::string, console::kMessageCount> messages;
};
