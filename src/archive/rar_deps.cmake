# RAR reading: libunarr for RAR 2.0-4.x, libarchive for RAR5, zlib for the CRC-32 checks.
find_package(ZLIB REQUIRED)
find_package(LibArchive REQUIRED)
pkg_check_modules(UNARR REQUIRED IMPORTED_TARGET libunarr)
target_link_libraries(veltrin_lib PUBLIC ZLIB::ZLIB LibArchive::LibArchive PkgConfig::UNARR)
