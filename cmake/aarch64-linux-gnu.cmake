# A 64-bit ARM build (Debian's arm64), the most common router CPU of
# today, with the target's libraries of MIRQ_SYSROOT (scripts/sysroot
# arm64).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(mirq_triplet aarch64-linux-gnu)
set(mirq_qemu qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/SysrootTarget.cmake)
