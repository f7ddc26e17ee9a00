# The HTTPS fixture server (tests/support/https_fixture.*) is built on cpp-httplib with OpenSSL.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(veltrin_test_support PUBLIC PkgConfig::HTTPLIB)
