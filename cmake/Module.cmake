# corvane_module(NAME [DEPS target...] [PRIVATE_DEPS target...] [PCH header...] [TEST_DEPS target...]
#                [LINUX_TESTS file...])
#
# DEPS are the modules and libraries the module's headers use (users of the
# module get them too); PRIVATE_DEPS those only its sources use. Which module
# may use which is checked by scripts/check-layers.
#
# Builds the static library corvane_<NAME> from the .cpp files of the calling
# folder and of its platform subfolder (linux/, or win/ in the Windows build),
# and, when *_test.cpp files exist, the test binary corvane_<NAME>_test
# labelled NAME. LINUX_TESTS names test files that drive Linux-only helpers
# (shell scripts, the stand-in core) and are left out of the Windows build.
#
# In the Windows build a test binary is one test, run under Wine (the
# cross-compiling emulator); test data paths are given as Wine sees them.
if(WIN32)
  set(corvane_platform_dir win)
  # Wine shows the Linux file system as drive Z:.
  set(CORVANE_HOST_PATH_PREFIX "Z:")
else()
  set(corvane_platform_dir linux)
  set(CORVANE_HOST_PATH_PREFIX "")
endif()

function(corvane_module name)
  cmake_parse_arguments(M "" "" "DEPS;PRIVATE_DEPS;PCH;TEST_DEPS;LINUX_TESTS" ${ARGN})
  set(here ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB sources CONFIGURE_DEPENDS ${here}/*.cpp ${here}/${corvane_platform_dir}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${here}/*_test.cpp ${here}/${corvane_platform_dir}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  if(WIN32)
    foreach(file IN LISTS M_LINUX_TESTS)
      list(REMOVE_ITEM tests ${here}/${file})
    endforeach()
  endif()
  set(target corvane_${name})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
    if(M_PCH)
      target_precompile_headers(${target} PRIVATE ${M_PCH})
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${M_DEPS} ${M_PRIVATE_DEPS})
  endif()
  if(tests AND CORVANE_TESTS)
    add_executable(${target}_test ${tests})
    target_link_libraries(${target}_test PRIVATE ${target} ${M_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_compile_definitions(${target}_test PRIVATE CORVANE_TESTDATA="${CORVANE_HOST_PATH_PREFIX}${here}/testdata")
    if(M_PCH)
      target_precompile_headers(${target}_test PRIVATE ${M_PCH})
    endif()
    if(WIN32)
      add_test(NAME ${target}_test COMMAND ${target}_test --gtest_brief=1)
      set_tests_properties(${target}_test PROPERTIES LABELS ${name} TIMEOUT 900 FIXTURES_REQUIRED wine_prefix)
    else()
      gtest_discover_tests(${target}_test
        PROPERTIES LABELS ${name}
        DISCOVERY_TIMEOUT 60
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    endif()
  endif()
endfunction()

# corvane_standin_core(<test target>)
# Gives a test binary the stand-in core's path (STANDIN_CORE_PATH). The
# stand-in is a Linux program: in the Windows build the path is "" and the
# tests that run it say so and skip (testing/proxy_core.h).
function(corvane_standin_core target)
  if(WIN32)
    target_compile_definitions(${target} PRIVATE STANDIN_CORE_PATH="")
  else()
    target_compile_definitions(${target} PRIVATE STANDIN_CORE_PATH="$<TARGET_FILE:standin-core>")
    add_dependencies(${target} standin-core)
  endif()
endfunction()

# corvane_embed(TARGET NAMESPACE FUNCTION INPUT [OUTPUT file])
#
# Carries INPUT's bytes inside TARGET: a generated source defines
# std::string_view NAMESPACE::FUNCTION() (tools/gen/embed.cmake), rebuilt
# when the file changes.
function(corvane_embed target namespace function input)
  cmake_parse_arguments(E "" "OUTPUT" "" ${ARGN})
  if(NOT E_OUTPUT)
    set(E_OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/embedded_${function}.cpp)
  endif()
  get_filename_component(out_dir ${E_OUTPUT} DIRECTORY)
  file(RELATIVE_PATH shown ${CMAKE_SOURCE_DIR} ${input})
  add_custom_command(
    OUTPUT ${E_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${E_OUTPUT}
            -DNAMESPACE=${namespace} -DFUNCTION=${function}
            -P ${CMAKE_SOURCE_DIR}/tools/gen/embed.cmake
    DEPENDS ${input} ${CMAKE_SOURCE_DIR}/tools/gen/embed.cmake
    COMMENT "Embedding ${shown}"
    VERBATIM)
  target_sources(${target} PRIVATE ${E_OUTPUT})
endfunction()
