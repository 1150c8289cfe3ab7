// Replacing a small file whole: a crash leaves the old file or the new one, never a torn one.
#pragma once

#include <string>

namespace x10 {

// Writes `bytes` to a new file beside `path`, readable and writable by the owner only
// from the start, flushes it to the disk and renames it over `path`. Raises Exception
// ("Cannot write <path>: <reason>") when any of it fails; the old file is then untouched.
void WriteFileAtomically(const std::string& path, const std::string& bytes);

}  // namespace x10
