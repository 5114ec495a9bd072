/*
 * Stands in for the hidapi library: the hid_ functions keep a record of each call and read from a
 * queue in memory instead of a device. A test fills that queue with Deliver, or sets a report with
 * OnTrigger that the next successful write puts there, and then checks Calls, Count or
 * OpenDevices. All state is global, shared by all handles and guarded by one mutex. One condition
 * variable is signalled on each delivery and each recorded call, and it wakes both waiting reads
 * and WaitFor.
 */
#include "fake_hidapi.h"

#include <hidapi/hidapi.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

// hidapi.h only declares this type, so its content is free to choose. hid_open creates it and
// hid_close deletes it.
struct hid_device_ {
    int number;
};

namespace fake_hid {

namespace {

// With error set, a read gives -1 and the bytes are not used.
struct Item {
    bool error = false;
    std::string bytes;
};

std::mutex mtx;
std::condition_variable changed;
std::vector<Call> calls;
std::deque<Item> queue;
// Holds one item at most; setting another replaces it.
std::optional<Item> onTrigger;
bool openable = true;
bool writesFail = false;
int openDevices = 0;
int nextNumber = 1;

Call Named(const char* what) {
    Call c;
    c.what = what;
    return c;
}

// Does not lock by itself, as a std::mutex must not be locked twice by one thread. Its signal also
// announces what the caller changed under the same lock.
void Record(Call c) {  // caller holds mtx
    c.at = Clock::now();
    calls.push_back(std::move(c));
    changed.notify_all();
}

}  // namespace

// Leaves openDevices and nextNumber alone, so a handle still open from before goes on being
// counted until it is closed.
void Reset() {
    std::lock_guard<std::mutex> g(mtx);
    calls.clear();
    queue.clear();
    onTrigger.reset();
    openable = true;
    writesFail = false;
}

void SetOpenable(bool value) {
    std::lock_guard<std::mutex> g(mtx);
    openable = value;
}

void SetWritesFail(bool fail) {
    std::lock_guard<std::mutex> g(mtx);
    writesFail = fail;
}

// Goes behind the reports already waiting; each read takes one from the front.
void Deliver(const std::string& report) {
    std::lock_guard<std::mutex> g(mtx);
    queue.push_back({false, report});
    changed.notify_all();
}

void DeliverReadError() {
    std::lock_guard<std::mutex> g(mtx);
    queue.push_back({true, {}});
    changed.notify_all();
}

void OnTrigger(const std::string& report) {
    std::lock_guard<std::mutex> g(mtx);
    onTrigger = Item{false, report};
}

void OnTriggerReadError() {
    std::lock_guard<std::mutex> g(mtx);
    onTrigger = Item{true, {}};
}

std::vector<Call> Calls() {
    std::lock_guard<std::mutex> g(mtx);
    return calls;
}

int Count(const std::string& what) {
    std::lock_guard<std::mutex> g(mtx);
    int n = 0;
    for (const Call& c : calls) n += c.what == what;
    return n;
}

int OpenDevices() {
    std::lock_guard<std::mutex> g(mtx);
    return openDevices;
}

// The condition runs without mtx held, because it may call Count or Calls, which lock it. Each
// signal only leads to another check, and after the timeout one last check decides the result.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds wait) {
    auto until = Clock::now() + wait;
    for (;;) {
        if (condition()) return true;
        std::unique_lock<std::mutex> l(mtx);
        if (changed.wait_until(l, until) == std::cv_status::timeout) break;
    }
    return condition();
}

}  // namespace fake_hid

using namespace fake_hid;

extern "C" {

int hid_init(void) {
    std::lock_guard<std::mutex> g(mtx);
    Record(Named("init"));
    return 0;
}

int hid_exit(void) {
    std::lock_guard<std::mutex> g(mtx);
    Record(Named("exit"));
    return 0;
}

// A refused open is recorded too, with result 0, so a test can count the attempts. Only successful
// ones raise openDevices.
hid_device* hid_open(unsigned short, unsigned short, const wchar_t*) {
    std::lock_guard<std::mutex> g(mtx);
    Call c = Named("open");
    c.result = openable ? 1 : 0;
    Record(c);
    if (!openable) return nullptr;
    ++openDevices;
    return new hid_device{nextNumber++};
}

int hid_set_nonblocking(hid_device*, int nonblock) {
    std::lock_guard<std::mutex> g(mtx);
    Call c = Named("nonblocking");
    c.result = nonblock;
    Record(c);
    return 0;
}

int hid_read_timeout(hid_device*, unsigned char* data, size_t length, int milliseconds) {
    std::unique_lock<std::mutex> l(mtx);
    // Fixed once before the loop, so that being woken by other calls does not lengthen the wait.
    auto until = Clock::now() + std::chrono::milliseconds(milliseconds);
    while (queue.empty()) {
        // 0 looks at the queue once, a positive time waits until the deadline, and a negative one
        // waits until something is delivered.
        if (milliseconds == 0) break;
        if (milliseconds > 0 && changed.wait_until(l, until) == std::cv_status::timeout) break;
        if (milliseconds < 0) changed.wait(l);
    }
    Call c = Named("read");
    c.length = length;
    c.ms = milliseconds;
    if (!queue.empty()) {
        Item item = queue.front();
        queue.pop_front();
        if (item.error) {
            c.result = -1;
        } else {
            // As hidraw: a report longer than the buffer is cut to it.
            size_t n = item.bytes.size() < length ? item.bytes.size() : length;
            memcpy(data, item.bytes.data(), n);
            c.result = static_cast<int>(n);
            // The record holds what the reader got, after the cut, not the whole report.
            c.bytes = item.bytes.substr(0, n);
        }
    }
    Record(c);
    return c.result;
}

int hid_write(hid_device*, const unsigned char* data, size_t length) {
    std::lock_guard<std::mutex> g(mtx);
    Call c = Named("write");
    c.length = length;
    c.bytes.assign(reinterpret_cast<const char*>(data), length);
    c.result = writesFail ? -1 : static_cast<int>(length);
    // A failed write leaves the prepared report in place for a later one. The push needs no signal
    // of its own, since Record gives it below while the lock is still held.
    if (!writesFail && onTrigger) {
        queue.push_back(*onTrigger);
        onTrigger.reset();
    }
    Record(c);
    return c.result;
}

void hid_close(hid_device* device) {
    std::lock_guard<std::mutex> g(mtx);
    Record(Named("close"));
    --openDevices;
    delete device;
}

}  // extern "C"
