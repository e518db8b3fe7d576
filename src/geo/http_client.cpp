#include "geo/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace parvel::geo {

namespace {

struct CurlEasyDeleter {
    void operator()(CURL *handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

// Redirect loops end at the time limit anyway; the cap keeps a loop from costing the whole limit.
constexpr long kMaxRedirects = 10;

std::size_t collectBody(char *data, std::size_t size, std::size_t count, void *userdata) {
    auto *body = static_cast<std::string *>(userdata);
    const std::size_t bytes = size * count;
    // Returning a short count makes the transfer fail with a write error.
    if (bytes > kMaxResponseBody - body->size())
        return 0;
    body->append(data, bytes);
    return bytes;
}

} // namespace

void initHttpClient() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<HttpResponse> httpGet(const std::string &url, std::chrono::milliseconds timeout) {
    // The library reads a zero limit as "no limit"; no time at all can only fail.
    if (timeout.count() <= 0)
        return std::nullopt;
    initHttpClient();
    CurlEasy curl(curl_easy_init());
    if (!curl)
        return std::nullopt;
    CURL *handle = curl.get();
    HttpResponse response;
    const bool configured =
        curl_easy_setopt(handle, CURLOPT_URL, url.c_str()) == CURLE_OK &&
        // Signals would be delivered to whichever thread runs the timer; the collector is not alone.
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count())) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxResponseBody)) ==
            CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collectBody) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &response.Body) == CURLE_OK;
    if (!configured || curl_easy_perform(handle) != CURLE_OK)
        return std::nullopt;
    if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.Status) != CURLE_OK)
        return std::nullopt;
    return response;
}

} // namespace parvel::geo
