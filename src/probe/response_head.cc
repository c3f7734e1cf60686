#include <curl/curl.h>

#include <cctype>
#include <optional>

#include "common/text.h"
#include "probe/curl_url.h"
#include "probe/response_head.h"

namespace vk {
namespace {

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// The three-digit code of a status line "HTTP/x[.y] NNN reason", or 0.
int StatusOf(std::string_view line) {
  if (!StartsWithNoCase(line, "http/")) return 0;
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos || line.size() < sp + 4) return 0;
  int code = 0;
  for (size_t i = sp + 1; i < sp + 4; i++) {
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return 0;
    code = code * 10 + (line[i] - '0');
  }
  if (line.size() > sp + 4 && line[sp + 4] != ' ' && line[sp + 4] != '\r' && line[sp + 4] != '\n')
    return 0;
  return code;
}

}  // namespace

bool ResponseHead::Feed(std::string_view line) {
  if (complete_) return false;
  if (Trim(line).empty()) {
    if (atStatusLine_) return false;  // stray blank line before any status line
    atStatusLine_ = true;
    // Interim answers (100 Continue, 103 Early Hints) come before the real one.
    if (status_ >= 100 && status_ < 200) {
      haveLocation_ = false;
      locationTooLong_ = false;
      location_.clear();
      return false;
    }
    complete_ = true;
    return true;
  }
  if (atStatusLine_) {
    atStatusLine_ = false;
    status_ = StatusOf(line);
    return false;
  }
  if (!haveLocation_ && StartsWithNoCase(line, "location:")) {
    haveLocation_ = true;
    std::string_view v = Trim(line.substr(9));
    if (v.size() > kMaxLocationBytes) {
      locationTooLong_ = true;
    } else {
      location_.assign(v);
    }
  }
  return false;
}

bool ResponseHead::IsRedirect() const {
  bool redirectCode =
      status_ == 301 || status_ == 302 || status_ == 303 || status_ == 307 || status_ == 308;
  return complete_ && redirectCode && (!location_.empty() || locationTooLong_);
}

Result<std::string> ResolveRedirect(const std::string& base, const std::string& location) {
  UrlPtr u(curl_url());
  if (!u) return Error{"out of memory"};
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME);
  std::string target = location;
  if (rc == CURLUE_OK && location.starts_with('#')) {
    // A reference to a fragment alone names the base itself: the library would resolve it
    // against the base's directory and drop the base's query. It is read as the base without
    // its fragment followed by the reference, an absolute URL the library checks as any other.
    curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
    if (std::optional<std::string> whole = GetPart(u.get(), CURLUPART_URL)) {
      target = *whole + location;
    }
  }
  if (rc == CURLUE_OK) {
    rc = curl_url_set(u.get(), CURLUPART_URL, target.c_str(), CURLU_NON_SUPPORT_SCHEME);
  }
  if (rc != CURLUE_OK) {
    return Error{"failed to parse Location header \"" + location + "\": " + curl_url_strerror(rc)};
  }
  std::string schemeText = GetPart(u.get(), CURLUPART_SCHEME).value_or("");
  std::string urlText = GetPart(u.get(), CURLUPART_URL).value_or("");
  if (schemeText != "http" && schemeText != "https") {
    return Error{"unsupported protocol scheme \"" + schemeText + "\" in redirect to \"" + location +
                 "\""};
  }
  if (urlText.empty()) return Error{"failed to parse Location header \"" + location + "\""};
  return urlText;
}

}  // namespace vk
