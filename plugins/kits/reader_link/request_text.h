#pragma once
// Numeric request texts of the reader devices.

namespace reader_link {

// Right-aligns a request value in a field of `width` "0" characters: the value's first n
// characters (n the smaller of its length and the width) replace the field's last n.
// `field` holds width + 1 characters.
void RightAlign(char* field, int width, const char* value);

}  // namespace reader_link
