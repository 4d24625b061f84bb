# yaml-cpp for the arm64 cross build (cmake/aarch64-linux-gnu.cmake): the arm64 shared library of
# libyaml-cpp0.7:arm64 with the headers of the machine's libyaml-cpp-dev (the same for every
# architecture).
set(_qlm_yaml_lib /usr/lib/aarch64-linux-gnu/libyaml-cpp.so.0.7)
if(NOT EXISTS ${_qlm_yaml_lib} OR NOT EXISTS /usr/include/yaml-cpp/yaml.h)
  set(yaml-cpp_FOUND FALSE)
  set(yaml-cpp_NOT_FOUND_MESSAGE "yaml-cpp für arm64 fehlt: bash scripts/setup box cross")
  return()
endif()
if(NOT TARGET yaml-cpp)
  add_library(yaml-cpp SHARED IMPORTED)
  set_target_properties(yaml-cpp PROPERTIES
    IMPORTED_LOCATION ${_qlm_yaml_lib}
    IMPORTED_SONAME libyaml-cpp.so.0.7
    INTERFACE_INCLUDE_DIRECTORIES /usr/include)
endif()
set(YAML_CPP_LIBRARIES yaml-cpp)
set(yaml-cpp_FOUND TRUE)
