# Every library the system depends on is linked from the first module on,
# so that a missing package fails the configure step at once.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(ZDEP REQUIRED IMPORTED_TARGET
  openssl libcurl libpcre2-8 libxml-2.0 libmariadb tokyocabinet
  libevent libevent_pthreads libcbor json-parser libedit uuid zlib)
find_package(nng CONFIG REQUIRED)
find_library(LEVELDB_LIB leveldb REQUIRED)
find_path(LEVELDB_INCLUDE leveldb/c.h REQUIRED)

add_library(zorv_deps INTERFACE)
target_link_libraries(zorv_deps INTERFACE
  PkgConfig::ZDEP nng::nng ${LEVELDB_LIB} Threads::Threads ${CMAKE_DL_LIBS} crypt resolv)
target_include_directories(zorv_deps SYSTEM INTERFACE ${LEVELDB_INCLUDE})

# Debian's libsmpp34, a third-party SMPP codec: the SMPP codec's test
# cross-checks against it and its benchmark measures against it. It is
# never linked into a deliverable; without it the cross-check skips.
pkg_check_modules(SMPP34 QUIET IMPORTED_TARGET libsmpp34)

# Debian's libhttp-parser, a third-party HTTP request parser: the HTTP
# layer's benchmark measures its request readers against it. Never linked
# into a deliverable; without it the bench says so and measures nothing.
find_library(HTTP_PARSER_LIB NAMES libhttp_parser.a http_parser)
find_path(HTTP_PARSER_INCLUDE http_parser.h)
