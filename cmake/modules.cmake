# Link sets of the deliverables, kept in one place.
#
# Every file in src/ and src/avl/ is a module of the shared library unless
# it is the main module of a deliverable or a link stub that the tools use
# in place of a daemon-only module.
set(ZORV_MAINS zorvd zorvclient zorvsend zorvstat zorvlfa zorvpdu zorvsink zorvdig)
# the tools' link stubs: those of the management tools' set and those of
# the file tools' set (see the tools' link sets below)
set(ZORV_STUBS_FIRST access2 connectorstate2 db2 dirinfo2 dll2 dlr-db2 dynconf2 kwstore-db2
  merge2 persist2 plugin2 qe-db2 qeinfo-db2 routelist2 sat2 scts-db2 seqno2 storage2 client)
set(ZORV_STUBS_SECOND connector2 dynconf2 log2 proxy2 ssl2)
set(ZORV_STUBS ${ZORV_STUBS_FIRST} ${ZORV_STUBS_SECOND})
list(REMOVE_DUPLICATES ZORV_STUBS)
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

# The accounts' credits run on the SQL layer: a library of their own, which
# the tests of the real SQL layer link. In zorvcore, a test linking the SQL
# doubles could pull them in through a template instance the optimiser
# happened to leave there, and fail to link in one build type only.
set(ZORV_CREDITS credits)

