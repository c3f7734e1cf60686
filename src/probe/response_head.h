#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vk {

// Longest redirect target kept; a device's redirect has no business being longer, and the cap
// keeps a probe's memory bounded whatever the device sends.
inline constexpr size_t kMaxLocationBytes = 8192;

// Follows the header lines of one HTTP response as the client hands them over, one complete
// line (with its line end) at a time, and keeps only the status code and the first Location
// value. Interim 1xx blocks are skipped. One per request.
class ResponseHead {
 public:
  // Takes the next line; returns true when that line (the blank one) ended the header block of
  // the final response. Lines after that are ignored.
  bool Feed(std::string_view line);

  bool complete() const { return complete_; }
  // The final response's status code; 0 when the status line did not carry one.
  int status() const { return status_; }
  // The first Location value, trimmed; empty when there was none.
  const std::string& location() const { return location_; }
  // True when a Location value was longer than kMaxLocationBytes (and so not kept).
  bool locationTooLong() const { return locationTooLong_; }
  // True for a final 301, 302, 303, 307 or 308 that names where to go.
  bool IsRedirect() const;

 private:
  bool atStatusLine_ = true;
  bool complete_ = false;
  bool haveLocation_ = false;
  bool locationTooLong_ = false;
  int status_ = 0;
  std::string location_;
};

// The absolute URL that location (a Location value) names when the response came from base.
// Errors: a location that does not parse, and any target whose scheme is not http or https (such
// a redirect is never followed).
Result<std::string> ResolveRedirect(const std::string& base, const std::string& location);

}  // namespace vk
