# Builds the web client with npm when its sources change, before the build compiles it into the
# program. Each build folder gets its own output (<build>/web-dist), so two configurations built
# at once never write over each other's files. Without npm (or with -DTAVI_WEB=OFF) whatever
# web/dist holds is compiled in; without an index.html the server answers pages with a 503 that
# says so.
option(TAVI_WEB "Build the web client with npm as part of the build" ON)
find_program(NPM_PROGRAM npm)
set(TAVI_WEB_STAMP "")
set(TAVI_WEB_DIST ${CMAKE_SOURCE_DIR}/web/dist)
if(TAVI_WEB AND NPM_PROGRAM AND EXISTS ${CMAKE_SOURCE_DIR}/web/package.json)
  file(GLOB_RECURSE web_sources CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/web/src/* ${CMAKE_SOURCE_DIR}/web/public/* ${CMAKE_SOURCE_DIR}/web/*.html
    ${CMAKE_SOURCE_DIR}/web/*.ts ${CMAKE_SOURCE_DIR}/web/*.json)
  set(TAVI_WEB_STAMP ${CMAKE_BINARY_DIR}/generated/web-build.stamp)
  set(TAVI_WEB_DIST ${CMAKE_BINARY_DIR}/web-dist)
  add_custom_command(OUTPUT ${TAVI_WEB_STAMP}
    COMMAND sh -c "test -d node_modules || npm ci --no-audit --no-fund"
    COMMAND ${NPM_PROGRAM} run build --silent -- --outDir ${TAVI_WEB_DIST}
    COMMAND ${CMAKE_COMMAND} -E touch ${TAVI_WEB_STAMP}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/web
    DEPENDS ${web_sources}
    COMMENT "Building the web client"
    # Without VERBATIM the shell that runs the step would read the "||" as its own.
    VERBATIM
    USES_TERMINAL)
endif()
