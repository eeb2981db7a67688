# Compiler flags shared by every target of the project.
add_library(quelm_options INTERFACE)
target_compile_options(quelm_options INTERFACE -Wall -Wextra)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # GCC 12 at -O3 reports -Wrestrict, -Warray-bounds and -Wstringop-* inside inlined std::string and
  # std::vector code that cannot happen (known false positives of that release).
  target_compile_options(quelm_options INTERFACE
    -Wno-restrict -Wno-array-bounds -Wno-stringop-overread -Wno-stringop-overflow)
endif()
if(QUELM_WERROR)
  target_compile_options(quelm_options INTERFACE -Werror)
endif()
if(QUELM_SANITIZE)
  # Sanitizer builds are test builds. Code generation dominates their compile time, and -O1
  # with line tables only (-g1, all a sanitizer report needs) builds about a quarter faster
  # than -O2 -g while the tests run about as fast. The test binaries' own code (a target with
  # QUELM_TEST_CODE set) is built at -O0, which compiles it about 40% faster: the tests spend
  # their time in the libraries, which stay at -O1. In that code three of the undefined-behaviour
  # checks cost a third of its compile time and find little: a null dereference still stops the
  # run (AddressSanitizer reports the fault), and the dynamic-type and alignment checks guard the
  # libraries' own code, which keeps them.
  target_compile_options(quelm_options INTERFACE
    $<IF:$<BOOL:$<TARGET_PROPERTY:QUELM_TEST_CODE>>,-O0,-O1> -g1
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
    $<$<BOOL:$<TARGET_PROPERTY:QUELM_TEST_CODE>>:-fno-sanitize=vptr,alignment,null>)
  target_link_options(quelm_options INTERFACE -fsanitize=address,undefined)
endif()
if(QUELM_FUZZ)
  # Coverage instrumentation for libFuzzer in every library the fuzz targets reach.
  target_compile_options(quelm_options INTERFACE -fsanitize=fuzzer-no-link)
endif()
if(QUELM_SYNTAX_ONLY)
  # Whether a compiler accepts the code, without generating any: a compile step parses and
  # checks its unit and writes only its dependency file. Object files are the only targets
  # such a tree can build (nothing links).
  target_compile_options(quelm_options INTERFACE -fsyntax-only)
endif()
if(QUELM_TSAN)
  target_compile_options(quelm_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC notes that the race detector does not model std::atomic_thread_fence. The lock-free
    # readers of the index order their data with fences and read it through atomics, which the
    # detector checks as atomics; the note is not a finding.
    target_compile_options(quelm_options INTERFACE -Wno-tsan)
  endif()
  target_link_options(quelm_options INTERFACE -fsanitize=thread)
endif()

# quelm_add_library(name [SOURCES...] [DEPS ...]): the static library of the calling folder
# (an interface library when the folder holds only headers).
# Includes are written from src/ ("store/table/block.h"), but a library's include root holds
# only its own folder: build/include/<name>/store/table is a link to src/store/table. A library
# therefore sees its own headers and those of its DEPS (and theirs), and an include that points
# up the stack fails to build.
function(quelm_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}/src" "${CMAKE_CURRENT_SOURCE_DIR}")
  set(root "${PROJECT_BINARY_DIR}/include/${name}")
  get_filename_component(parent "${root}/${folder}" DIRECTORY)
  file(MAKE_DIRECTORY "${parent}")
  file(CREATE_LINK "${CMAKE_CURRENT_SOURCE_DIR}" "${root}/${folder}" SYMBOLIC)
  if(NOT ARG_SOURCES)  # a folder of headers only
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${root}")
    target_link_libraries(${name} INTERFACE quelm_options ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  if(QUELM_UNITY_LIBS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUELM_UNITY_BATCH_SIZE})
  endif()
  target_include_directories(${name} PUBLIC "${root}")
  target_link_libraries(${name} PUBLIC quelm_options ${ARG_DEPS})
endfunction()

# quelm_add_test(name SOURCES... DEPS ...): one GoogleTest binary registered with ctest, its
# tests labelled with the binary's name (`ctest -L '^index_tests$'` runs them alone).
function(quelm_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES QUELM_TEST_CODE ON)
  if(QUELM_UNITY_TESTS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUELM_UNITY_BATCH_SIZE})
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/cpp)
  target_link_libraries(${name} PRIVATE quelm_options ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600 LABELS ${name})
endfunction()
