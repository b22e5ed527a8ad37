#pragma once

// Clients that connect to a service on loopback, send the start of a request and
// then nothing, as a client that hangs halfway would.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace snibo {

class StalledClients {
 public:
  // Clients per source address: fewer than a service lets one address hold.
  static constexpr int kPerAddress = 16;

  // The clients come from 127.0.0.2 on, kPerAddress from each address, as clients
  // of many machines would; none from 127.0.0.1, where tests ask.
  StalledClients(int port, int count) {
    const std::string half = "GET /search/x HTTP/1.1\r\nHost: a\r\n";
    for (int i = 0; i < count; ++i) {
      const int sock = socket(AF_INET, SOCK_STREAM, 0);
      if (sock < 0) {
        ADD_FAILURE() << "no socket for stalled client " << i;
        return;
      }
      sockets_.push_back(sock);
      sockaddr_in source{};
      source.sin_family = AF_INET;
      source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + static_cast<std::uint32_t>(i / kPerAddress));
      if (bind(sock, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
        ADD_FAILURE() << "stalled client " << i << " could not bind its source address";
        return;
      }
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          send(sock, half.data(), half.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(half.size())) {
        ADD_FAILURE() << "stalled client " << i << " could not connect and send";
        return;
      }
    }
  }
  ~StalledClients() {
    for (const int sock : sockets_) close(sock);
  }
  StalledClients(const StalledClients&) = delete;
  StalledClients& operator=(const StalledClients&) = delete;

  // How many of them the service has already answered or closed: a service only
  // does so once it has waited out their silence.
  int Dropped() const {
    int dropped = 0;
    for (const int sock : sockets_) {
      pollfd p{sock, POLLIN, 0};
      dropped += poll(&p, 1, 0) > 0;
    }
    return dropped;
  }

 private:
  std::vector<int> sockets_;
};

}  // namespace snibo
