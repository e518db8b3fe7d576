#pragma once

// A minimal HTTP client for the GeoIP services: one GET with an overall time limit.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace parvel::geo {

// Overall limit of one GeoIP request: connection set-up, redirects and the whole body.
inline constexpr std::chrono::milliseconds kServiceTimeout{2600};
// A body larger than this counts as a failed request, so a broken service cannot fill memory.
inline constexpr std::size_t kMaxResponseBody = 1024 * 1024;

struct HttpResponse {
    long Status = 0;
    std::string Body;
};

// Initialises the HTTP library once for the process. Call it before starting threads;
// httpGet calls it too, so a program that forgets only loses the thread-safety guarantee.
void initHttpClient();

// One GET request. Redirects are followed within the same time limit; no headers are added
// beyond those the protocol needs; nothing is retried. Any transport error, TLS failure,
// timeout or oversized body gives an empty result. The status code is reported, not judged.
std::optional<HttpResponse> httpGet(const std::string &url,
                                    std::chrono::milliseconds timeout = kServiceTimeout);

} // namespace parvel::geo
