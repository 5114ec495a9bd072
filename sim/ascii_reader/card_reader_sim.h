#pragma once
// A simulated ASCII card reader/writer behind a COM link: the model of card_reader_model.h
// on a pty, answered on a thread of its own, each answer sent after its delay. A chunk that
// waits for the host to take the bytes before it (the second half of a split answer) is
// looked at every few milliseconds while it waits, and dropped when the host sends another
// command first.
//
//   velt_sim::PortsFolder ports;
//   ascii_reader::CardReaderSim reader;
//   reader.Start(3, ports.Path());             // COM3 of the folder -> the reader
//   reader.Model().SetCard(305419896);
//   reader.Model().SetFault(ascii_reader::Fault::Refuse, 9);
//   reader.Unplug(); reader.Replug();          // the adapter pulled and put back
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "card_reader_model.h"
#include "serial_cable.h"

namespace ascii_reader {

class CardReaderSim : public SerialCable {
  public:
    CardReaderSim() = default;
    // Stops; COM<n> points nowhere.
    ~CardReaderSim() override;

    // Points COM<n> of the folder at the reader and starts answering. False (with Error())
    // when the pty or the link cannot be made.
    bool Start(int comNumber, const std::string& portsDir) override;
    void Stop();
    // Stops and removes COM<n> from the folder.
    void RemoveLink() override;
    // The adapter pulled (answers not sent yet are lost) and put back.
    void Unplug() override;
    bool Replug() override;

    CardReaderModel& Model() { return model; }
    // Called on the reader's thread with each command received.
    void SetCommandHook(std::function<void(const Command&)> hook);

  private:
    void Pump();
    // Reads the host's bytes and schedules the answers; caller holds mtx.
    void TakeInput();
    // Sends the answers that are due; caller holds mtx.
    void SendDue();
    // Whether the host has read every byte sent so far; caller holds mtx.
    bool Taken();
    int NextTimeout() const;  // caller holds mtx
    void Wake();
    void DropAnswers();

    CardReaderModel model;
    mutable std::mutex mtx;  // guards what follows
    struct Due {
        Clock::time_point at;
        std::string bytes;
        bool afterTaken = false;
    };
    std::deque<Due> due;
    // The bytes last sent were seen waiting in the host's input: an empty input means taken.
    bool landed = false;
    std::function<void(const Command&)> commandHook;
    bool stopping = false;
    int wake[2] = {-1, -1};
    std::thread thread;
};

}  // namespace ascii_reader
