# What the Linux cross builds share, run under qemu-user (Debian:
# g++-TRIPLE, qemu-user). The toolchain file of each sets
# SEPCHECK_CROSS_TRIPLE, CMAKE_SYSTEM_PROCESSOR and SEPCHECK_QEMU, then
# includes this. SEPCHECK_CROSS_PREFIX names a prefix with a GoogleTest
# built from /usr/src/googletest with that toolchain file.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${SEPCHECK_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${SEPCHECK_CROSS_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${SEPCHECK_CROSS_TRIPLE} ${SEPCHECK_CROSS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# LD_LIBRARY_PATH=/lib (the sysroot's, through -L) keeps the guest on the
# sysroot's libc even where Debian's libc6 for that processor is installed
# too: its ld.so cache would otherwise pair the cross ld.so with that libc,
# and threaded programs hang.
set(CMAKE_CROSSCOMPILING_EMULATOR ${SEPCHECK_QEMU} -L /usr/${SEPCHECK_CROSS_TRIPLE}
    -E LD_LIBRARY_PATH=/lib)
