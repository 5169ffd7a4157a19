# Third-party libraries of single folders, linked privately to that folder's library.
# libzip's own CMake config is broken in Debian 12: use its pkg-config file.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)
list(APPEND NERIN_LIBS_xlsx PkgConfig::LIBZIP PkgConfig::EXPAT)
# libssh 0.10 for the box SSH channel (its own CMake target is plain `ssh`; pkg-config is used
# like the others).
pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh)
list(APPEND NERIN_LIBS_box PkgConfig::LIBSSH)
# Box patch packages are gzip-compressed tars (src/box/url_fix_pkg.cpp).
pkg_check_modules(ZLIB_PC REQUIRED IMPORTED_TARGET zlib)
list(APPEND NERIN_LIBS_box PkgConfig::ZLIB_PC)
