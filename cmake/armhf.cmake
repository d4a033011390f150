# The release wrapper for 32-bit ARM with hardware floating point (./run release).
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(TAMSO_DEBIAN_ARCH armhf)
set(TAMSO_TRIPLET arm-linux-gnueabihf)
set(TAMSO_MULTIARCH arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/debian.cmake)
