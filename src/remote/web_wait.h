// The remote's --wait: the command goes through the web API, which answers once the
// interface confirmed it or gave up on it. Needs a QCoreApplication.
#pragma once

#include "remote/remote.h"

#include <iosfwd>

namespace x10 {

// Switches the slot whose address the command names (or every device for all-on and
// all-off) and waits for the confirmation; says how it went on `out`, or why not on `err`.
RemoteExit RunWaiting(const RemoteOptions& options, std::ostream& out, std::ostream& err);

}  // namespace x10
