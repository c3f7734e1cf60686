# Cross-builds for Linux on armhf with Debian's cross toolchain (crossbuild-essential-armhf) and
# the armhf libraries of Debian's multiarch -dev packages under /usr/lib/arm-linux-gnueabihf.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
# FindOpenSSL and friends ask pkg-config first: it must answer with this architecture's files.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# CTest and test discovery run the cross-built test programs under qemu-user (qemu-user-static);
# -L names the folder of this architecture's dynamic loader and C library.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static;-L;/usr/arm-linux-gnueabihf)
