#pragma once

#include <gnutls/gnutls.h>

#include <cstddef>

namespace snibo::services {

// What one TLS connection may send before its handshake has completed. GnuTLS keeps
// every byte of a handshake message until the message is whole, and a message may
// claim up to 16 MiB, so a client that never finishes its handshake could make one
// connection hold that much. A real client's handshake is a few KiB (a ClientHello
// fits in one 16 KiB record).
inline constexpr std::size_t kHandshakeBytes = 32 * 1024;

// The transport of one server-side session whose socket is `fd`: reads and writes
// go to the socket as GnuTLS's own would, and a read that would take the bytes sent
// before the handshake has completed past kHandshakeBytes fails as a reset
// connection does, so GnuTLS ends the handshake and the server closes the
// connection. Must outlive every read and write of the session.
class HandshakeGuard {
 public:
  HandshakeGuard(gnutls_session_t session, int fd);
  HandshakeGuard(const HandshakeGuard&) = delete;
  HandshakeGuard& operator=(const HandshakeGuard&) = delete;

 private:
  static ssize_t Pull(gnutls_transport_ptr_t self, void* data, std::size_t size);
  static ssize_t Push(gnutls_transport_ptr_t self, const giovec_t* blocks, int count);
  static int PullTimeout(gnutls_transport_ptr_t self, unsigned int milliseconds);
  static int Finished(gnutls_session_t session, unsigned type, unsigned when, unsigned incoming,
                      const gnutls_datum_t* message);

  gnutls_session_t session_;
  int fd_;
  std::size_t read_ = 0;  // until the handshake is done
  bool done_ = false;  // the client's Finished has been taken
};

}  // namespace snibo::services
