/*
 * Makes random UUID text with libuuid.
 */
#include "uuid.hpp"

#include <uuid/uuid.h>

std::string new_uuid() {
    uuid_t id;
    uuid_generate_random(id);
    // 36 characters and the NUL.
    char text[37];
    uuid_unparse_lower(id, text);
    return text;
}
