#pragma once
// A serial line in memory for the reader link: what the link writes is recorded and may be
// answered at once; the test queues input and breaks the line at will. The test keeps the
// Line while the link owns the port.
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "reader_port.h"

struct MemoryLine {
    bool open = false;
    std::set<int> present;    // COM numbers that open
    std::vector<int> opened;  // every number the link tried to open
    int rate = 0;
    bool configureFails = false;
    std::deque<unsigned char> input;
    std::vector<std::string> writes;
    std::function<std::string(const std::string& written)> answer;  // queued after a write
    size_t writeLimit = static_cast<size_t>(-1);                    // bytes a write takes at most
    bool statusFails = false;
    unsigned errors = 0;  // reported (once) by the next Status
    int discards = 0;

    void Queue(const std::string& bytes) { input.insert(input.end(), bytes.begin(), bytes.end()); }
};

class MemoryPort : public reader_link::ReaderPort {
  public:
    explicit MemoryPort(std::shared_ptr<MemoryLine> l) : line(std::move(l)) {}
    bool Open(int n) override {
        line->opened.push_back(n);
        line->open = line->present.count(n) > 0;
        return line->open;
    }
    void Close() override { line->open = false; }
    bool IsOpen() const override { return line->open; }
    bool Configure(int rate) override {
        if (line->configureFails) return false;
        line->rate = rate;
        return true;
    }
    bool SetRate(int rate) override {
        line->rate = rate;
        return true;
    }
    bool Status(SerialStatus& s) override {
        s = SerialStatus();
        if (line->statusFails || !line->open) return false;
        s.errors = line->errors;
        line->errors = 0;
        s.waiting = line->input.size();
        return true;
    }
    void DiscardInput() override {
        ++line->discards;
        line->input.clear();
    }
    long Read(void* buffer, size_t size) override {
        size_t n = 0;
        auto* out = static_cast<unsigned char*>(buffer);
        while (n < size && !line->input.empty()) {
            out[n++] = line->input.front();
            line->input.pop_front();
        }
        return static_cast<long>(n);
    }
    size_t Write(const void* data, size_t size) override {
        if (!line->open) return 0;
        size_t n = size < line->writeLimit ? size : line->writeLimit;
        std::string bytes(static_cast<const char*>(data), n);
        line->writes.push_back(bytes);
        if (n == size && line->answer) line->Queue(line->answer(bytes));
        return n;
    }

  private:
    std::shared_ptr<MemoryLine> line;
};
