# The layer rules shared by the configuration (cmake/layers.cmake) and the include check
# (cmake/check_layers.cmake). Reads the KOVRIX_LAYER* variables set in CMakeLists.txt.

# Sets `out` to the layer that owns `rel` (a path relative to the source root), or to "".
# A rule ending in "/" claims a directory; any other claims the files of that stem.
function(kovrix_layer_of rel out)
  string(REGEX REPLACE "\\.[^./]*$" "" stem "${rel}")
  foreach(layer IN LISTS KOVRIX_LAYERS)
    foreach(rule IN LISTS KOVRIX_LAYER_${layer}_PATHS)
      if(rule MATCHES "/$")
        string(FIND "${rel}" "${rule}" at)
        if(at EQUAL 0)
          set(${out} ${layer} PARENT_SCOPE)
          return()
        endif()
      elseif(stem STREQUAL rule)
        set(${out} ${layer} PARENT_SCOPE)
        return()
      endif()
    endforeach()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

# Sets `out` to the layers `layer` may include: itself and everything below it.
function(kovrix_layer_reach layer out)
  set(reach ${layer})
  set(todo ${KOVRIX_LAYER_${layer}_DEPS})
  while(todo)
    list(POP_FRONT todo next)
    if(NOT next IN_LIST reach)
      list(APPEND reach ${next})
      list(APPEND todo ${KOVRIX_LAYER_${next}_DEPS})
    endif()
  endwhile()
  set(${out} ${reach} PARENT_SCOPE)
endfunction()

# The files under core/ that a layer check reads, relative to `root`.
function(kovrix_core_files root out)
  file(GLOB_RECURSE files RELATIVE ${root} ${root}/core/*.h ${root}/core/*.cpp ${root}/core/*.inc)
  list(SORT files)
  set(${out} ${files} PARENT_SCOPE)
endfunction()
