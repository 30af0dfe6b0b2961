#ifndef OMBIX_UTIL_NET_SSL_TRANSPORT_METHOD_HPP
#define OMBIX_UTIL_NET_SSL_TRANSPORT_METHOD_HPP

// A TLS engine transport of our own over a non-blocking socket: the engine's
// own socket transport writes with write(), which raises SIGPIPE when the
// peer has gone; ours leave that to the caller's read and write functions
// (send() with MSG_NOSIGNAL). The transport has no buffer of its own, so a
// flush always succeeds.

typedef struct bio_st BIO;
typedef struct bio_method_st BIO_METHOD;

namespace ombix {
namespace util {
namespace network {
namespace ssl {

using TransportRead = int (*)(BIO*, char*, int);
using TransportWrite = int (*)(BIO*, const char*, int);

/// A new source-sink method named `name` with the given read and write, or
/// null when the engine cannot make one. Made once per kind and kept for the
/// process's life.
BIO_METHOD* make_transport_method(const char* name, TransportRead read, TransportWrite write) noexcept;

} // namespace ssl
} // namespace network
} // namespace util
} // namespace ombix

#endif
