#pragma once

#include <functional>

namespace x10 {

// Turns SIGINT and SIGTERM into a call on the main thread's event loop, so that
// they end the run the way "E&xit" does. Needs the application object.
void OnTerminationSignal(std::function<void()> handler);

}  // namespace x10
