# Third-party libraries of single folders, linked privately to that folder's library.
# libzip's own CMake config is broken in Debian 12: use its pkg-config file.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)
list(APPEND NERIN_LIBS_xlsx PkgConfig::LIBZIP PkgConfig::EXPAT)
