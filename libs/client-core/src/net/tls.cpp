/*
 * Builds the TLS client context on the first call, with the root certificates linked into the
 * program as its authorities, and returns that one result from then on. Callers share the pointer
 * and must not delete it.
 */
#include "tls.hpp"

#include <boost/asio/buffer.hpp>

extern "C" const char tevra_root_certificates_begin[];
extern "C" const char tevra_root_certificates_end[];

namespace client_core::net {

namespace ssl = boost::asio::ssl;

std::string_view detail::root_certificates() {
    // The length comes from the distance between the two symbols, so the data needs no terminating
    // zero.
    return {tevra_root_certificates_begin,
            static_cast<std::size_t>(tevra_root_certificates_end - tevra_root_certificates_begin)};
}

std::expected<ssl::context*, std::string> tls_context() {
    // Leaked on purpose: no destructor may run while a detached network thread still connects.
    static const auto* built = new std::expected<ssl::context*, std::string>([]() -> std::expected<ssl::context*, std::string> {
        auto* context = new ssl::context(ssl::context::tls_client);
        boost::system::error_code ec;
        const auto pem = detail::root_certificates();
        context->add_certificate_authority(boost::asio::buffer(pem.data(), pem.size()), ec);
        if (!ec) context->set_verify_mode(ssl::verify_peer, ec);
        // The error is kept like a success would be: later calls return it again without another
        // attempt.
        if (ec) {
            delete context;
            return std::unexpected("TLS root certificates: " + ec.message());
        }
        return context;
    }());
    return *built;
}

}  // namespace client_core::net
