// Base64 text of bytes, as the coordinator expects a module inside a JSON request.
#pragma once

#include <string>
#include <string_view>

namespace brambleknot::core {

// RFC 4648 standard alphabet, padded with "=", on one line.
std::string base64_encode(std::string_view bytes);

}  // namespace brambleknot::core
