# The common part of the toolchains whose target libraries come in a tree
# of their own, MIRQ_SYSROOT (Debian's packages unpacked and GoogleTest
# built from its sources: scripts/sysroot makes it): Debian's cross
# compilers for mirq_triplet (crossbuild-essential-ARCH), and qemu-user
# (mirq_qemu) to run what they built with the libraries of that tree.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${mirq_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${mirq_triplet}-g++)
set(MIRQ_SYSROOT "" CACHE PATH "The target's libraries, unpacked")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MIRQ_SYSROOT)
set(CMAKE_LIBRARY_ARCHITECTURE ${mirq_triplet})
set(CMAKE_FIND_ROOT_PATH ${MIRQ_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} ${MIRQ_SYSROOT}/usr/lib/${mirq_triplet}/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${MIRQ_SYSROOT})
# The linker finds what the tree's libraries need there too; in the
# compiler's flags, so that the install test's consumer gets it as well.
set(CMAKE_C_FLAGS_INIT "${mirq_flags} -Wl,-rpath-link,${MIRQ_SYSROOT}/usr/lib/${mirq_triplet}")
set(CMAKE_CXX_FLAGS_INIT "${mirq_flags} -Wl,-rpath-link,${MIRQ_SYSROOT}/usr/lib/${mirq_triplet}")
find_program(mirq_qemu_program ${mirq_qemu} REQUIRED)
set(mirq_qemu_options -L ${MIRQ_SYSROOT})
if(MIRQ_QEMU_CPU)
  list(APPEND mirq_qemu_options -cpu ${MIRQ_QEMU_CPU})
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR "${mirq_qemu_program};${mirq_qemu_options}" CACHE STRING
    "qemu with the target's libraries")
