#pragma once

#include <functional>
#include <string>

#include "common/error.h"

namespace vk {

// Opens a page address in a browser: an error when the page could not be shown. The real one is
// OpenInBrowser; tests hand in recorders.
using BrowserOpener = std::function<Status(const std::string& url)>;

// Asks the user's default browser to open url without waiting for the browser: an opener that
// hands the page over and exits is waited for, one that is still running after a short window
// (a graphical browser showing the page) is left running; a browser in the terminal is waited
// for to its end. An error when no opener could be started or every opener reported failure.
Status OpenInBrowser(const std::string& url);

}  // namespace vk
