# The file shipped for the platform of a release build (./run release copies
# it into dist/): the wrapper stripped, named with the version and the
# platform; and the checks of it, as the build's one test (ctest).
get_filename_component(platform ${CMAKE_TOOLCHAIN_FILE} NAME_WE)
set(shipped ${CMAKE_BINARY_DIR}/wrapper-${PROJECT_VERSION}-${platform})
add_custom_command(OUTPUT ${shipped} DEPENDS wrapper
                   COMMAND ${CMAKE_STRIP} -o ${shipped} $<TARGET_FILE:wrapper>)
add_custom_target(shipped ALL DEPENDS ${shipped})
enable_testing()
# A static position-independent program exports the two names; a plain
# static one (where the C library cannot start the other kind) has no
# dynamic symbol table at all. A foreign one is started under qemu-user.
if(TAMSO_STATIC_PIE)
  set(exports "tamso_catch_signal tamso_failed_file")
else()
  set(exports "")
endif()
add_test(NAME release_check_${platform}
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/check.sh ${platform} ${shipped} "${exports}"
                 ${CMAKE_CROSSCOMPILING_EMULATOR})
