# Headers of ours are reached with quoted includes only (-iquote), so a
# module header named like a system one (string.h, memory.h, mysql.h) never
# hides the system header behind an angle-bracket include.
add_library(zorv_flags INTERFACE)
target_compile_options(zorv_flags INTERFACE
  -Wall -Wextra
  "-iquote${PROJECT_SOURCE_DIR}/include"
  $<$<COMPILE_LANGUAGE:CXX>:-Wno-missing-field-initializers>)
target_compile_definitions(zorv_flags INTERFACE _GNU_SOURCE
  ZORV_VERSION="${PROJECT_VERSION}")

# ZORV_FUZZ (clang only): every module instrumented for libFuzzer under
# AddressSanitizer and UndefinedBehaviorSanitizer; only the programs under
# fuzz/ link the fuzzer's own main. Optimised a little, asserts kept: a
# fuzzer is worth its executions per second.
if(ZORV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZORV_FUZZ needs clang: -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang")
  endif()
  if(NOT ZORV_SANITIZE STREQUAL "")
    message(FATAL_ERROR "ZORV_FUZZ brings its own sanitizers: leave ZORV_SANITIZE empty")
  endif()
  # scripts/test builds the programs only to see that they link: -O0 there
  # compiles in two thirds of the time
  set(ZORV_FUZZ_OPT "-O1" CACHE STRING "optimisation of the fuzz build")
  set(_san -fsanitize=address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer ${ZORV_FUZZ_OPT})
  target_compile_options(zorv_flags INTERFACE -fsanitize=fuzzer-no-link)
elseif(ZORV_SANITIZE STREQUAL "asan")
  set(_san -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(ZORV_SANITIZE STREQUAL "tsan")
  set(_san -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT ZORV_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ZORV_SANITIZE must be asan, tsan or empty")
endif()
if(_san)
  target_compile_options(zorv_flags INTERFACE ${_san})
  target_link_options(zorv_flags INTERFACE ${_san})
endif()
# Every test program links the instrumented core, and AddressSanitizer
# gives each global (every string literal too) a descriptor of pointers: the
# ASan build's programs took 12 GB, more than a CI machine had free. Code
# and data a program never reaches are left out, debug sections are stored
# compressed (the sanitizers' reports and gdb read them as they are), and
# the ASan build's programs are linked at a fixed address, so that those
# pointers are written once at link time instead of each carrying a
# relocation (half of each program's size).
if(NOT ZORV_SANITIZE STREQUAL "")
  target_compile_options(zorv_flags INTERFACE -ffunction-sections -fdata-sections -gz)
  target_link_options(zorv_flags INTERFACE LINKER:--gc-sections -gz)
endif()
if(ZORV_SANITIZE STREQUAL "asan")
  target_link_options(zorv_flags INTERFACE
    $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()
