#pragma once
// One client's event subscription for one device.
#include <cstddef>
#include <set>
#include <string>

// Bounds of one subscription's set of event names: their number, and their characters
// together. A device has one owner, so all subscriptions of the server together stay within
// the device count times these.
const size_t kMaxEventNames = 1024;
const size_t kMaxEventNameBytes = 16 * 1024;

class Subscripcion {
  public:
    enum Mode { NONE = 0, LISTED = 1, ALL = 2 };

    explicit Subscripcion(int deviceId) : deviceId(deviceId) {}
    virtual ~Subscripcion() = default;

    // Comma-separated event names; the empty list means every event. Raises
    // ERR_OPERATION_FAILURE, having changed nothing, when the names it would add take the set
    // past kMaxEventNames or kMaxEventNameBytes. Raises ERR_EVENT_ALREADY_REGISTERED (thrown
    // as ERRCODE) at the first name already held; names added before it stay added and the
    // mode is then left as it was.
    void Register(const char* events);
    // The empty list means no event at all (the names stay for a later Register). Raises
    // ERR_EVENT_NOT_REGISTERED at the first name not held; names removed before it stay removed.
    void Unregister(const char* events);
    bool IsRegistered(const char* event) const;

    int DeviceId() const { return deviceId; }
    int GetMode() const { return mode; }
    const std::set<std::string>& Names() const { return names; }
    // Characters of all names held.
    size_t NameBytes() const { return nameBytes; }

  private:
    int deviceId;
    int mode = NONE;
    std::set<std::string> names;  // compared exactly: case and blanks count
    size_t nameBytes = 0;
};
