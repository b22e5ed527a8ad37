#pragma once

#include <functional>

namespace snibo {

// Runs a window handler so that no error leaves it and no two handlers nest.
// A handler started while another runs (from a box's event loop, a wait, or an
// accessibility client's direct click) waits and runs after it, in order. An error
// that escapes a handler ends only that handler and is shown in the error box.
// The wait cursor shows while handlers run.
void RunHandler(std::function<void()> handler);

// Whether a handler is running now.
bool HandlerRunning();

}  // namespace snibo
