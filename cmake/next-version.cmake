# The next version of the application, for the update tests: the programs of the application
# directory linked once more from this build's objects with only the version changed, in
# next-version/, and install component `next`, the application directory of that version.
# scripts/release --test packs and signs it as a newer release.
string(REGEX MATCH "^([0-9]+)\\.([0-9]+)\\.([0-9]+)" corvane_version_core "${CORVANE_VERSION}")
math(EXPR corvane_next_patch "${CMAKE_MATCH_3} + 1")
set(CORVANE_NEXT_VERSION "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${corvane_next_patch}" CACHE INTERNAL
    "The version of the programs in next-version/")

set(corvane_next_version_source ${CMAKE_BINARY_DIR}/generated/next/version.cpp)
set(CORVANE_VERSION_SAVED ${CORVANE_VERSION})
set(CORVANE_VERSION ${CORVANE_NEXT_VERSION})
configure_file(${CMAKE_SOURCE_DIR}/cmake/version.cpp.in ${corvane_next_version_source} @ONLY)
set(CORVANE_VERSION ${CORVANE_VERSION_SAVED})

# `target` again as `target`-next with the next version's object: an archive's object is linked
# only for a symbol still missing, so the libraries' own version object stays out.
function(corvane_next_version_of target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(absolute)
  foreach(source ${sources})
    if(NOT IS_ABSOLUTE ${source} AND NOT source MATCHES "^\\$<")
      set(source ${source_dir}/${source})
    endif()
    list(APPEND absolute ${source})
  endforeach()
  add_executable(${target}-next ${corvane_next_version_source} ${absolute})
  foreach(property INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS LINK_LIBRARIES LINK_OPTIONS)
    get_target_property(value ${target} ${property})
    if(value)
      set_property(TARGET ${target}-next PROPERTY ${property} ${value})
    endif()
  endforeach()
  set_target_properties(${target}-next PROPERTIES OUTPUT_NAME ${target}
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/next-version)
endfunction()

set(corvane_next_programs)
foreach(program ${CORVANE_APP_PROGRAMS})
  corvane_next_version_of(${program})
  list(APPEND corvane_next_programs ${program}-next)
endforeach()
corvane_install_app(next ${CORVANE_NEXT_VERSION} "${corvane_next_programs}")
