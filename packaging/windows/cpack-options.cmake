# Read by cpack for each generator: the installer is named for what it is, beside the archive
# (vkfind-VERSION-win64.zip and vkfind-VERSION-win64-setup.exe).
if(CPACK_GENERATOR STREQUAL "NSIS")
  set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_FILE_NAME}-setup")
endif()
# Authenticode for the installer and the uninstaller it writes, with the certificate of
# VKFIND_SIGN_PFX (packaging/windows/sign-file, which NSIS runs on each file it completes).
set(CPACK_VKFIND_SIGN_INSTALLER "")
set(CPACK_VKFIND_SIGN_UNINSTALLER "")
if(CPACK_GENERATOR STREQUAL "NSIS" AND NOT "$ENV{VKFIND_SIGN_PFX}" STREQUAL "")
  set(CPACK_VKFIND_SIGN_INSTALLER "!finalize '\"${CPACK_VKFIND_SIGN_FILE}\" \"%1\"' = 0")
  set(CPACK_VKFIND_SIGN_UNINSTALLER "!uninstfinalize '\"${CPACK_VKFIND_SIGN_FILE}\" \"%1\"' = 0")
endif()
