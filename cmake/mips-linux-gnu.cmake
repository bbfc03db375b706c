# A 32-bit big-endian MIPS build (o32), with the target's libraries of
# MIRQ_SYSROOT (scripts/sysroot mips: the cross compilers' own runtime and
# a libmicrohttpd built without TLS, since Debian 12 has no MIPS port).
set(CMAKE_SYSTEM_PROCESSOR mips)
set(mirq_triplet mips-linux-gnu)
set(mirq_qemu qemu-mips)
include(${CMAKE_CURRENT_LIST_DIR}/SysrootTarget.cmake)
