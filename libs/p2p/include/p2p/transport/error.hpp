#pragma once
// Each network module has its own error enum; this turns one into boost error codes whose
// message is the text the node shows.

#include <boost/system/error_code.hpp>

#include <initializer_list>
#include <string>
#include <vector>

namespace p2p::detail {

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

}  // namespace p2p::detail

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
