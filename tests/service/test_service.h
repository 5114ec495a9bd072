#pragma once
// Helpers for driving a service object in a test: recorded events, a dispatcher run on its
// own thread and the signals that carry the controls.
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "service/nt_service.h"

struct RecordedEvent {
    uint16_t type;
    uint32_t id;
    std::vector<std::string> strings;
};

// Records every event of a service through its event sink.
class EventRecorder {
  public:
    void Attach(CNTService& service) {
        service.SetEventSink(
            [this](uint16_t type, uint32_t id, const std::vector<std::string>& strings) {
                std::lock_guard<std::mutex> lock(mutex_);
                events_.push_back({type, id, strings});
            });
    }
    std::vector<RecordedEvent> Events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<uint32_t> Ids() const {
        std::vector<uint32_t> ids;
        for (const RecordedEvent& e : Events()) ids.push_back(e.id);
        return ids;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<RecordedEvent> events_;
};

// StartDispatcher on a thread of its own.
class DispatcherRun {
  public:
    explicit DispatcherRun(CNTService& service)
        : result_(
              std::async(std::launch::async, [&service] { return service.StartDispatcher(); })) {}
    // True when the dispatcher has returned within the time; its result in *started.
    bool Finished(int timeoutMs, bool* started) {
        if (result_.wait_for(std::chrono::milliseconds(timeoutMs)) != std::future_status::ready) {
            return false;
        }
        *started = result_.get();
        return true;
    }

  private:
    std::future<bool> result_;
};
