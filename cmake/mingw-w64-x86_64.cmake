# Cross-builds the Windows x86-64 console program with Debian's MinGW-w64 toolchain.
# The posix thread model gives std::thread and std::mutex (on winpthreads); everything is
# linked statically so vkfind.exe needs no MinGW runtime DLLs beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VKFIND_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VKFIND_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VKFIND_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${VKFIND_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VKFIND_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -static pulls in static libgcc, libstdc++ and winpthread instead of their DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
