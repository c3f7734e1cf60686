#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/browser.h"
#include "platform/os.h"

namespace vk {

// The no-devices page's file, in the current working directory.
inline constexpr std::string_view kNoDevicesFile = "NODEVICES.html";

// The page as the eleven pieces written one write each; 764 bytes in all, one line.
const std::array<std::string_view, 11>& NoDevicesPagePieces();

// Writes the page into path: opened read-write, created with mode 0755 (less the umask) and
// truncated, so no earlier content survives. Only a plain file with no other hard links is
// written: a symbolic link, a device or pipe, or a file with other names fails to open and is
// left untouched. Errors name the step and the reason, as "open NODEVICES.html: Is a directory";
// after a failed write the file may hold part of the page.
Status WriteNoDevicesPage(const std::string& path);

// The address a browser is given for the local file at absolutePath (a path of the given style):
// "file://" directly followed by the path in its own form. In a POSIX path each byte that a
// browser would read as something other than part of the path becomes "%" and two upper-case hex
// digits: "%", "#", "?", "|", "\" and the control bytes 0x00 to 0x1F and 0x7F; a path without
// these bytes is taken unchanged. A Windows path (drive letter, backslashes) is taken unchanged
// as a whole, since the Windows shell that opens it reads it as a path, not as a URL.
std::string FileAddress(std::string_view absolutePath, PathStyle style);

// FileAddress of kNoDevicesFile made absolute against the current working directory; an error
// when the working directory cannot be found.
Result<std::string> NoDevicesPageAddress();

// Writes the page into kNoDevicesFile and opens its FileAddress with open; returns the first
// failure, before open is called when the page could not be written.
Status ShowNoDevicesPage(const BrowserOpener& open);

}  // namespace vk
