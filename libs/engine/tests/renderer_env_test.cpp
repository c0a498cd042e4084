/*
 * Runs apply_mesa_workaround with MESA_EXTENSION_OVERRIDE unset, set and set but empty, and checks
 * the value left behind. The variable belongs to the whole process, so the test puts the original
 * state back at the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "engine/render/renderer.hpp"

namespace {

// The workaround must hide Mesa's framebuffer fetch, but never override what the user chose.
TEST(MesaWorkaround, SetsTheOverrideOnlyWhenTheUserHasNone) {
    const char* saved = std::getenv("MESA_EXTENSION_OVERRIDE");
    // Copied because the pointer from getenv may become invalid once the variable is changed.
    std::optional<std::string> original = saved ? std::optional<std::string>(saved) : std::nullopt;
    struct Row {
        std::optional<std::string> before;
        std::string after;
    };
    const Row rows[] = {
        {std::nullopt, "-GL_EXT_shader_framebuffer_fetch -GL_EXT_shader_framebuffer_fetch_non_coherent"},
        {"+GL_ARB_foo", "+GL_ARB_foo"},
        {"", ""},
    };
    for (const Row& r : rows) {
        if (r.before) ::setenv("MESA_EXTENSION_OVERRIDE", r.before->c_str(), 1);
        else ::unsetenv("MESA_EXTENSION_OVERRIDE");
        engine::apply_mesa_workaround();
        const char* now = std::getenv("MESA_EXTENSION_OVERRIDE");
        // Must come first: comparing a null pointer with a std::string is undefined.
        ASSERT_NE(now, nullptr);
        EXPECT_EQ(now, r.after);
    }
    if (original) ::setenv("MESA_EXTENSION_OVERRIDE", original->c_str(), 1);
    else ::unsetenv("MESA_EXTENSION_OVERRIDE");
}

}  // namespace
