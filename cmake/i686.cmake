# The release wrapper for 32-bit x86 (./run release).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(TAMSO_DEBIAN_ARCH i386)
set(TAMSO_TRIPLET i686-linux-gnu)
set(TAMSO_MULTIARCH i386-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian.cmake)
