// File names between the module's UTF-16 and the Linux paths they stand
// for: the file family, the directory search and the sound player share it.
#pragma once

#include <cstddef>

// UTF-16 name -> the Linux path it stands for, zero-terminated in out.
// Backslashes become slashes; "COMn:" is resolved to its device.  Units
// that are not valid UTF-16 are refused, except U+DC80..U+DCFF, which
// stand for the raw bytes 0x80..0xFF of a name that is not UTF-8 (see
// PlPathToUtf16).  Returns false when the result does not fit.
bool PlUtf16ToPath(const char16_t *name, char *out, size_t outSize);

// A file-system name (UTF-8, or any bytes) -> UTF-16, zero-terminated.
// Bytes that are not part of valid UTF-8 become U+DC80 + (byte - 0x80) so
// the name converts back unchanged.  Returns false when it does not fit.
bool PlPathToUtf16(const char *path, char16_t *out, size_t outUnits);
