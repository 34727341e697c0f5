# Cross build for 64-bit ARM Linux on an x86-64 Debian machine.
#
#   apt-get install g++-aarch64-linux-gnu qemu-user
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# The compiler, binutils and the arm64 C and C++ runtime come from Debian's cross packages
# (sysroot /usr/aarch64-linux-gnu). Libraries of the arm64 architecture installed through
# multiarch (for example libgtest-dev:arm64 in /usr/lib/aarch64-linux-gnu) are found too.
# Test executables run under qemu-user, so ctest works in the cross tree as in a native one.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(OSTREL_CROSS_TRIPLE aarch64-linux-gnu)
set(OSTREL_CROSS_SYSROOT /usr/${OSTREL_CROSS_TRIPLE})

set(CMAKE_C_COMPILER ${OSTREL_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${OSTREL_CROSS_TRIPLE}-g++)

# Multiarch: find_package looks in /usr/lib/aarch64-linux-gnu/cmake, find_library in
# /usr/lib/aarch64-linux-gnu, and never in the host's x86_64 directories.
set(CMAKE_LIBRARY_ARCHITECTURE ${OSTREL_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${OSTREL_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# Run arm64 executables (tests, test discovery) with qemu-user; -L points its dynamic loader
# at the cross sysroot's libc, libstdc++ and libgcc. OSTREL_EMULATOR=qemu-user in their
# environment tells a test what the emulator cannot give it: running this program afresh
# (execve of an arm64 file), the system call numbers of this architecture in /proc, and a
# resident size that is the program's alone.
find_program(OSTREL_QEMU_AARCH64 qemu-aarch64 PATHS /usr/bin)
find_program(OSTREL_ENV env PATHS /usr/bin /bin)
if(OSTREL_QEMU_AARCH64 AND OSTREL_ENV)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${OSTREL_ENV} OSTREL_EMULATOR=qemu-user ${OSTREL_QEMU_AARCH64} -L ${OSTREL_CROSS_SYSROOT})
endif()
