# The release wrapper for 64-bit ARM (./run release).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(TAMSO_DEBIAN_ARCH arm64)
set(TAMSO_TRIPLET aarch64-linux-gnu)
set(TAMSO_MULTIARCH aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian.cmake)
