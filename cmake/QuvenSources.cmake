# The core library: every .cpp under src/quven except the Python layer.
# Instruction-set specific code lives only in files named [*_]sse42.cpp,
# [*_]avx2.cpp, [*_]avx512.cpp (F and BW), [*_]avx512_vnni.cpp or
# [*_]shani.cpp; they get their flags here and are reached only after a
# run-time processor check, so the library runs on any x86-64.
file(GLOB_RECURSE QUVEN_CORE_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/src/quven/*.cpp)
list(FILTER QUVEN_CORE_SOURCES EXCLUDE REGEX "/src/quven/python/")

foreach(source IN LISTS QUVEN_CORE_SOURCES)
  if(source MATCHES "(^|[/_])sse42\\.cpp$")
    set_source_files_properties(${source} PROPERTIES COMPILE_OPTIONS "-msse4.2")
  elseif(source MATCHES "(^|[/_])avx2\\.cpp$")
    set_source_files_properties(${source} PROPERTIES COMPILE_OPTIONS "-mavx2")
  elseif(source MATCHES "(^|[/_])avx512\\.cpp$")
    set_source_files_properties(${source} PROPERTIES COMPILE_OPTIONS "-mavx2;-mavx512f;-mavx512bw")
  elseif(source MATCHES "(^|[/_])avx512_vnni\\.cpp$")
    set_source_files_properties(${source} PROPERTIES COMPILE_OPTIONS "-mavx2;-mavx512f;-mavx512bw;-mavx512vl;-mavx512vnni")
  elseif(source MATCHES "(^|[/_])shani\\.cpp$")
    set_source_files_properties(${source} PROPERTIES COMPILE_OPTIONS "-msha;-msse4.1;-mssse3")
  endif()
endforeach()

set(QUVEN_MODEL_2D ${PROJECT_SOURCE_DIR}/src/quven/codec/models/qv1-2d-h48x48.qvm)
set(QUVEN_MODEL_3D ${PROJECT_SOURCE_DIR}/src/quven/codec/models/qv1-3d-h48x48.qvm)
set(QUVEN_MODEL_SOURCE ${PROJECT_BINARY_DIR}/generated/builtin_model_files.cpp)
add_custom_command(
  OUTPUT ${QUVEN_MODEL_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DMODEL_2D=${QUVEN_MODEL_2D} -DMODEL_3D=${QUVEN_MODEL_3D}
          -DOUTPUT=${QUVEN_MODEL_SOURCE} -P ${PROJECT_SOURCE_DIR}/cmake/EmbedModels.cmake
  DEPENDS ${QUVEN_MODEL_2D} ${QUVEN_MODEL_3D} ${PROJECT_SOURCE_DIR}/cmake/EmbedModels.cmake
  COMMENT "Embedding the built-in model files")

add_library(quven_core STATIC ${QUVEN_CORE_SOURCES} ${QUVEN_MODEL_SOURCE})
target_include_directories(quven_core PUBLIC ${PROJECT_SOURCE_DIR}/src)
find_package(Threads REQUIRED)
# The archive compresses its metadata and whole files with the system's libzstd.
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
target_link_libraries(quven_core PUBLIC Threads::Threads PkgConfig::ZSTD)
