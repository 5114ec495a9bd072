#include "tag_emitter.h"

#include <thread>

namespace ascii_reader {

bool TagEmitter::Start(int comNumber, const std::string& portsDir) {
    std::lock_guard<std::mutex> g(mtx);
    return cable.Link(comNumber, portsDir);
}

void TagEmitter::RemoveLink() {
    std::lock_guard<std::mutex> g(mtx);
    cable.RemoveLink();
}

bool TagEmitter::Emit(const std::string& bytes) {
    std::lock_guard<std::mutex> g(mtx);
    return cable.Plugged() && cable.Port().Write(bytes, std::chrono::milliseconds(1000));
}

bool TagEmitter::EmitSplit(const std::string& bytes, size_t at, std::chrono::milliseconds gap) {
    if (!Emit(bytes.substr(0, at))) return false;
    std::this_thread::sleep_for(gap);
    return Emit(bytes.substr(at < bytes.size() ? at : bytes.size()));
}

void TagEmitter::Unplug() {
    std::lock_guard<std::mutex> g(mtx);
    cable.Unplug();
}

bool TagEmitter::Replug() {
    std::lock_guard<std::mutex> g(mtx);
    return cable.Replug();
}

bool TagEmitter::Plugged() const {
    std::lock_guard<std::mutex> g(mtx);
    return cable.Plugged();
}

std::string TagEmitter::SlavePath() const {
    std::lock_guard<std::mutex> g(mtx);
    return cable.Port().SlavePath();
}

std::string TagEmitter::Error() const {
    std::lock_guard<std::mutex> g(mtx);
    return cable.Error();
}

LineSettings TagEmitter::Line() const {
    std::lock_guard<std::mutex> g(mtx);
    return cable.Line();
}

}  // namespace ascii_reader
