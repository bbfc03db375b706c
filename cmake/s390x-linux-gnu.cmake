# A 64-bit big-endian build (s390x) for the byte-order check, with the
# target's libraries of MIRQ_SYSROOT (scripts/sysroot s390x).
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(mirq_triplet s390x-linux-gnu)
set(mirq_qemu qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/SysrootTarget.cmake)
