# Compile-only check of the Win32 sources with mingw-w64. Header-only
# libraries are reached through a folder of symlinks so that /usr/include is
# never on the include path.
set(shim ${CMAKE_BINARY_DIR}/shim-include)
file(MAKE_DIRECTORY ${shim})
foreach(lib nlohmann fmt boost)
  if(EXISTS /usr/include/${lib} AND NOT EXISTS ${shim}/${lib})
    file(CREATE_LINK /usr/include/${lib} ${shim}/${lib} SYMBOLIC)
  endif()
endforeach()

file(GLOB_RECURSE win_sources CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/src/*/win/*.cpp
  ${CMAKE_SOURCE_DIR}/src/*/*/win/*.cpp
  ${CMAKE_SOURCE_DIR}/apps/*/win/*.cpp)
if(NOT win_sources)
  message(FATAL_ERROR "no Win32 sources found")
endif()
add_library(corvane_wincheck OBJECT ${win_sources})
target_include_directories(corvane_wincheck PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_include_directories(corvane_wincheck SYSTEM PRIVATE ${shim})
target_compile_definitions(corvane_wincheck PRIVATE _WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN FMT_HEADER_ONLY)
target_compile_options(corvane_wincheck PRIVATE -Wall -Wextra -Wno-unused-parameter)
