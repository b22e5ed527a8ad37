#pragma once

#include <httplib.h>

#include <cstddef>
#include <ctime>
#include <string>

namespace snibo::services {

// Threads that serve connections. A client that connects and sends part of a
// request holds one until it has been silent for kIdleSeconds, is answered 400 and
// then, silent for kIdleSeconds more, is closed: 2 * kIdleSeconds in all. Only
// kServerThreads such clients at once make others wait, each round for that long.
inline constexpr std::size_t kServerThreads = 256;
// How long a connection may send nothing (within a request, or between requests
// on a kept-alive connection) or take nothing of a reply before it is closed.
inline constexpr std::time_t kIdleSeconds = 2;

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, and so in every thread
// it starts later, and ignores SIGPIPE. Called first in main, before any thread is
// started: a stop signal that comes before ServeUntilStopSignal waits for it then
// stays pending and ends the service as soon as it serves.
void BlockStopSignals();

// Sets the server up as both services run it: kServerThreads threads, the
// kIdleSeconds timeouts, and replies sent without waiting on the client's delayed
// ACK.
void Configure(httplib::Server& server);

// Binds the server to the address and port (0 picks a free one) and gives the
// port. Only a port that lingers after an earlier run is reused: httplib's default
// (SO_REUSEPORT) would let a second service on a busy port take half the requests.
// The kernel queues up to SOMAXCONN connections that wait to be accepted, not
// httplib's 5, beyond which a burst of clients would wait a second for their
// connection to be retried. Throws std::runtime_error when the address cannot be
// had. Replaces the server's socket options.
int Bind(httplib::Server& server, const std::string& address, int port);

// The address as it goes into a URL: IPv6 addresses in brackets.
std::string HostForUrl(const std::string& address);

// Serves on the bound server until a stop signal comes (see BlockStopSignals) or
// the server ends on its own, and gives listen_after_bind's result. The thread that
// waits for the signal is joined before this returns, so it never outlives the
// server.
bool ServeUntilStopSignal(httplib::Server& server);

}  // namespace snibo::services
