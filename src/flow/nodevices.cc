#include "flow/nodevices.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/fatal.h"
#include "platform/browser.h"

namespace vk {
namespace {

std::string SystemError(std::string_view op, int err) {
  return std::string(op) + " " + std::string(kNoDevicesFile) + ": " + std::strerror(err);
}

// Hands the whole piece to the file; a short write (a file size limit, a nearly full disk)
// continues with the rest, so the following call reports the reason.
Status WritePiece(int fd, std::string_view piece) {
  while (!piece.empty()) {
    ssize_t n = ::write(fd, piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{SystemError("write", errno)};
    }
    if (n == 0) return Error{SystemError("write", EIO)};
    piece.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

}  // namespace

const std::array<std::string_view, 11>& NoDevicesPagePieces() {
  static const std::array<std::string_view, 11> kPieces{
      "<HTML><HEAD></HEAD><BODY>",
      "<style>",
      ".styleDiv{width:70%; min-width:480px; max-width:900px; font-family:sans-serif; "
      "margin-left:auto; margin-right:auto;}",
      ".discDiv{border-width:1px; border-style:solid; border-color:#595454; border-radius:5px; "
      "margin-top:30px;}",
      ".discTab{width:100%; color:#595454; border-spacing:0px;}",
      ".tabTh{padding:8px; background-color:#595454; color:#fff; text-align:left;}",
      ".devTh{font-weight:bold; padding:15px; text-align:left; color:#333;}",
      "</style>",
      "<DIV CLASS='discDiv styleDiv'><TABLE CLASS='discTab'><TR><TH CLASS='tabTh'>MAC</TH>"
      "<TH CLASS='tabTh'>IP</TH>",
      "<TH CLASS='tabTh'>Config Link</TH><TH CLASS='tabTh'>Web Link</TH></TR><TR>"
      "<TD CLASS='devTh' colspan='4'>There are no devices ",
      "currently known on your network.</TD></TR></TABLE></DIV></BODY></HTML>\n",
  };
  return kPieces;
}

Status WriteNoDevicesPage(const std::string& path) {
  // Truncated on open: a longer file left by anything else must not keep a tail after the page.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return Error{SystemError("open", errno)};
  for (std::string_view piece : NoDevicesPagePieces()) {
    if (Status err = WritePiece(fd, piece)) {
      ::close(fd);
      return err;
    }
  }
  // A failed close can be the first report of a lost write (quota, network file systems).
  if (::close(fd) != 0) return Error{SystemError("close", errno)};
  return std::nullopt;
}

Result<std::string> NoDevicesPageAddress() {
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return Error{std::string("getwd: ") + std::strerror(errno)};
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::strlen(cwd.c_str()));
  if (cwd.back() != '/') cwd += '/';
  return "file://" + cwd + std::string(kNoDevicesFile);
}

Status ShowNoDevicesPage() {
  if (Status err = WriteNoDevicesPage(std::string(kNoDevicesFile))) return err;
  Result<std::string> address = NoDevicesPageAddress();
  if (!address.ok()) return address.error();
  return OpenInBrowser(address.value());
}

void DoNonefound() {
  check(ShowNoDevicesPage());
}

}  // namespace vk
