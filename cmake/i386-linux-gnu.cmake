# A 32-bit x86 build on a 64-bit Debian host through multiarch: the host's
# compilers with -m32, and the :i386 development packages. With the 64-bit
# time_t of today's 32-bit devices, as the armhf build has it: so the
# futex call for 64-bit time and its fallback run on a real kernel here,
# not only under emulation (armel and mips keep the 32-bit time_t).
set(CMAKE_C_FLAGS_INIT "-m32 -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-m32 -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
set(CMAKE_EXE_LINKER_FLAGS_INIT -m32)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -m32)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig)
