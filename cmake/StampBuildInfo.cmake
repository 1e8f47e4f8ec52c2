set(commit "")
set(date "")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${SRC}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
    WORKING_DIRECTORY ${SRC} OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    set(commit "")
  endif()
  if(commit)
    execute_process(COMMAND ${GIT_EXECUTABLE} status --porcelain --untracked-files=no
      WORKING_DIRECTORY ${SRC} OUTPUT_VARIABLE dirty ERROR_QUIET)
    if(dirty)
      string(APPEND commit "-dirty")
    endif()
  endif()
endif()
if(commit)
  # The build time, in UTC as RFC 3339; only stamped for a known revision, so that a tree
  # without version control says "tidak diketahui" for both.
  string(TIMESTAMP date "%Y-%m-%dT%H:%M:%SZ" UTC)
endif()
set(content "// Generated at build time: the values fixed when the program was built.
namespace tavi::buildinfo::stamped {
extern const char kVersion[] = \"${VERSION}\";
extern const char kCommit[] = \"${commit}\";
extern const char kDate[] = \"${date}\";
}  // namespace tavi::buildinfo::stamped
")
# The date changes every build; comparing without it keeps unchanged trees from relinking.
set(old "")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
string(REGEX REPLACE "kDate\\[\\] = \"[^\"]*\"" "" old_nodate "${old}")
string(REGEX REPLACE "kDate\\[\\] = \"[^\"]*\"" "" new_nodate "${content}")
if(NOT old_nodate STREQUAL new_nodate)
  file(WRITE ${OUT} "${content}")
endif()
