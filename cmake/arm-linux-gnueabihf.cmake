# Cross build for 32-bit ARM Linux with hardware floating point (Debian's armhf: ARMv7, a
# 32-bit userland, as on many small boards) on an x86-64 Debian machine.
#
#   apt-get install g++-arm-linux-gnueabihf qemu-user
#   cmake -S . -B build-armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
#
# As for arm64 (cmake/aarch64-linux-gnu.cmake): Debian's cross packages (sysroot
# /usr/arm-linux-gnueabihf), multiarch libraries such as libgtest-dev:armhf, and tests that run
# under qemu-user.

set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(OSTREL_CROSS_TRIPLE arm-linux-gnueabihf)
set(OSTREL_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

# g++ notes that the passing of some arguments changed in GCC 7.1; that concerns only code
# linked with objects of older compilers, which this build never is.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
