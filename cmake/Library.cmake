# rideze_library(<target> FOLDERS <folder under src> ... SOURCES <file> ...)
#
# One folder of src/ (platform also takes its linux/ implementations) becomes one static
# library whose include root holds that folder's headers and nothing else: the root is a
# directory of the build tree with links to the headers, under the folder's own path, so
# "core/Settings.h" is found by every library that links rideze_core and by no other. A lower
# layer that includes a header of a higher one therefore fails to compile.
function(rideze_library target)
    cmake_parse_arguments(ARG "" "" "FOLDERS;SOURCES" ${ARGN})
    set(root ${CMAKE_BINARY_DIR}/include/${target})
    file(REMOVE_RECURSE ${root})
    set(sources)
    foreach(folder IN LISTS ARG_FOLDERS)
        file(MAKE_DIRECTORY ${root}/${folder})
        file(GLOB headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${folder}/*.h)
        foreach(header IN LISTS headers)
            get_filename_component(name ${header} NAME)
            file(CREATE_LINK ${header} ${root}/${folder}/${name} SYMBOLIC)
        endforeach()
    endforeach()
    foreach(source IN LISTS ARG_SOURCES)
        list(APPEND sources ${CMAKE_CURRENT_SOURCE_DIR}/${source})
    endforeach()
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${root})
    rideze_warnings(${target})
endfunction()
