# Builds the core's layers (core/CMakeLists.txt): one static library per folder of core/, and the
# include check that every one of them waits for.

# kovrix_core_layer(<layer> [DEPENDS <layer>...]): the static library kovrix_<layer> of every
# source in the calling folder, core/<layer>/, linked to the layers it builds on. Those must be
# declared before it, which keeps the stack free of cycles.
function(kovrix_core_layer layer)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "DEPENDS")
  if(NOT CMAKE_CURRENT_SOURCE_DIR STREQUAL "${PROJECT_SOURCE_DIR}/core/${layer}")
    message(FATAL_ERROR "the layer ${layer} must be declared in core/${layer}/CMakeLists.txt")
  endif()
  foreach(dep IN LISTS arg_DEPENDS)
    if(NOT TARGET kovrix_${dep})
      message(FATAL_ERROR "${layer} builds on ${dep}, which is not a layer declared before it")
    endif()
  endforeach()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(kovrix_${layer} STATIC ${sources})
  target_compile_options(kovrix_${layer} PRIVATE ${KOVRIX_WARNINGS})
  list(TRANSFORM arg_DEPENDS PREPEND kovrix_ OUTPUT_VARIABLE dep_targets)
  target_link_libraries(kovrix_${layer} PUBLIC ${dep_targets})
  add_dependencies(kovrix_${layer} kovrix_layer_check)
  set_property(GLOBAL APPEND PROPERTY KOVRIX_LAYERS ${layer})
  set_property(GLOBAL PROPERTY KOVRIX_LAYER_${layer}_DEPS ${arg_DEPENDS})
endfunction()

# kovrix_layer_check(): after every layer is declared, checks that core/ holds nothing but the
# layer folders and adds the target kovrix_layer_check, which reads every include under core/
# (cmake/check_layers.cmake). Sets KOVRIX_LAYER_RULES to the layers as that check reads them.
function(kovrix_layer_check)
  get_property(layers GLOBAL PROPERTY KOVRIX_LAYERS)
  file(GLOB entries RELATIVE ${PROJECT_SOURCE_DIR}/core ${PROJECT_SOURCE_DIR}/core/*)
  foreach(entry IN LISTS entries)
    if(entry STREQUAL "CMakeLists.txt")
      continue()
    endif()
    if(NOT entry IN_LIST layers)
      message(FATAL_ERROR "core/${entry} is no layer: a file of the core sits in the folder of "
                          "its layer, and a folder of core/ is a layer (core/CMakeLists.txt)")
    endif()
  endforeach()

  set(rules_file ${PROJECT_BINARY_DIR}/kovrix_layer_rules.cmake)
  set(rules "set(KOVRIX_LAYERS \"${layers}\")\n")
  foreach(layer IN LISTS layers)
    get_property(deps GLOBAL PROPERTY KOVRIX_LAYER_${layer}_DEPS)
    string(APPEND rules "set(KOVRIX_LAYER_${layer}_DEPS \"${deps}\")\n")
  endforeach()
  file(CONFIGURE OUTPUT ${rules_file} CONTENT "${rules}" @ONLY)

  # The glob re-runs the configuration when a file or folder is added under core/.
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/core/*.h
       ${PROJECT_SOURCE_DIR}/core/*.cpp ${PROJECT_SOURCE_DIR}/core/*.inc)
  set(stamp ${PROJECT_BINARY_DIR}/kovrix_layer_check.stamp)
  set(script ${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DRULES=${rules_file} -DROOT=${PROJECT_SOURCE_DIR} -DSTAMP=${stamp}
            -P ${script}
    DEPENDS ${files} ${rules_file} ${script}
    COMMENT "Checking that core/ includes only point down its layers"
    VERBATIM)
  add_custom_target(kovrix_layer_check ALL DEPENDS ${stamp})
  set(KOVRIX_LAYER_RULES ${rules_file} PARENT_SCOPE)
endfunction()
