#pragma once

#include <functional>
#include <string>

#include "common/error.h"

namespace vk {

// Asks the user's default browser to open url and returns without waiting for the browser;
// an error when no opener could be started or the opener reported failure.
Status OpenInBrowser(const std::string& url);

// Replaces the opener (tests record the addresses); nullptr restores the platform's.
void SetBrowserOpenerForTest(std::function<Status(const std::string&)> opener);

}  // namespace vk
