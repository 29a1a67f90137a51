# Libraries are made from every source file of their folders, so adding a file needs no edit here.

# korvel_library(NAME DIRS dir... [EXCLUDE file...] DEPS target...)
function(korvel_library name)
  cmake_parse_arguments(K "" "" "DIRS;EXCLUDE;DEPS" ${ARGN})
  set(sources)
  foreach(dir IN LISTS K_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
      ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cc
      ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.h)
    list(APPEND sources ${found})
  endforeach()
  foreach(ex IN LISTS K_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ex}$")
  endforeach()
  add_library(${name} STATIC ${sources} ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${K_DEPS})
endfunction()

# korvel_tests(DIR LABEL label DEPS target...): one test program of every *.cpp in DIR.
# Each program is registered whole: starting a sanitized program costs more than most of its
# tests, and programs that start a server of their own (x11, audio, atspi) start it once.
function(korvel_tests dir)
  cmake_parse_arguments(K "" "LABEL" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
  if(NOT sources)
    return()
  endif()
  string(REPLACE "/" "_" name "${dir}")
  set(name "test_${name}")
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE korvel_test_support ${K_DEPS} GTest::gtest GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    KORVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KORVEL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # Nearly every test file includes these; compiling them once per program shortens the build.
  target_precompile_headers(${name} PRIVATE <gtest/gtest.h> <gmock/gmock.h> <QString> <QStringList> <QList>
                            <vector> <string> <functional> <memory>)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS ${K_LABEL})
endfunction()
