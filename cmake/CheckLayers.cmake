# Reads every #include "..." of the tree and fails on one that goes up or sideways across layers.
#   cmake -DSOURCE_DIR=<tree> -P CheckLayers.cmake
#
# Each folder may include its own files and the folders listed for it. The public header
# (include/qxdrv.h, included as "qxdrv.h") is open to everyone.
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "CheckLayers: SOURCE_DIR is not set")
endif()

set(allowed_platform "")
set(allowed_imagelib platform)
set(allowed_core platform imagelib)
set(allowed_device platform imagelib core)
set(allowed_pipeline platform imagelib core device)
set(allowed_api platform imagelib core device pipeline)
set(allowed_sim platform imagelib core device)
set(allowed_tools platform imagelib core device pipeline api sim)
set(allowed_tests platform imagelib core device pipeline api sim tools support)
set(allowed_bench platform imagelib core device pipeline api sim tests)
set(allowed_fuzz platform imagelib core device pipeline api sim tests)
set(allowed_cmake platform imagelib core device pipeline api)
set(layers platform imagelib core device pipeline api sim tools tests bench fuzz cmake)

set(failures 0)
set(checked 0)
foreach(layer ${layers})
  file(GLOB_RECURSE files ${SOURCE_DIR}/${layer}/*.h ${SOURCE_DIR}/${layer}/*.cpp ${SOURCE_DIR}/${layer}/*.c
       ${SOURCE_DIR}/${layer}/*.inc)
  foreach(file ${files})
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    file(RELATIVE_PATH rel ${SOURCE_DIR} ${file})
    foreach(line ${lines})
      math(EXPR checked "${checked} + 1")
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" target "${line}")
      if(NOT target MATCHES "/")
        continue()  # the public header, or a file beside the includer
      endif()
      string(REGEX REPLACE "/.*" "" folder "${target}")
      # Tests name their own folders (tests/pipeline/...) as "pipeline/..." too: a file of the
      # tests' own tree is always theirs to include.
      if(layer STREQUAL "tests" AND EXISTS ${SOURCE_DIR}/tests/${target})
        continue()
      endif()
      if(folder STREQUAL layer OR folder STREQUAL "include")
        continue()
      endif()
      list(FIND allowed_${layer} ${folder} found)
      if(found EQUAL -1)
        message(NOTICE "${rel}: includes \"${target}\": ${layer}/ may include only "
                             "${allowed_${layer}}")
        math(EXPR failures "${failures} + 1")
      endif()
    endforeach()
  endforeach()
endforeach()

if(failures GREATER 0)
  message(FATAL_ERROR "CheckLayers: ${failures} include(s) cross the layers")
endif()
message(STATUS "CheckLayers: ${checked} includes, every one downwards")
