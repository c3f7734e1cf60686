# Read by cpack for each generator: the installer is named for what it is, beside the archive
# (vkfind-VERSION-win64.zip and vkfind-VERSION-win64-setup.exe).
if(CPACK_GENERATOR STREQUAL "NSIS")
  set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_FILE_NAME}-setup")
endif()
