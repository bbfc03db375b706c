# A 64-bit big-endian build (s390x) for the byte-order check: Debian's cross
# compilers (crossbuild-essential-s390x), the target's own libraries in
# MIRQ_SYSROOT (Debian's s390x packages unpacked and GoogleTest built from
# its sources: scripts/s390x-sysroot makes it), and qemu-user to run what
# it built with the libraries of that tree.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMAKE_C_COMPILER s390x-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)
set(MIRQ_SYSROOT "" CACHE PATH "The s390x libraries, unpacked")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MIRQ_SYSROOT)
set(CMAKE_LIBRARY_ARCHITECTURE s390x-linux-gnu)
set(CMAKE_FIND_ROOT_PATH ${MIRQ_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} ${MIRQ_SYSROOT}/usr/lib/s390x-linux-gnu/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${MIRQ_SYSROOT})
# The linker finds what the tree's libraries need there too; in the
# compiler's flags, so that the install test's consumer gets it as well.
set(CMAKE_C_FLAGS_INIT "-Wl,-rpath-link,${MIRQ_SYSROOT}/usr/lib/s390x-linux-gnu")
set(CMAKE_CXX_FLAGS_INIT "-Wl,-rpath-link,${MIRQ_SYSROOT}/usr/lib/s390x-linux-gnu")
find_program(qemu_s390x qemu-s390x REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${qemu_s390x};-L;${MIRQ_SYSROOT}" CACHE STRING "qemu with the target's libraries")
