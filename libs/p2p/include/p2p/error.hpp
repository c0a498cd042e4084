#pragma once
// Errors of every module of the node: a code of the module's own enum (or of the system, asio or
// OpenSSL), with the values its text names. The text is made only where it is shown: at the node's
// API, or in a test.
//
//   enum class cid_error { empty = 1, unsupported_codec };          // one enum per module
//   P2P_ERROR_ENUM(p2p::multiformats, cid_error)                    // in its header, at global scope
//   const boost::system::error_category& cid_error_category() {     // in its source
//       static const detail::TableCategory cat("cid", {"empty CID", "unsupported CID codec {}"});
//       return cat;
//   }
//   return std::unexpected(Error(cid_error::unsupported_codec, {code_text(codec)}));
//   return std::unexpected(Error(cid_error::bad_version, {}, varint.error()));  // "CID version: {}"
//   ...
//   if (!cid) show(cid.error().message());   // "unsupported CID codec 0x99"

#include <boost/system/error_code.hpp>

#include <expected>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace p2p {

using boost::system::error_code;

class Error {
public:
    Error() = default;
    // Any error code is an error without values.
    Error(error_code code) : code_(code) {}
    template <class E, class = std::enable_if_t<boost::system::is_error_code_enum<E>::value>>
    Error(E e) : code_(make_error_code(e)) {}
    // A code whose text has a "{}" for each value, in order.
    template <class E, class = std::enable_if_t<boost::system::is_error_code_enum<E>::value>>
    Error(E e, std::vector<std::string> values) : code_(make_error_code(e)), values_(std::move(values)) {}
    // The same, for an error found beneath: its text takes the "{}" after the values.
    template <class E, class = std::enable_if_t<boost::system::is_error_code_enum<E>::value>>
    Error(E e, std::vector<std::string> values, Error cause)
        : code_(make_error_code(e)), values_(std::move(values)), cause_(std::make_shared<const Error>(std::move(cause))) {}

    const error_code& code() const { return code_; }
    const std::vector<std::string>& values() const { return values_; }
    // The error beneath, if any.
    const Error* cause() const { return cause_.get(); }
    // The code's text with its values in place.
    std::string message() const;

    friend bool operator==(const Error& a, const error_code& b) { return a.code_ == b; }
    template <class E, class = std::enable_if_t<boost::system::is_error_code_enum<E>::value>>
    friend bool operator==(const Error& a, E b) {
        return a.code_ == make_error_code(b);
    }
    friend std::ostream& operator<<(std::ostream& out, const Error& e);

private:
    error_code code_;
    std::vector<std::string> values_;
    std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

namespace detail {

// A module's category: the texts of its enum's values, from 1, each with a "{}" for every value
// the error carries.
class TableCategory final : public boost::system::error_category {
public:
    TableCategory(const char* name, std::initializer_list<const char*> texts) : name_(name), texts_(texts) {}
    const char* name() const noexcept override { return name_; }
    std::string message(int ev) const override {
        return ev > 0 && std::size_t(ev) <= texts_.size() ? texts_[ev - 1] : "unknown error";
    }

private:
    const char* name_;
    std::vector<const char*> texts_;
};

}  // namespace detail
}  // namespace p2p

// Declares make_error_code for an enum whose first value is 1.
#define P2P_ERROR_ENUM(ns, E)                                                             \
    namespace ns {                                                                        \
    const boost::system::error_category& E##_category();                                  \
    inline boost::system::error_code make_error_code(E e) {                               \
        return {static_cast<int>(e), E##_category()};                                     \
    }                                                                                     \
    }                                                                                     \
    template <>                                                                           \
    struct boost::system::is_error_code_enum<ns::E> : std::true_type {};
