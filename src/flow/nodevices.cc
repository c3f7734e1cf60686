#include "flow/nodevices.h"

#include "platform/os.h"

namespace vk {
namespace {

std::string SystemError(std::string_view op, const Error& reason) {
  return std::string(op) + " " + std::string(kNoDevicesFile) + ": " + reason.text;
}

// Why an opened file is not a plain file of the page's own, or nothing when it is. Writing into
// a device or pipe, or into a file that has other names (a hard link planted by someone who can
// write into the directory), would change something that is not the page.
Status NotOwnPlainFile(const FileInfo& info) {
  if (!info.regular) return Error{"Not a regular file"};
  if (info.links > 1) return Error{"File has other hard links"};
  return std::nullopt;
}

// Whether a browser reads byte c of a file address's path as something of its own instead of as
// the byte itself: "%" starts an escape, "#" a fragment and "?" a query; "|" after a drive letter
// stands for ":" (the old "file:///c|/" form); control bytes are not allowed in an address, and
// browsers drop tabs and line ends from one. A backslash is read as "/".
bool NeedsEscape(unsigned char c) {
  switch (c) {
    case '%':
    case '#':
    case '?':
    case '|':
    case '\\':
      return true;
    default:
      return c < 0x20 || c == 0x7F;
  }
}

}  // namespace

std::string FileAddress(std::string_view absolutePath, PathStyle style) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string address = "file://";
  // The Windows shell turns a "file://" address back into a path without decoding escapes, so
  // an escaped "C%23" names a folder that does not exist; it takes "#" and "?" as they are.
  if (style == PathStyle::kWindows) return address.append(absolutePath);
  address.reserve(address.size() + absolutePath.size());
  for (char ch : absolutePath) {
    auto c = static_cast<unsigned char>(ch);
    if (NeedsEscape(c)) {
      address += '%';
      address += kHex[c >> 4];
      address += kHex[c & 0xF];
    } else {
      address += ch;
    }
  }
  return address;
}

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
  auto file = OsFile::OpenReadWrite(path, 0755);
  if (!file.ok()) return Error{SystemError("open", file.error())};
  Result<FileInfo> info = file.value().Info();
  if (!info.ok()) return Error{SystemError("open", info.error())};
  if (Status reason = NotOwnPlainFile(info.value())) return Error{SystemError("open", *reason)};
  // Emptied only now that it is known to be the page's own: a longer file left by anything else
  // must not keep a tail after the page.
  if (Status err = file.value().Truncate()) return Error{SystemError("open", *err)};
  for (std::string_view piece : NoDevicesPagePieces()) {
    if (Status err = file.value().Write(piece)) return Error{SystemError("write", *err)};
  }
  // A failed close can be the first report of a lost write (quota, network file systems).
  if (Status err = file.value().Close()) return Error{SystemError("close", *err)};
  return std::nullopt;
}

Result<std::string> NoDevicesPageAddress() {
  Result<std::string> path = AbsolutePath(std::string(kNoDevicesFile));
  if (!path.ok()) return path.error();
  return FileAddress(path.value(), NativePathStyle());
}

Status ShowNoDevicesPage(const BrowserOpener& open) {
  if (Status err = WriteNoDevicesPage(std::string(kNoDevicesFile))) return err;
  Result<std::string> address = NoDevicesPageAddress();
  if (!address.ok()) return address.error();
  return open(address.value());
}

}  // namespace vk
