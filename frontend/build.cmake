# Builds the page into frontend/dist: installs the npm packages of
# package-lock.json when that file changed since the last install, then
# runs Vite for the page and for the tray menu page.
#
#   cmake -DNPM=<npm> -DSTAMP=<file> -P frontend/build.cmake
foreach(var NPM STAMP)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "build.cmake: ${var} is not set")
  endif()
endforeach()
get_filename_component(page_dir "${CMAKE_CURRENT_LIST_FILE}" DIRECTORY)

function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${page_dir}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " shown "${ARGN}")
    message(FATAL_ERROR "${shown} failed (${rc})")
  endif()
endfunction()

set(installed "${page_dir}/node_modules/.package-lock.json")
if(NOT EXISTS "${installed}" OR "${page_dir}/package-lock.json" IS_NEWER_THAN "${installed}")
  run("${NPM}" ci --no-audit --no-fund)
endif()
run("${NPM}" run --silent build -- --logLevel warn)
# The tray menu page, after Vite emptied dist/.
run("${NPM}" run --silent build:menu)
file(TOUCH "${STAMP}")
