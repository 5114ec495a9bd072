#pragma once
// Waitable event on an eventfd: manual reset (stays set until Reset) or auto reset (one
// successful Wait consumes it). The descriptor can be poll()ed together with sockets.
#include <vector>

class Event {
  public:
    explicit Event(bool manualReset = true, bool initiallySet = false);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    // Waits until the event is set or timeoutMs passes (-1 waits for ever, 0 only looks).
    // True when the event was set; an auto-reset event is consumed by a true result.
    bool Wait(int timeoutMs);
    // Looks without waiting and without consuming an auto-reset event.
    bool IsSet() const;
    // Readable (POLLIN) while the event is set.
    int Fd() const { return fd; }
    bool ManualReset() const { return manual; }

  private:
    bool TryConsume();

    int fd;
    bool manual;
};

// Waits for the first of several events; returns the index of one that is set (consuming it
// when auto-reset), or -1 on time-out.
int WaitAny(const std::vector<Event*>& events, int timeoutMs);
