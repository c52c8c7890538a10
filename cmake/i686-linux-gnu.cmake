# Cross-compiling sepcheck for 32-bit x86 Linux (i386), run under qemu-user (Debian:
# g++-i686-linux-gnu, qemu-user). SEPCHECK_CROSS_PREFIX names a prefix
# with an i386 GoogleTest built from /usr/src/googletest.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/i686-linux-gnu ${SEPCHECK_CROSS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# LD_LIBRARY_PATH=/lib (the sysroot's, through -L) keeps the guest on the
# sysroot's libc even where Debian's libc6:i386 is installed too: its
# ld.so cache would otherwise pair the cross ld.so with that libc, and
# threaded programs hang.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-i386 -L /usr/i686-linux-gnu -E LD_LIBRARY_PATH=/lib)
