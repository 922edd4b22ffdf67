# write_if_changed(FILE CONTENT): writes the file unless it already holds
# exactly that content, so that what depends on it is not rebuilt.
function(write_if_changed file content)
  if(EXISTS "${file}")
    file(READ "${file}" old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${file}" "${content}")
endfunction()
