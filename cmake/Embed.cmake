# tavi_embed(<target> <root name> <folder>): compiles every file under <folder> into a static
# library whose table lists them under "<root name>/<relative path>". The generator writes one
# .incbin per file, so large files cost the assembler nothing and the build reads them from disk
# only when they change.
if(NOT TARGET tavi_embedgen)
  add_executable(tavi_embedgen ${CMAKE_SOURCE_DIR}/tools/embedgen.cpp)
  set_target_properties(tavi_embedgen PROPERTIES CXX_STANDARD 20)
endif()

# Extra arguments name the build step that fills the folder (the web build's stamp): then the
# folder is not globbed at configure time (its hashed file names change from build to build) and
# the generator lists it when it runs, after that step.
function(tavi_embed target root folder)
  if(ARGN)
    set(files ${ARGN})
  else()
    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${folder}/*)
  endif()
  set(out ${CMAKE_BINARY_DIR}/generated/${target}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND tavi_embedgen ${out} ${root} ${folder} ${target}
    DEPENDS tavi_embedgen ${files}
    COMMENT "Embedding ${root} from ${folder}")
  add_library(${target} STATIC ${out})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
endfunction()
