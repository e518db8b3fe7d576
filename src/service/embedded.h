#pragma once

#include <optional>
#include <string_view>

namespace parvel::service {

// Read-only files compiled into the executable ("assets/index.html", "assets/parvel-logo.png").
// The bytes live for the whole process.
std::optional<std::string_view> embeddedFile(std::string_view name);

} // namespace parvel::service
