/*
 * Decides the GeoIP switch from an environment value, builds lexically cleaned paths, and holds
 * the process's data directory. joinPath turns the platform separator into slashes, cleans the
 * result with cleanSlashPath and turns the slashes back, so one cleaning routine serves both
 * separators. dataDirFor builds its path through joinPath, and setDataDir stores the directory
 * that dataDir returns.
 */
#include "service/settings.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "platform/platform.h"
#include "service/records.h"

namespace parvel::service {

bool geoLookupSwitchOn(std::string_view value) {
    constexpr std::string_view space = " \t\n\r\f\v";
    const auto first = value.find_first_not_of(space);
    // An unset or blank value counts as on, so lookups are allowed unless they are switched off.
    if (first == std::string_view::npos)
        return true;
    value = value.substr(first, value.find_last_not_of(space) - first + 1);
    std::string lower(value);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    return !(lower == "0" || lower == "false" || lower == "off" || lower == "no" || lower == "disabled");
}

bool geoLookupEnabled() {
    const char *value = std::getenv("PARVEL_GEOLOOKUP");
    return geoLookupSwitchOn(value ? value : "");
}

std::string cleanSlashPath(std::string_view path) {
    if (path.empty())
        return ".";
    const bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos)
            j = path.size();
        const std::string_view part = path.substr(i, j - i);
        if (part.empty() || part == ".") {
            // skipped
        } else if (part == "..") {
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!rooted)
                parts.push_back(part);
        } else {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k)
            out += '/';
        out += parts[k];
    }
    // A relative path that cancels out, such as "a/..", gives ".".
    return out.empty() ? "." : out;
}

std::string joinPath(std::initializer_list<std::string_view> parts) {
    const char sep = platform::pathSeparator();
    std::string joined;
    for (std::string_view part : parts) {
        if (part.empty())
            continue;
        if (!joined.empty())
            joined += sep;
        joined += part;
    }
    if (joined.empty())
        return "";
    if (sep == '/')
        return cleanSlashPath(joined);
    // Any slash already inside a part also becomes the platform separator here.
    std::replace(joined.begin(), joined.end(), sep, '/');
    std::string cleaned = cleanSlashPath(joined);
    std::replace(cleaned.begin(), cleaned.end(), '/', sep);
    return cleaned;
}

std::string dataDirFor(const std::optional<std::string> &programData, const std::string &tempDir) {
    // An empty ProgramData value falls back to the temp directory, just like an unset one.
    if (programData && !programData->empty())
        return joinPath({*programData, kVendor, kProductName});
    return joinPath({tempDir, kProductName});
}

namespace {
std::string &dataDirStorage() {
    static std::string dir;
    return dir;
}
} // namespace

// Returns a reference to the stored string, so a later setDataDir changes what a held reference
// shows.
const std::string &dataDir() { return dataDirStorage(); }
void setDataDir(std::string dir) { dataDirStorage() = std::move(dir); }

} // namespace parvel::service
