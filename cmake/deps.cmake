# Third-party libraries, all from Debian 12 packages (scripts/install-deps).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(GTest REQUIRED)
find_package(fmt REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(PNG REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(LIBCRYPT REQUIRED IMPORTED_TARGET libcrypt)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# The SAML package's XML signatures. Its cflags carry ABI switches
# (XMLSEC_NO_SIZE_T, the crypto back end) that every includer must share.
pkg_check_modules(XMLSEC REQUIRED IMPORTED_TARGET xmlsec1-openssl)
find_package(ZLIB REQUIRED)
find_path(DATE_INCLUDE_DIR date/tz.h REQUIRED)
find_library(DATE_TZ_LIBRARY NAMES date-tz REQUIRED)

# Debian ships cpp-httplib as a compiled library; its pkg-config file carries
# the feature macros the header must be read with.
add_library(zk_httplib INTERFACE)
target_link_libraries(zk_httplib INTERFACE PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto Threads::Threads)

add_library(zk_date INTERFACE)
target_include_directories(zk_date INTERFACE ${DATE_INCLUDE_DIR})
target_link_libraries(zk_date INTERFACE ${DATE_TZ_LIBRARY})
target_compile_definitions(zk_date INTERFACE USE_OS_TZDB=1)

# Boost's header-only Asio and Beast, read by the HTTP server core alone.
find_package(Boost 1.81 REQUIRED)
