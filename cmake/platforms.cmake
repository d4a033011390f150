# Each release platform (a toolchain file here) as "NAME DEBIAN-ARCHITECTURE
# TRIPLET MULTIARCH", for ./run to install its packages:
#   cmake -P cmake/platforms.cmake
file(GLOB files ${CMAKE_CURRENT_LIST_DIR}/*.cmake)
list(FILTER files EXCLUDE REGEX "/(debian|platforms)\\.cmake$")
foreach(file ${files})
  include(${file})
  get_filename_component(name ${file} NAME_WE)
  message("${name} ${TAMSO_DEBIAN_ARCH} ${TAMSO_TRIPLET} ${TAMSO_MULTIARCH}")
endforeach()
