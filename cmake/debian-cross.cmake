# What the cross toolchain files share: Debian's cross compiler for OSTREL_CROSS_TRIPLE, its
# runtime in the sysroot /usr/<triple>, multiarch libraries of that architecture, and
# qemu-user (OSTREL_CROSS_QEMU) to run the target's programs on the build machine.
# Set CMAKE_SYSTEM_PROCESSOR, OSTREL_CROSS_TRIPLE and OSTREL_CROSS_QEMU, then include this.

set(CMAKE_SYSTEM_NAME Linux)
set(OSTREL_CROSS_SYSROOT /usr/${OSTREL_CROSS_TRIPLE})

set(CMAKE_C_COMPILER ${OSTREL_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${OSTREL_CROSS_TRIPLE}-g++)

# Multiarch: find_package looks in /usr/lib/<triple>/cmake, find_library in /usr/lib/<triple>,
# and never in the host's x86_64 directories.
set(CMAKE_LIBRARY_ARCHITECTURE ${OSTREL_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${OSTREL_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# pkg-config (FindOpenSSL asks it first) answers from the target's .pc files alone: with its
# default search path it would give the host's x86_64 libraries. The headers need no hint:
# the cross compiler searches /usr/include/<triple> (opensslconf.h) and /usr/include.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${OSTREL_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Run the target's executables (tests, test discovery) with qemu-user; -L points its dynamic
# loader at the cross sysroot's libc, libstdc++ and libgcc, and LD_LIBRARY_PATH, set for the
# emulated program alone, adds the target's multiarch libraries (OpenSSL's libssl3:<arch>)
# behind the sysroot, whose libc is the one that goes with its loader. OSTREL_EMULATOR=qemu-user in their
# environment tells a test what the emulator cannot give it: running this program afresh
# (execve of a foreign file), the system call numbers of this architecture in /proc, and a
# resident size that is the program's alone.
find_program(OSTREL_QEMU ${OSTREL_CROSS_QEMU} PATHS /usr/bin)
find_program(OSTREL_ENV env PATHS /usr/bin /bin)
if(OSTREL_QEMU AND OSTREL_ENV)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${OSTREL_ENV} OSTREL_EMULATOR=qemu-user ${OSTREL_QEMU} -L ${OSTREL_CROSS_SYSROOT}
      -E LD_LIBRARY_PATH=${OSTREL_CROSS_SYSROOT}/lib:/usr/lib/${OSTREL_CROSS_TRIPLE})
endif()
