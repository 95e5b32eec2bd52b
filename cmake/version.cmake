# Version resources and application manifests of the shipped programs. The
# number comes from project(VERSION); a test build may stamp another one.
set(TALVERIN_VERSION_OVERRIDE "" CACHE STRING "Version stamped into the programs and the package instead of the project's (installer upgrade tests)")
if(TALVERIN_VERSION_OVERRIDE)
  set(TALVERIN_VERSION "${TALVERIN_VERSION_OVERRIDE}")
else()
  set(TALVERIN_VERSION "${PROJECT_VERSION}")
endif()
if(NOT TALVERIN_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
  message(FATAL_ERROR "TALVERIN version must be MAJOR.MINOR.PATCH, not '${TALVERIN_VERSION}'")
endif()
set(TALVERIN_VERSION_COMMAS "${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3},0")
set(TALVERIN_VERSION_DOTS4 "${TALVERIN_VERSION}.0")
set(TALVERIN_PRODUCT "TALVERIN")
set(TALVERIN_COMPANY "TALVERIN")
set(TALVERIN_COPYRIGHT "Copyright (C) 2026 TALVERIN")

set(TALVERIN_RESOURCE_TEMPLATES ${CMAKE_CURRENT_LIST_DIR})

# talverin_version_resource(target "description"): VERSIONINFO and manifest.
function(talverin_version_resource target description)
  if(NOT WIN32)
    return()
  endif()
  set(TALVERIN_TARGET ${target})
  set(TALVERIN_DESCRIPTION "${description}")
  set(dir ${CMAKE_BINARY_DIR}/resources)
  set(TALVERIN_MANIFEST_FILE ${dir}/${target}.manifest)
  configure_file(${TALVERIN_RESOURCE_TEMPLATES}/program.manifest.in ${TALVERIN_MANIFEST_FILE} @ONLY)
  configure_file(${TALVERIN_RESOURCE_TEMPLATES}/program.rc.in ${dir}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${dir}/${target}.rc)
  # The .rc names the manifest by path; rebuild the resource when it changes.
  set_source_files_properties(${dir}/${target}.rc PROPERTIES OBJECT_DEPENDS ${TALVERIN_MANIFEST_FILE})
endfunction()
