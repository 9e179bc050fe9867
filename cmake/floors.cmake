# One static library per floor, each compiled against a view of src/ that
# holds only its own folder and the folders of the floors below it, so that an
# include running back up a floor does not compile:
#   platform ← common ← prompts, services ← grader_pipeline ← app ← shell
function(quillfen_floor_view name)
  set(view ${CMAKE_BINARY_DIR}/floors/${name})
  file(MAKE_DIRECTORY ${view})
  foreach(folder ${ARGN})
    if(NOT EXISTS ${view}/${folder})
      file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${folder} ${view}/${folder} SYMBOLIC)
    endif()
  endforeach()
endfunction()

function(quillfen_floor name)
  cmake_parse_arguments(F "" "" "SEES;LINKS" ${ARGN})
  quillfen_floor_view(${name} ${F_SEES})
  add_library(quillfen_${name} STATIC)
  target_include_directories(quillfen_${name} PUBLIC ${CMAKE_BINARY_DIR}/floors/${name})
  target_compile_options(quillfen_${name} PRIVATE ${QUILLFEN_WARNINGS})
  target_link_libraries(quillfen_${name} PUBLIC ${F_LINKS})
  add_dependencies(quillfen_${name} quillfen_os_include_check)
endfunction()
