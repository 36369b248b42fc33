# Installs the already built layer into a fresh prefix, builds the program in this folder
# against it with find_package(Fluent), and runs that. Run by CTest as
#   cmake -DBUILD_DIR=... -DCONFIG=... -DWORK_DIR=... -DSOURCE_DIR=... -DPRIVATE_DIR=...
#         -DGENERATOR=... -DCXX_COMPILER=... -DCXX_FLAGS=... -DLINKER_FLAGS=... -DQt6_DIR=...
#         -P install_check.cmake
# The compiler and its flags are the build's own, so a sanitizer build links the program with
# the same runtime as the library.

foreach(var BUILD_DIR WORK_DIR SOURCE_DIR PRIVATE_DIR GENERATOR CXX_COMPILER Qt6_DIR)
    if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
        message(FATAL_ERROR "install_check: ${var} not given")
    endif()
endforeach()

# A build without a build type has an empty CONFIG.
set(config_args "")
if(CONFIG)
    set(config_args --config "${CONFIG}")
endif()

set(prefix "${WORK_DIR}/prefix")
set(consumer_build "${WORK_DIR}/build")
file(REMOVE_RECURSE "${prefix}" "${consumer_build}")

function(step what)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "install_check: ${what} failed (${rc})")
    endif()
endfunction()

step("installing" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" ${config_args}
    --prefix "${prefix}" --component Fluent_Development)
# Only the public headers and the library's files: no private header, nothing of a program
# around the layer.
file(GLOB_RECURSE installed RELATIVE "${prefix}" "${prefix}/*")
foreach(file IN LISTS installed)
    get_filename_component(name "${file}" NAME)
    if(file MATCHES "^include/fluent/[a-z_]+\\.h$")
        if(EXISTS "${PRIVATE_DIR}/${name}")
            message(FATAL_ERROR "install_check: private header installed: ${file}")
        endif()
    elseif(NOT file MATCHES "^lib[^/]*/")
        message(FATAL_ERROR "install_check: unexpected file installed: ${file}")
    endif()
endforeach()

step("configuring the program" "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${consumer_build}"
    -G "${GENERATOR}"
    "-DCMAKE_BUILD_TYPE=${CONFIG}"
    "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}"
    "-DCMAKE_PREFIX_PATH=${prefix}"
    "-DQt6_DIR=${Qt6_DIR}")
step("building the program" "${CMAKE_COMMAND}" --build "${consumer_build}" ${config_args}
    --parallel 2)

find_program(consumer fluent_consumer PATHS "${consumer_build}" "${consumer_build}/${CONFIG}"
    NO_DEFAULT_PATH REQUIRED)
step("running the program" "${consumer}" "${WORK_DIR}/fluent_consumer.png")
