# orvane_module(<name> [DEPS <targets>...] [LIBS <libraries>...])
#
# Declares the library of the module in the current folder from every *.cpp
# file except *_test.cpp, and, when the folder holds tests, a test executable
# <name>_test linked against the library, the test main and GoogleTest.
#
# Every library keeps the build type's optimisation. (Libraries optimised for
# size beside the rest made the linker's one kept copy of an inline function
# shorter or longer than the other units' line tables say, so the stack walker
# of error lines took addresses for the wrong unit and lost their callers.)
function(orvane_module name)
  cmake_parse_arguments(M "" "" "DEPS;LIBS;TEST_LIBS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(sources)
  set(tests)
  foreach(src ${all_sources})
    if(src MATCHES "_test\\.cpp$")
      list(APPEND tests ${src})
    elseif(NOT src MATCHES "_fuzz\\.cpp$")
      list(APPEND sources ${src})
    endif()
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${M_DEPS} ${M_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${M_DEPS} ${M_LIBS})
  endif()
  set_property(GLOBAL APPEND PROPERTY ORVANE_MODULES ${name})
  if(ORVANE_TESTS AND tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} orvane_testmain ${M_TEST_LIBS})
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST
      PROPERTIES ENVIRONMENT "ORVANE_BINARY=$<TARGET_FILE:orvane>")
  endif()
endfunction()

# orvane_static_link(<target>)
#
# Links the executable fully statically, as the program that runs before the
# root file system is mounted. With light debug information its symbol table
# is dropped after the link: the caller chain of error lines reads the line
# tables (kept, compressed) and nothing else, and the binary stays small.
function(orvane_static_link target)
  target_link_options(${target} PRIVATE -static)
  if(ORVANE_LIGHT_DEBUG_INFO)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_STRIP} --strip-all "--keep-section=.debug_*" $<TARGET_FILE:${target}>
      VERBATIM)
  endif()
endfunction()
