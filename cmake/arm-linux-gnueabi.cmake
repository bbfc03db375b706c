# An ARMv5TE soft-float build (Debian's armel), the oldest ARM core of the
# devices, with the target's libraries of MIRQ_SYSROOT (scripts/sysroot
# armel). It keeps armel's 32-bit time_t; the armhf build has the 64-bit
# one. qemu runs it as an ARM926, an ARMv5TE core (MIRQ_QEMU_CPU, which
# scripts/run-tests hands on as QEMU_CPU, also to the programs the tests
# start).
set(CMAKE_SYSTEM_PROCESSOR arm)
set(mirq_triplet arm-linux-gnueabi)
set(mirq_qemu qemu-arm)
set(mirq_flags "-march=armv5te")
set(MIRQ_QEMU_CPU arm926 CACHE STRING "The CPU qemu emulates")
include(${CMAKE_CURRENT_LIST_DIR}/SysrootTarget.cmake)
