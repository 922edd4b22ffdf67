# corvane_module(NAME [DEPS target...] [PCH header...] [TEST_DEPS target...])
#
# Builds the static library corvane_<NAME> from the .cpp files of the calling
# folder (and of its linux/ subfolder; win/ sources belong to the Windows
# check), and, when *_test.cpp files exist, the test binary
# corvane_<NAME>_test labelled NAME.
function(corvane_module name)
  cmake_parse_arguments(M "" "" "DEPS;PCH;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/linux/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/linux/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  set(target corvane_${name})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${M_DEPS})
    if(M_PCH)
      target_precompile_headers(${target} PRIVATE ${M_PCH})
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${M_DEPS})
  endif()
  if(tests AND CORVANE_TESTS)
    add_executable(${target}_test ${tests})
    target_link_libraries(${target}_test PRIVATE ${target} ${M_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_compile_definitions(${target}_test PRIVATE CORVANE_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
    if(M_PCH)
      target_precompile_headers(${target}_test PRIVATE ${M_PCH})
    endif()
    gtest_discover_tests(${target}_test
      PROPERTIES LABELS ${name}
      DISCOVERY_TIMEOUT 60
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
endfunction()
