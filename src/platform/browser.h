#pragma once

#include <functional>
#include <string>

#include "common/error.h"

namespace vk {

// Asks the user's default browser to open url; waits for the opener program to exit (openers
// hand the page to the browser and return), not for the browser. An error when no opener could
// be started or every opener reported failure.
Status OpenInBrowser(const std::string& url);

// Replaces the opener (tests record the addresses); nullptr restores the platform's.
void SetBrowserOpenerForTest(std::function<Status(const std::string&)> opener);

}  // namespace vk
