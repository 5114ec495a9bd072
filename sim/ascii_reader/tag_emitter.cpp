/*
 * Sends bytes in two writes; the pause between holds no lock, so an unplug can come in between.
 */
#include "tag_emitter.h"

#include <thread>

namespace ascii_reader {

bool TagEmitter::EmitSplit(const std::string& bytes, size_t at, std::chrono::milliseconds gap) {
    if (!Emit(bytes.substr(0, at))) return false;
    std::this_thread::sleep_for(gap);
    // substr throws when its start lies past the end.
    return Emit(bytes.substr(at < bytes.size() ? at : bytes.size()));
}

}  // namespace ascii_reader