file(GLOB ZORV_ALL_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/src/*.cpp ${PROJECT_SOURCE_DIR}/src/avl/*.cpp)
set(ZORV_CORE_SOURCES "")
set(ZORV_SQL_SOURCES "")
set(ZORV_ACL_SOURCES "")
set(ZORV_ACCESS_SOURCES "")
set(ZORV_CREDITS_SOURCES "")
foreach(f IN LISTS ZORV_ALL_SOURCES)
  get_filename_component(n ${f} NAME_WE)
  if(n IN_LIST ZORV_SQL)
    list(APPEND ZORV_SQL_SOURCES ${f})
  elseif(n IN_LIST ZORV_ACL)
    list(APPEND ZORV_ACL_SOURCES ${f})
  elseif(n IN_LIST ZORV_ACCESS)
    list(APPEND ZORV_ACCESS_SOURCES ${f})
  elseif(n IN_LIST ZORV_CREDITS)
    list(APPEND ZORV_CREDITS_SOURCES ${f})
  elseif(NOT n IN_LIST ZORV_MAINS AND NOT n IN_LIST ZORV_STUBS)
    list(APPEND ZORV_CORE_SOURCES ${f})
  endif()
endforeach()

# ==== Tools' link sets ======================================================
# zorvd links every module (zorvdaemonset). The tools link less, with the
# link stubs of ZORV_STUBS in place of the daemon-only modules:
# - zorvmgmtset, the first set (zorvclient, zorvsend, zorvstat): the
#   connector framework and the protocol modules with the access lists,
#   and the stubs of ZORV_STUBS_FIRST (client
#   carries the null functions of the notifiers, the flood filter, the
#   state machine, routing and groups); no store, SQL, routing or plugin
#   module;
# - zorvfileset, the second set (zorvlfa, zorvpdu, zorvsink, zorvdig): the
#   base modules (zorvbase), version, and the stubs of ZORV_STUBS_SECOND.
# The modules are compiled once, in three object groups (base, framework,
# daemon-only), from which zorvcore and the tools' libraries are made.
# (ZORV_STUBS_FIRST and ZORV_STUBS_SECOND are set at the top.)
# The base modules, with the version texts every deliverable prints and
# zorvlfa's running averages. log, periodiclog and ssl are left out: log2
# and ssl2 stand for them.
set(ZORV_BASE memory vbuf pbuf list ll avl-pellan avl_bf nodepool tree charset string md5
  hmac-md5 thread mutex cond rwlock refcount deadline pool io tcp lock dns util url matcher
  wildcard errorfilter confhook config process amount address version average pdulines
  tcyield)
# The daemon modules the first set's stubs stand for (a stub stands for
# every file of its group), then daemon-only modules nothing of the first
# set calls. A module of a later issue that a stub stands for joins this
# list when it lands; the duplicate check of tests/toolsets_test.cpp fails
# until it does.
set(ZORV_DAEMON_ONLY
  access credits                                      # access2
  connectorstate                                      # connectorstate2
  db dbresult mysql dbplugin pb zorvschema dbconfig   # db2
  dirinfo                                             # dirinfo2
  dllout httptransport                                # dll2
  dlr-db dlr-tc dlr-leveldb                           # dlr-db2
  dynconf dynconf3 serverrefresh                      # dynconf2
  kwstore-db kwstore-tc kwstore-leveldb               # kwstore-db2
  merge                                               # merge2
  persist                                             # persist2
  plugin plugintype httpplugin plugin-vrp plugin-http # plugin2
  qe-db qe-tc qe-leveldb service-qe                   # qe-db2
  qeinfo qeinfo-db qeinfo-tc qeinfo-leveldb qeinfo-cache routelog  # qeinfo-db2
  routelist routetarget                               # routelist2
  sat satentry sat-db sat-tc sat-leveldb              # sat2
  scts-db scts-tc                                     # scts-db2
  seqno                                               # seqno2
  storage                                             # storage2
  notifier flood csm csmstep connectorgroup cmr httpserver  # client
  kwsession kwsession-db kwsession-tc kwsession-leveldb kwsession-file ldb
  corvane corvane-pn service storehooks
  vrp vrp-client)
set(ZORV_BASE_SOURCES "")
set(ZORV_FRAMEWORK_SOURCES "")
set(ZORV_DONLY_SOURCES "")
foreach(f IN LISTS ZORV_CORE_SOURCES)
  get_filename_component(n ${f} NAME_WE)
  if(n IN_LIST ZORV_BASE)
    list(APPEND ZORV_BASE_SOURCES ${f})
  elseif(n IN_LIST ZORV_DAEMON_ONLY)
    list(APPEND ZORV_DONLY_SOURCES ${f})
  else()
    list(APPEND ZORV_FRAMEWORK_SOURCES ${f})
  endif()
endforeach()
function(zorv_stub_sources out)
  set(r "")
  foreach(n IN LISTS ARGN)
    list(APPEND r ${PROJECT_SOURCE_DIR}/src/${n}.cpp)
  endforeach()
  set(${out} ${r} PARENT_SCOPE)
endfunction()

foreach(g base framework donly)
  add_library(zorv${g}obj OBJECT)
  target_link_libraries(zorv${g}obj PUBLIC zorv_flags zorv_deps)
endforeach()
target_sources(zorvbaseobj PRIVATE ${ZORV_BASE_SOURCES})
target_sources(zorvframeworkobj PRIVATE ${ZORV_FRAMEWORK_SOURCES})
target_sources(zorvdonlyobj PRIVATE ${ZORV_DONLY_SOURCES})

add_library(zorvcore STATIC $<TARGET_OBJECTS:zorvbaseobj> $<TARGET_OBJECTS:zorvframeworkobj>
  $<TARGET_OBJECTS:zorvdonlyobj>)
target_link_libraries(zorvcore PUBLIC zorv_flags zorv_deps)

add_library(zorvbase STATIC $<TARGET_OBJECTS:zorvbaseobj>)
add_library(zorvframework STATIC $<TARGET_OBJECTS:zorvframeworkobj>)
zorv_stub_sources(_s1 ${ZORV_STUBS_FIRST})
add_library(zorvstubs1 STATIC ${_s1})
zorv_stub_sources(_s2 ${ZORV_STUBS_SECOND})
add_library(zorvstubs2 STATIC ${_s2})
foreach(l zorvbase zorvframework zorvstubs1 zorvstubs2)
  target_link_libraries(${l} PUBLIC zorv_flags zorv_deps)
endforeach()

add_library(zorvmgmtset INTERFACE)
string(JOIN "," _mgmtgroup zorvframework zorvbase zorvacl zorvstubs1)
target_link_libraries(zorvmgmtset INTERFACE "$<LINK_GROUP:RESCAN,${_mgmtgroup}>")
add_library(zorvfileset INTERFACE)
target_link_libraries(zorvfileset INTERFACE "$<LINK_GROUP:RESCAN,zorvbase,zorvstubs2>")

# zorv_link_set(target set): links a program with zorvdaemonset,
# zorvmgmtset or zorvfileset and writes its link map to
# <build>/linkmaps/<target>.map, where tests/toolsets_test.cpp reads which
# modules it holds.
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/linkmaps)
function(zorv_link_set target set)
  target_link_libraries(${target} PRIVATE ${set})
  target_link_options(${target} PRIVATE "LINKER:-Map=${PROJECT_BINARY_DIR}/linkmaps/${target}.map")
endfunction()
function(zorv_tool_link target)
  if(target MATCHES "^zorv(client|send|stat)$")
    zorv_link_set(${target} zorvmgmtset)
  elseif(target MATCHES "^zorv(lfa|pdu|sink|dig)$")
    zorv_link_set(${target} zorvfileset)
  else()
    zorv_link_set(${target} zorvdaemonset)
  endif()
endfunction()
# ==== end of the tools' link sets ===========================================

add_library(zorvsql STATIC ${ZORV_SQL_SOURCES})
target_link_libraries(zorvsql PUBLIC zorv_flags zorv_deps)

add_library(zorvacl STATIC ${ZORV_ACL_SOURCES})
target_link_libraries(zorvacl PUBLIC zorv_flags zorv_deps)

add_library(zorvaccess STATIC ${ZORV_ACCESS_SOURCES})
target_link_libraries(zorvaccess PUBLIC zorv_flags zorv_deps)

add_library(zorvcredits STATIC ${ZORV_CREDITS_SOURCES})
target_link_libraries(zorvcredits PUBLIC zorv_flags zorv_deps)

# what the deliverables and the benchmarks link: the modules, the SQL layer
# with the credits, the access lists and the accounts (one group: each
# calls the others)
add_library(zorvdaemonset INTERFACE)
target_link_libraries(zorvdaemonset INTERFACE
  "$<LINK_GROUP:RESCAN,zorvcore,zorvsql,zorvcredits,zorvacl,zorvaccess>")

# Deliverables: each main module links its link set (zorvd the daemon's,
# the tools theirs, see zorv_tool_link above).
foreach(m IN LISTS ZORV_MAINS)
  if(EXISTS ${PROJECT_SOURCE_DIR}/src/${m}.cpp AND NOT ZORV_FUZZ AND
     (NOT ZORV_SANITIZE STREQUAL "tsan" OR m MATCHES "^zorv(lfa|pdu|sink|dig)$"))
    add_executable(${m} ${PROJECT_SOURCE_DIR}/src/${m}.cpp)
    zorv_tool_link(${m})
    if(m STREQUAL "zorvd")
      # plugins and driver libraries resolve our callbacks in the daemon
      set_target_properties(${m} PROPERTIES ENABLE_EXPORTS ON)
    endif()
  endif()
endforeach()
