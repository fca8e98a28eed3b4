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
