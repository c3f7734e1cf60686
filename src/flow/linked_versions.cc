// The libraries linked into the program name their versions inside it, where strings(1) finds
// them: each library's own version function stays linked (libcurl's, which also holds c-ares'
// version; the C library's, which holds its release banner), though the program never calls
// it. MinGW-w64's runtime has no such function; its headers' version, from the package that
// also holds the runtime's libraries, is kept as a string. The SBOM of each download names the
// same versions, and the package checks hold the two to each other.
#include <curl/curl.h>
#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#endif

namespace {

struct VersionFunctions {
  char* (*curl)();
#if defined(__GLIBC__)
  const char* (*libc)();
#endif
};

[[gnu::used]] const VersionFunctions kVersionFunctions = {
    &curl_version,
#if defined(__GLIBC__)
    &gnu_get_libc_version,
#endif
};

#if defined(__MINGW64_VERSION_STR)
[[gnu::used]] const char kMingwRuntimeVersion[] = "MinGW-w64 runtime " __MINGW64_VERSION_STR;
#endif

}  // namespace
