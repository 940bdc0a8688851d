# The programs a desktop user runs reach the root service over the bus only: they must not link
# the code that runs tunnels as root. Checked on the link graph at configure time, so a stray
# target_link_libraries fails the build before anything compiles.

# The libraries that belong to rideze-helper alone.
set(RIDEZE_SERVICE_SIDE_LIBRARIES
    rideze_helper
    rideze_engines_openvpn
    rideze_engines_dialup
    rideze_engines_ipsec
    rideze_engines_drivers
    rideze_engines_routes
    rideze_platform_tunnels
)

# Every library `target` links, directly or through others, into `out`.
function(rideze_linked_libraries target out)
    set(seen)
    set(queue ${target})
    while(queue)
        list(POP_FRONT queue current)
        if(NOT TARGET ${current})
            continue()
        endif()
        get_target_property(links ${current} LINK_LIBRARIES)
        get_target_property(interface ${current} INTERFACE_LINK_LIBRARIES)
        foreach(link IN LISTS links interface)
            if(link AND TARGET ${link} AND NOT link IN_LIST seen)
                list(APPEND seen ${link})
                list(APPEND queue ${link})
            endif()
        endforeach()
    endwhile()
    set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Fails the configuration when one of `programs` links a library of `forbidden`; the further
# arguments say why, after the program's name.
function(rideze_check_links programs forbidden)
    foreach(program IN LISTS programs)
        if(NOT TARGET ${program})
            continue()
        endif()
        rideze_linked_libraries(${program} linked)
        foreach(library IN LISTS forbidden)
            if(library IN_LIST linked)
                message(FATAL_ERROR "${program} " ${ARGN} " (${library})")
            endif()
        endforeach()
    endforeach()
endfunction()

# Fails the configuration when a user-side program links a service-side library.
function(rideze_check_user_side)
    rideze_check_links("${ARGN}" "${RIDEZE_SERVICE_SIDE_LIBRARIES}"
        "runs as the desktop user but links a library that runs tunnels as root in "
        "rideze-helper: reach it through rideze_engines_remote")
endfunction()

# The libraries of the desktop user's session that the root service must not link: it runs for
# every user and has no user's keyring.
set(RIDEZE_USER_SESSION_LIBRARIES
    rideze_platform_keyring
    qt6keychain
    Qt6Keychain::Qt6Keychain
)

# Fails the configuration when a program of the root service links a user-session library.
function(rideze_check_service_side)
    rideze_check_links("${ARGN}" "${RIDEZE_USER_SESSION_LIBRARIES}"
        "runs as root for every user but links a library that keeps a desktop user's secrets "
        "in the user's keyring")
endfunction()
