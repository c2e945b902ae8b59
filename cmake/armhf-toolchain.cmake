# Cross-build for the controller: a dual-core Cortex-A9 (32-bit ARM, hard
# float) running Debian-style Linux. Uses Debian's cross compiler
# (g++-arm-linux-gnueabihf) and the armhf multiarch packages of the
# dependencies, so the binaries link against the same shared libraries the
# controller's system provides.
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(TALVERN_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${TALVERN_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TALVERN_TRIPLET}-g++)

# Debian's armhf baseline (ARMv7-A, VFPv3-D16, Thumb-2) runs on every
# Cortex-A9; only the scheduling is tuned for it.
set(CMAKE_C_FLAGS_INIT "-mtune=cortex-a9")
set(CMAKE_CXX_FLAGS_INIT "-mtune=cortex-a9")

# Libraries and headers come from the multiarch directories and the cross
# toolchain's own sysroot; programs (pkg-config, python) from the build host.
set(CMAKE_FIND_ROOT_PATH /usr/${TALVERN_TRIPLET} /usr/lib/${TALVERN_TRIPLET})
set(CMAKE_LIBRARY_ARCHITECTURE ${TALVERN_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config must see only the armhf .pc files, never the build host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${TALVERN_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Test programs (and GoogleTest's discovery at build time) run under
# user-mode emulation. The loader, the C library and libstdc++ must all come
# from the armhf multiarch packages (libc6:armhf, libstdc++6:armhf), as on the
# controller: the cross toolchain's copies in /usr/arm-linux-gnueabihf are of
# another build of the C library, and a loader of one build with the C library
# of the other crashes at the first thread.
find_program(TALVERN_QEMU_ARM qemu-arm)
if(TALVERN_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TALVERN_QEMU_ARM})
endif()
