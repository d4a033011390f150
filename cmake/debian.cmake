# What the toolchain files of the release platforms share: Debian's compiler
# for the platform (named by its target triplet) and the static libraries of
# Debian's packages for the platform's architecture (dpkg --add-architecture),
# found through their pkg-config files in the multiarch folder.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${TAMSO_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TAMSO_TRIPLET}-g++)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${TAMSO_MULTIARCH}/pkgconfig:/usr/share/pkgconfig)
