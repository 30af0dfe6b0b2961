/*
 * Builds OpenSSL BIO methods from a caller's read and write functions, adding the control and
 * create callbacks that an unbuffered transport needs.
 */
#include "core/util/net/ssl_transport_method.hpp"

#include <openssl/bio.h>

namespace ombix {
namespace util {
namespace network {
namespace ssl {
namespace {

long transport_ctrl(BIO*, int cmd, long, void*) noexcept
{
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int transport_create(BIO* bio) noexcept
{
    // OpenSSL refuses reads and writes on a BIO that is not marked initialised.
    BIO_set_init(bio, 1);
    return 1;
}

} // namespace

BIO_METHOD* make_transport_method(const char* name, TransportRead read, TransportWrite write) noexcept
{
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, name);
    // One failed setter frees the half-built method.
    if (m && (!BIO_meth_set_read(m, read) || !BIO_meth_set_write(m, write) ||
              !BIO_meth_set_ctrl(m, &transport_ctrl) || !BIO_meth_set_create(m, &transport_create))) {
        BIO_meth_free(m);
        m = nullptr;
    }
    return m;
}

} // namespace ssl
} // namespace network
} // namespace util
} // namespace ombix
