# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) once the files are installed, and stripped, into its
# staging folder, before the archive or the installer is made: with a code-signing certificate
# in VKFIND_SIGN_PFX, vkfind.exe and vkfind-start.exe are signed there (sign-file beside this
# script), so that both the zip and the installer carry signed programs. Without one nothing
# changes.
if(NOT DEFINED ENV{VKFIND_SIGN_PFX} OR "$ENV{VKFIND_SIGN_PFX}" STREQUAL "")
  return()
endif()
foreach(program vkfind.exe vkfind-start.exe)
  file(GLOB_RECURSE staged "${CPACK_TEMPORARY_DIRECTORY}/${program}")
  if(NOT staged)
    message(FATAL_ERROR "sign-staged: no ${program} in ${CPACK_TEMPORARY_DIRECTORY}")
  endif()
  foreach(file IN LISTS staged)
    execute_process(COMMAND "${CMAKE_CURRENT_LIST_DIR}/sign-file" "${file}"
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "sign-staged: ${file} could not be signed")
    endif()
  endforeach()
endforeach()
