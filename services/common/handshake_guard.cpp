/*
 * Puts its own transport functions between a GnuTLS session and its socket, to count the bytes
 * read until the handshake is done. The constructor registers them with the guard itself as
 * transport pointer, and they reach the shared count and flag through it. Once Finished sets the
 * flag, Pull reads without a limit.
 */
#include "handshake_guard.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace snibo::services {

HandshakeGuard::HandshakeGuard(gnutls_session_t session, int fd) : session_(session), fd_(fd) {
  // The session keeps this raw pointer, so the guard must stay at the same address.
  gnutls_transport_set_ptr(session, this);
  gnutls_transport_set_pull_function(session, &Pull);
  gnutls_transport_set_vec_push_function(session, &Push);
  gnutls_transport_set_pull_timeout_function(session, &PullTimeout);
  gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_FINISHED, GNUTLS_HOOK_POST, &Finished);
}

// The client's Finished is the last message a server takes in any handshake, a
// resumed one included.
int HandshakeGuard::Finished(gnutls_session_t session, unsigned, unsigned, unsigned incoming, const gnutls_datum_t*) {
  // The server's own Finished calls the hook with incoming 0 and must not lift the limit: in TLS
  // 1.3 it is sent before the client's.
  if (incoming != 0) static_cast<HandshakeGuard*>(gnutls_transport_get_ptr(session))->done_ = true;
  return 0;
}

ssize_t HandshakeGuard::Pull(gnutls_transport_ptr_t self, void* data, std::size_t size) {
  auto& guard = *static_cast<HandshakeGuard*>(self);
  if (!guard.done_) {
    if (guard.read_ >= kHandshakeBytes) {
      gnutls_transport_set_errno(guard.session_, ECONNRESET);
      return -1;
    }
    // Shortens the read to what is left: with 32 000 bytes read, a request for 5 000 becomes 768.
    // The check above keeps the subtraction from wrapping.
    if (size > kHandshakeBytes - guard.read_) size = kHandshakeBytes - guard.read_;
  }
  const ssize_t got = recv(guard.fd_, data, size, 0);
  if (got < 0) {
    // GnuTLS takes the error from the session, and needs it to tell a retry such as EAGAIN from a
    // broken connection.
    gnutls_transport_set_errno(guard.session_, errno);
  } else if (!guard.done_) {
    guard.read_ += static_cast<std::size_t>(got);
  }
  return got;
}

ssize_t HandshakeGuard::Push(gnutls_transport_ptr_t self, const giovec_t* blocks, int count) {
  auto& guard = *static_cast<HandshakeGuard*>(self);
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(blocks);
  message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(count);
  // A client that has gone must not raise SIGPIPE in the server.
  const ssize_t sent = sendmsg(guard.fd_, &message, MSG_NOSIGNAL);
  if (sent < 0) gnutls_transport_set_errno(guard.session_, errno);
  return sent;
}

int HandshakeGuard::PullTimeout(gnutls_transport_ptr_t self, unsigned int milliseconds) {
  auto& guard = *static_cast<HandshakeGuard*>(self);
  pollfd readable{guard.fd_, POLLIN, 0};
  // poll waits without end on a negative timeout, so GnuTLS's indefinite value is mapped to -1.
  const int timeout = milliseconds == GNUTLS_INDEFINITE_TIMEOUT ? -1 : static_cast<int>(milliseconds);
  const int ready = poll(&readable, 1, timeout);
  if (ready < 0) gnutls_transport_set_errno(guard.session_, errno);
  return ready;
}

}  // namespace snibo::services
