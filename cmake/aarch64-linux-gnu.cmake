# Cross build for 64-bit ARM Linux (Debian's arm64) on an x86-64 Debian machine.
#
#   apt-get install g++-aarch64-linux-gnu qemu-user
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# The compiler, binutils and the arm64 C and C++ runtime come from Debian's cross packages
# (sysroot /usr/aarch64-linux-gnu). Libraries of the arm64 architecture installed through
# multiarch (for example libgtest-dev:arm64 in /usr/lib/aarch64-linux-gnu) are found too.
# Test executables run under qemu-user, so ctest works in the cross tree as in a native one.

set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(OSTREL_CROSS_TRIPLE aarch64-linux-gnu)
set(OSTREL_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
