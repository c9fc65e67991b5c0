# Cross build for 64-bit ARM with Debian's cross compiler and the arm64
# libraries installed through multiarch (scripts/install-arm64-deps.sh):
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64.cmake
# Headers come from /usr/include (with /usr/include/aarch64-linux-gnu for the
# architecture's own), libraries and CMake package files from
# /usr/lib/aarch64-linux-gnu, so find_package(GTest), find_package(benchmark)
# and the crypto library find the arm64 builds and never the host's.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(ZV_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${ZV_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ZV_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${ZV_CROSS_TRIPLE})

# Multiarch keeps both architectures under one root: search it, but never the
# host's own library folders.
set(CMAKE_FIND_ROOT_PATH /usr/${ZV_CROSS_TRIPLE} /)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${ZV_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)

# Test discovery runs the test programs at build time: through qemu's user
# mode when it is there (the arm64 loader and libraries are multiarch, at the
# paths the programs name).
find_program(ZV_QEMU_AARCH64 qemu-aarch64)
if(ZV_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZV_QEMU_AARCH64})
endif()
