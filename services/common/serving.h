#pragma once

#include <string>

namespace snibo::services {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, and so in every thread
// it starts later; ignores SIGPIPE, and SIGXFSZ so that a write past the file-size
// limit fails (and its request gets a 500) instead of ending the service; and
// raises the limit of open files to the hard limit, since every connection is one.
// Called first in main, before any thread is started: a stop signal that comes
// before WaitForStopSignal then stays pending and ends the service at once.
void BlockStopSignals();

// Waits until one of the blocked stop signals comes.
void WaitForStopSignal();

// The address as it goes into a URL: IPv6 addresses in brackets.
std::string HostForUrl(const std::string& address);

}  // namespace snibo::services
