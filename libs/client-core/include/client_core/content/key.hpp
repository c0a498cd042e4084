#pragma once
// Content keys come from other participants and end up in URLs and file names: only a key that
// parses as a CID is used for either.

#include <string>
#include <string_view>

namespace client_core::content {

bool is_content_key(std::string_view key);

// The display text of a refused key.
inline constexpr std::string_view invalid_key_text = "不正なコンテンツキーです";

}  // namespace client_core::content
