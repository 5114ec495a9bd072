#pragma once
// Writing one card file into a local folder: the bytes go to a new temporary file beside the
// target, are flushed to the disk, and the temporary file is then renamed onto the target, so
// a reader of the folder sees the old card file or the new one whole, never a part of one.
#include <string>

#include "temp_file.h"

namespace calamo {

// Writes bytes to target through a temporary file named from base (see createTempFile).
// False, with the reason in error, when any step fails; the temporary file is then removed.
bool WriteLocalFile(const std::string& base, const std::string& target, const std::string& bytes,
                    const Date& today, std::string* error);

}  // namespace calamo
