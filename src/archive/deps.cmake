# The ZIP reader's decompressors: zlib (Deflate), libbz2, liblzma (LZMA and XZ), libzstd.
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
pkg_check_modules(VELTRIN_ARCHIVE_LIBS REQUIRED IMPORTED_TARGET liblzma libzstd)
target_link_libraries(veltrin_lib PUBLIC ZLIB::ZLIB BZip2::BZip2 PkgConfig::VELTRIN_ARCHIVE_LIBS)
