# Run by cpack while it stages the Debian package (CPACK_INSTALL_SCRIPTS), with DESTDIR set to
# the staging root: the package's own documentation files, which Debian expects of every
# package and `cmake --install` has no use for.

set(doc "$ENV{DESTDIR}/usr/share/doc/${CPACK_PACKAGE_NAME}")
file(MAKE_DIRECTORY "${doc}")
file(COPY_FILE "${CPACK_RIDEZE_DEBIAN_DIR}/copyright" "${doc}/copyright")

# One entry for the version packaged, dated by SOURCE_DATE_EPOCH when it is set.
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(version "${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
file(WRITE "${doc}/changelog.Debian" "\
${CPACK_PACKAGE_NAME} (${version}) stable; urgency=medium

  * Package of rideze ${CPACK_PACKAGE_VERSION}, built from its sources.

 -- ${CPACK_PACKAGE_CONTACT}  ${date}
")
execute_process(COMMAND gzip -9nf "${doc}/changelog.Debian" RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "gzip failed on ${doc}/changelog.Debian")
endif()
file(CHMOD "${doc}/copyright" "${doc}/changelog.Debian.gz"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
