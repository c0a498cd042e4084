// Where the windowed client keeps its cache and asset root.

#include "startup/dirs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

// Checks that the cache directory comes from XDG_CACHE_HOME when that is an absolute path and
// otherwise from HOME, with the asset root one folder below it.
TEST(CacheDir, FromXdgOrHome) {
    struct Case {
        const char* xdg;
        const char* home;
        const char* expected;
    };
    for (const Case& c : {Case{"/x/cache", "/h", "/x/cache/tevra-client"},
                          Case{"relative/cache", "/h", "/h/.cache/tevra-client"},  // relative XDG paths are ignored
                          Case{nullptr, "/h", "/h/.cache/tevra-client"},
                          Case{"", "/h", "/h/.cache/tevra-client"}}) {
        // An unset variable and an empty one are separate cases, so null has to clear it.
        if (c.xdg) ::setenv("XDG_CACHE_HOME", c.xdg, 1);
        else ::unsetenv("XDG_CACHE_HOME");
        ::setenv("HOME", c.home, 1);
        EXPECT_EQ(startup::cache_dir(), std::filesystem::path(c.expected)) << (c.xdg ? c.xdg : "(unset)");
        EXPECT_EQ(startup::asset_root(), std::filesystem::path(c.expected) / "assets");
    }
}
