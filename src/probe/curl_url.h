#pragma once

// libcurl's URL handle (CURLU) as the probe's URL code holds and reads it.

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

namespace vk {

// Frees a URL handle with curl_url_cleanup.
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// An owned URL handle; empty when curl_url() ran out of memory.
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

// One part of the URL in u as libcurl gives it (no flags); absent when libcurl has none.
inline std::optional<std::string> GetPart(CURLU* u, CURLUPart part) {
  char* p = nullptr;
  if (curl_url_get(u, part, &p, 0) != CURLUE_OK || p == nullptr) return std::nullopt;
  std::string s(p);
  curl_free(p);
  return s;
}

}  // namespace vk
