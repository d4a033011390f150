# The release wrapper for 64-bit x86 (./run release).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TAMSO_DEBIAN_ARCH amd64)
set(TAMSO_TRIPLET x86_64-linux-gnu)
set(TAMSO_MULTIARCH x86_64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian.cmake)
