# Cross-compiling sepcheck for 32-bit x86 Linux (i386), run under qemu-user
# (Debian: g++-i686-linux-gnu, qemu-user); see linux-cross.cmake.
set(SEPCHECK_CROSS_TRIPLE i686-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(SEPCHECK_QEMU qemu-i386)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
