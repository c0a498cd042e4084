#pragma once
// Text rules of the user interface: the lobby's name and server fields, and texts that come from
// other participants or the server and must stay on their own line when shown.

#include <string>
#include <string_view>

namespace ui {

// The longest display name, in characters.
inline constexpr std::size_t name_limit = 24;

// The display name typed in the lobby: Unicode white space trimmed from both ends, C0 and C1
// controls dropped, at most `name_limit` characters kept; "Guest" when nothing is left.
std::string clean_name(std::string_view typed);

// The server URL typed in the lobby, white space trimmed; `configured` when that leaves nothing.
std::string clean_server(std::string_view typed, const std::string& configured);

// Unicode white space (U+3000 included) removed from both ends.
std::string trim_white_space(std::string_view text);

// The text without C0 and C1 controls, so a line break or tab in a peer's name cannot start a line
// of its own on screen. Malformed UTF-8 becomes U+FFFD (the shared UTF-8 rule).
std::string without_controls(std::string_view text);

// The first `limit` characters (not bytes) of well-formed UTF-8 text; all of it when shorter.
std::string first_characters(std::string_view text, std::size_t limit);

// The most characters of another participant's name that a label or the heads-up display shows.
inline constexpr std::size_t shown_name_limit = 32;

// Another participant's name as it is drawn: its first `shown_name_limit` characters, without
// controls, so that a name of any length costs no more layout than a short one. The replica keeps
// the name as it came.
std::string shown_name(std::string_view name);

}  // namespace ui
