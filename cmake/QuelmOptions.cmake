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
  target_compile_options(quelm_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(quelm_options INTERFACE -fsanitize=address,undefined)
endif()
if(QUELM_TSAN)
  target_compile_options(quelm_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(quelm_options INTERFACE -fsanitize=thread)
endif()

# quelm_add_library(name SOURCES... [DEPS ...]): a static subsystem library rooted at src/.
function(quelm_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC quelm_options ${ARG_DEPS})
endfunction()

# quelm_add_test(name SOURCES... DEPS ...): one GoogleTest binary registered with ctest.
function(quelm_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/cpp)
  target_link_libraries(${name} PRIVATE quelm_options ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()
