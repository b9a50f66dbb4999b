# Builds the core's layers as separate static libraries (the layer table is in CMakeLists.txt)
# and the include check that every one of them waits for.
include(${CMAKE_CURRENT_LIST_DIR}/layer_rules.cmake)

# The rules as the check script reads them.
set(KOVRIX_LAYER_RULES ${PROJECT_BINARY_DIR}/kovrix_layer_rules.cmake)
set(rules "set(KOVRIX_LAYERS \"${KOVRIX_LAYERS}\")\n")
foreach(layer IN LISTS KOVRIX_LAYERS)
  string(APPEND rules "set(KOVRIX_LAYER_${layer}_PATHS \"${KOVRIX_LAYER_${layer}_PATHS}\")\n")
  string(APPEND rules "set(KOVRIX_LAYER_${layer}_DEPS \"${KOVRIX_LAYER_${layer}_DEPS}\")\n")
endforeach()
string(APPEND rules "set(KOVRIX_FORBIDDEN_INCLUDES \"${KOVRIX_FORBIDDEN_INCLUDES}\")\n")
file(CONFIGURE OUTPUT ${KOVRIX_LAYER_RULES} CONTENT "${rules}" @ONLY)

# Every file under core/ must belong to a layer; the glob re-runs the configuration when one
# is added.
file(GLOB_RECURSE KOVRIX_CORE_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/core/*.h
     ${PROJECT_SOURCE_DIR}/core/*.cpp ${PROJECT_SOURCE_DIR}/core/*.inc)
foreach(file IN LISTS KOVRIX_CORE_FILES)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${file})
  kovrix_layer_of(${rel} layer)
  if(layer STREQUAL "")
    message(FATAL_ERROR "${rel} belongs to no layer: add it to a KOVRIX_LAYER_*_PATHS list")
  endif()
  if(rel MATCHES "\\.cpp$")
    list(APPEND KOVRIX_LAYER_${layer}_SOURCES ${file})
  endif()
endforeach()

set(stamp ${PROJECT_BINARY_DIR}/kovrix_layer_check.stamp)
add_custom_command(
  OUTPUT ${stamp}
  COMMAND ${CMAKE_COMMAND} -DRULES=${KOVRIX_LAYER_RULES} -DROOT=${PROJECT_SOURCE_DIR}
          -DSTAMP=${stamp} -P ${CMAKE_CURRENT_LIST_DIR}/check_layers.cmake
  DEPENDS ${KOVRIX_CORE_FILES} ${KOVRIX_LAYER_RULES} ${CMAKE_CURRENT_LIST_DIR}/check_layers.cmake
          ${CMAKE_CURRENT_LIST_DIR}/layer_rules.cmake
  COMMENT "Checking that core/ includes only point down its layers"
  VERBATIM)
add_custom_target(kovrix_layer_check ALL DEPENDS ${stamp})

# kovrix_<layer>: the static library of one layer's sources.
function(kovrix_core_layer layer)
  add_library(kovrix_${layer} STATIC ${KOVRIX_LAYER_${layer}_SOURCES})
  target_compile_options(kovrix_${layer} PRIVATE ${KOVRIX_WARNINGS})
  add_dependencies(kovrix_${layer} kovrix_layer_check)
endfunction()
