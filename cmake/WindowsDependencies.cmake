# The libraries of the Windows build (mingw-w64), under the same target names
# as Dependencies.cmake gives the Linux build:
#   - header-only libraries through a folder of symlinks, so that
#     /usr/include (the Linux headers) is never on the include path;
#   - libyaml, RE2, libmaxminddb, OpenSSL and libzip as built by scripts/setup-windows from
#     Debian's source packages (cached outside the build folder);
#   - zlib from Debian's mingw-w64 package;
#   - GoogleTest built here from Debian's sources.
# Everything is linked statically, so the programs and test binaries run
# without any DLL beside them.

set(CORVANE_WIN_DEPS "$ENV{HOME}/.cache/corvane-win" CACHE PATH
    "Folder where scripts/setup-windows installed the Windows builds of the libraries")
if(DEFINED ENV{CORVANE_WIN_CACHE})
  set(CORVANE_WIN_DEPS "$ENV{CORVANE_WIN_CACHE}" CACHE PATH "" FORCE)
endif()

set(shim ${CMAKE_BINARY_DIR}/shim-include)
file(MAKE_DIRECTORY ${shim})
foreach(lib nlohmann fmt boost)
  if(NOT EXISTS /usr/include/${lib})
    message(FATAL_ERROR "/usr/include/${lib} is missing: run scripts/setup")
  endif()
  if(NOT EXISTS ${shim}/${lib})
    file(CREATE_LINK /usr/include/${lib} ${shim}/${lib} SYMBOLIC)
  endif()
endforeach()

add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)
# GCC 12's std::binary_semaphore has no futex on Windows and falls back to a
# waiter pool that can miss a wake-up; std::stop_callback waits on one when
# it is removed while its callback runs, so a stop racing a wait hung the
# waiter for good. The system semaphore (winpthreads' sem_t) has no such gap.
add_compile_definitions(_GLIBCXX_USE_POSIX_SEMAPHORE=1)
add_link_options(-static)

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${shim})

add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt SYSTEM INTERFACE ${shim})
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)

add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${shim})
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)

set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

# corvane_win_library(<target> <cache name> <library file> [<interface definitions>...])
function(corvane_win_library target name file)
  set(root ${CORVANE_WIN_DEPS}/${name})
  if(NOT EXISTS ${root}/lib/${file} OR NOT EXISTS ${root}/include)
    message(FATAL_ERROR "${root}/lib/${file} is missing: run scripts/setup-windows")
  endif()
  get_filename_component(root ${root} REALPATH)
  add_library(${target} STATIC IMPORTED)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION ${root}/lib/${file}
    INTERFACE_INCLUDE_DIRECTORIES ${root}/include
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${root}/include
    INTERFACE_COMPILE_DEFINITIONS "${ARGN}")
endfunction()

corvane_win_library(PkgConfig::YAML libyaml libyaml.a YAML_DECLARE_STATIC)
corvane_win_library(PkgConfig::RE2 re2 libre2.a)
set_property(TARGET PkgConfig::RE2 APPEND PROPERTY INTERFACE_LINK_LIBRARIES Threads::Threads)
corvane_win_library(PkgConfig::MAXMINDDB libmaxminddb libmaxminddb.a)
set_property(TARGET PkgConfig::MAXMINDDB APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32)

# libzip reads the self-updater's packages (deflate through zlib).
corvane_win_library(PkgConfig::LIBZIP libzip libzip.a ZIP_STATIC)
set_property(TARGET PkgConfig::LIBZIP APPEND PROPERTY INTERFACE_LINK_LIBRARIES ZLIB::ZLIB advapi32)

# OpenSSL serves the plugin relay's TLS alone (Asio's ssl stream); HTTP and
# the crypto layer use the system's WinHTTP and BCrypt.
corvane_win_library(OpenSSL::Crypto openssl libcrypto.a)
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 advapi32 user32)
corvane_win_library(OpenSSL::SSL openssl libssl.a)
set_property(TARGET OpenSSL::SSL APPEND PROPERTY INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)

# What stands where the Linux build has libcurl and OpenSSL.
set(CORVANE_HTTP_LIBS winhttp)
set(CORVANE_CRYPTO_LIBS bcrypt crypt32)

# The shared test helpers link GoogleTest even when the tests are off.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
