# Writes the build text, "<commit> <commit date>" of the source folder's checkout ("unknown" outside a git
# checkout), into OUTPUT; the file is only rewritten when the text changes, so that nothing depending on it is
# rebuilt for nothing. Run with: cmake -DSOURCE_DIR=<folder> -DOUTPUT=<file> -P write_build_text.cmake
set(text "unknown")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} log -1 --format=%h%x20%cd --date=short
                  OUTPUT_VARIABLE described RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT failed AND NOT described STREQUAL "")
    set(text "${described}")
  endif()
endif()
set(previous "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} previous)
endif()
if(NOT previous STREQUAL "${text}\n")
  file(WRITE ${OUTPUT} "${text}\n")
endif()
