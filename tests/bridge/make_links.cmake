# Makes the home folder the Windows workspace-check tests use, with a link into the workspace:
#   cmake -DLINKS_DIR=<folder> -P make_links.cmake
# A host link: Wine shows a host's link to a folder to Windows programs as a reparse point,
# while its own CreateSymbolicLinkW makes nothing.
file(REMOVE_RECURSE "${LINKS_DIR}")
file(MAKE_DIRECTORY "${LINKS_DIR}/DubLoom_Media/a/b" "${LINKS_DIR}/videos")
file(WRITE "${LINKS_DIR}/DubLoom_Media/a/b/c.mp4" "x")
file(CREATE_LINK "../DubLoom_Media/a" "${LINKS_DIR}/videos/shortcut" SYMBOLIC)
