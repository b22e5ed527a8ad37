// The services' HTTP server over TLS, in process on an ephemeral loopback port, with
// a head deadline that no test reaches: only the bound on a handshake can close a
// connection here.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include "handshake_guard.h"
#include "http_server.h"
#include "test_certificates.h"

namespace snibo {
namespace {

using services::Reply;
using services::Request;

class TlsHandshakeTest : public ::testing::Test {
 protected:
  TlsHandshakeTest()
      : certificates_(testing::MakeTestCertificates("certificates")),
        listener_(services::Listen("127.0.0.1", 0)),
        server_(
            listener_, [](const Request& request) { return Reply{200, "text/plain", request.target, {}}; }, {},
            Limits(), services::LoadTlsCredentials(certificates_.server_cert, certificates_.server_key)) {}

  static services::ServerLimits Limits() {
    services::ServerLimits limits;
    limits.head_seconds = 600;
    limits.idle_seconds = 600;
    return limits;
  }

  testing::TestCertificates certificates_;
  services::Listener listener_;
  services::HttpServer server_;
};

// A TLS record of type handshake around `body`.
std::string HandshakeRecord(std::string_view body) {
  return std::string{'\x16', '\x03', '\x01', static_cast<char>(body.size() >> 8), static_cast<char>(body.size() & 0xff)} +
         std::string(body);
}

TEST_F(TlsHandshakeTest, AHandshakeThatKeepsComingIsCutAtItsBound) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const timeval timeout{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(listener_.port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const auto send_all = [fd](std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };
  // A ClientHello that claims 16 MiB, then record after record of it: a server that
  // kept it all would hold the 8 MiB sent and wait for the rest.
  constexpr std::size_t kRecord = 16 * 1024 - 1;
  std::string hello = "\x01\xff\xff\xff\x03\x03";
  hello.resize(kRecord, 'h');
  bool sent = send_all(HandshakeRecord(hello));
  const std::string more = HandshakeRecord(std::string(kRecord, 'm'));
  for (std::size_t total = kRecord; sent && total < 8 * 1024 * 1024; total += kRecord) sent = send_all(more);
  // Whatever the server said (an alert, if anything), it ends the connection.
  char buffer[4096];
  ssize_t n = 0;
  while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) {
  }
  const bool closed = n == 0 || (n < 0 && errno == ECONNRESET);
  close(fd);
  EXPECT_TRUE(closed);
}

std::size_t Discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

TEST_F(TlsHandshakeTest, AConnectionPastItsHandshakeSendsAsMuchAsItLikes) {
  // Four times what a handshake may send, over one connection, in TLS 1.2 and 1.3.
  const std::string url = "https://127.0.0.1:" + std::to_string(listener_.port) + "/" + std::string(500, 'p');
  const int requests = 4 * static_cast<int>(services::kHandshakeBytes / 500);
  for (const long version : {static_cast<long>(CURL_SSLVERSION_TLSv1_2) | CURL_SSLVERSION_MAX_TLSv1_2,
                             static_cast<long>(CURL_SSLVERSION_TLSv1_3) | CURL_SSLVERSION_MAX_TLSv1_3}) {
    SCOPED_TRACE(version);
    CURL* curl = curl_easy_init();
    ASSERT_NE(curl, nullptr);
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, version);
    curl_easy_setopt(curl, CURLOPT_CAINFO, certificates_.ca_cert.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    int answered = 0;
    long connects = 0;
    for (int i = 0; i < requests; ++i) {
      long status = 0;
      long made = 0;
      if (curl_easy_perform(curl) == CURLE_OK && curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
          status == 200) {
        ++answered;
      }
      curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &made);
      connects += made;
    }
    curl_easy_cleanup(curl);
    EXPECT_EQ(answered, requests);
    EXPECT_EQ(connects, 1);
  }
}

}  // namespace
}  // namespace snibo
