#include <curl/curl.h>

#include <optional>

#include "common/text.h"
#include "probe/curl_url.h"
#include "probe/url_parts.h"

namespace vk {

Result<UrlParts> SplitUrl(std::string_view url) {
  // libcurl reads a C string: a NUL would hide the rest of the URL from it.
  if (url.find('\0') != std::string_view::npos) return Error{"Malformed input to a URL function"};
  UrlPtr u(curl_url());
  if (!u) return Error{"out of memory"};
  CURLUcode rc =
      curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Error{curl_url_strerror(rc)};
  UrlParts parts;
  parts.scheme = Lower(GetPart(u.get(), CURLUPART_SCHEME).value_or(""));
  parts.host = Lower(GetPart(u.get(), CURLUPART_HOST).value_or(""));
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  // libcurl's own default ports depend on the protocols it was built with; only http's and
  // https's are part of the contract, so the proxy choice does not depend on the build.
  parts.port = GetPart(u.get(), CURLUPART_PORT).value_or("");
  if (parts.port.empty()) {
    if (parts.scheme == "http") parts.port = "80";
    if (parts.scheme == "https") parts.port = "443";
  }
  return parts;
}

}  // namespace vk
