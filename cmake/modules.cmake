# Link sets of the deliverables, kept in one place.
#
# Every file in src/ and src/avl/ is a module of the shared library unless
# it is the main module of a deliverable or a link stub that the tools use
# in place of a daemon-only module.
set(ZORV_MAINS zorvd zorvclient zorvsend zorvstat zorvlfa zorvpdu zorvsink zorvdig)
set(ZORV_STUBS db2 plugin2 dynconf2 log2 connector2)
# Modules of later subsystems that so far hold only stand-ins for the calls
# the connector framework makes. They form their own library, which the
# deliverables and the benchmarks link; the tests link the doubles of
# tests/support instead. A module leaves this list when its own issue lands.
set(ZORV_PENDING dllout httpplugin smpp ucp)
list(APPEND ZORV_PENDING plugin)
# protocol set-ups that section processing calls
list(APPEND ZORV_PENDING cimd2 http ois smtp yxe)
# stand-in of the HTTP transport
list(APPEND ZORV_PENDING httptransport)
# weak stand-ins of the services reception, routing and termination call
list(APPEND ZORV_PENDING routingstandins)
# stand-in of the report messages' builder that the expiry of delivery-report
# records calls
list(APPEND ZORV_PENDING dlr-standins)
# stand-ins of the modem calls of dial-up lines (and of the wait for a
# greeting text)
list(APPEND ZORV_PENDING modem-standins)

# The SQL layer and what runs on it only (the schema check and upgrade, the
# configuration held in the database): a library of its own, so that the
# framework's tests can link the SQL doubles of tests/support in its place.
set(ZORV_SQL db dbresult mysql dbplugin pb zorvschema dbconfig routelog)

# The address and IP access lists: a library of their own, so that the
# framework's tests keep answering these checks with their doubles while
# the lists' own tests (a test file with the line "// zorv-acl: real") link
# the real modules.
set(ZORV_ACL acl security ipaccess)

# The user accounts: a library of their own for the same reason (a test
# file with the line "// zorv-access: real" links the real module).
set(ZORV_ACCESS access)

file(GLOB ZORV_ALL_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/src/*.cpp ${PROJECT_SOURCE_DIR}/src/avl/*.cpp)
set(ZORV_CORE_SOURCES "")
set(ZORV_PENDING_SOURCES "")
set(ZORV_SQL_SOURCES "")
set(ZORV_ACL_SOURCES "")
set(ZORV_ACCESS_SOURCES "")
foreach(f IN LISTS ZORV_ALL_SOURCES)
  get_filename_component(n ${f} NAME_WE)
  if(n IN_LIST ZORV_PENDING)
    list(APPEND ZORV_PENDING_SOURCES ${f})
  elseif(n IN_LIST ZORV_SQL)
    list(APPEND ZORV_SQL_SOURCES ${f})
  elseif(n IN_LIST ZORV_ACL)
    list(APPEND ZORV_ACL_SOURCES ${f})
  elseif(n IN_LIST ZORV_ACCESS)
    list(APPEND ZORV_ACCESS_SOURCES ${f})
  elseif(NOT n IN_LIST ZORV_MAINS AND NOT n IN_LIST ZORV_STUBS)
    list(APPEND ZORV_CORE_SOURCES ${f})
  endif()
endforeach()

add_library(zorvcore STATIC ${ZORV_CORE_SOURCES})
target_link_libraries(zorvcore PUBLIC zorv_flags zorv_deps)

add_library(zorvsql STATIC ${ZORV_SQL_SOURCES})
target_link_libraries(zorvsql PUBLIC zorv_flags zorv_deps)

add_library(zorvacl STATIC ${ZORV_ACL_SOURCES})
target_link_libraries(zorvacl PUBLIC zorv_flags zorv_deps)

add_library(zorvaccess STATIC ${ZORV_ACCESS_SOURCES})
target_link_libraries(zorvaccess PUBLIC zorv_flags zorv_deps)

add_library(zorvpending STATIC ${ZORV_PENDING_SOURCES})
target_link_libraries(zorvpending PUBLIC zorv_flags zorv_deps)
# what the deliverables and the benchmarks link: the modules, the SQL layer,
# the access lists, the accounts and, for the modules still to come, their stand-ins (one
# group: each calls the others)
add_library(zorvdaemonset INTERFACE)
target_link_libraries(zorvdaemonset INTERFACE
  "$<LINK_GROUP:RESCAN,zorvcore,zorvsql,zorvacl,zorvaccess,zorvpending>")

# Deliverables: each main module links the shared library. Tools that must
# not pull daemon-only modules will list their stubs here when they exist.
foreach(m IN LISTS ZORV_MAINS)
  if(EXISTS ${PROJECT_SOURCE_DIR}/src/${m}.cpp AND NOT ZORV_SANITIZE STREQUAL "tsan"
     AND NOT ZORV_FUZZ)
    add_executable(${m} ${PROJECT_SOURCE_DIR}/src/${m}.cpp)
    target_link_libraries(${m} PRIVATE zorvdaemonset)
    if(m STREQUAL "zorvd")
      # plugins and driver libraries resolve our callbacks in the daemon
      set_target_properties(${m} PROPERTIES ENABLE_EXPORTS ON)
    endif()
  endif()
endforeach()
