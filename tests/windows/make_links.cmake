# Makes the links the link tests read, afresh before each run (the tests remove some):
#   cmake -DLINKS_DIR=<folder> -P make_links.cmake
# They are host links: Wine shows a host's link to a folder to Windows programs as a reparse
# point, while Wine's own CreateSymbolicLinkW makes nothing.
file(REMOVE_RECURSE "${LINKS_DIR}")
file(MAKE_DIRECTORY "${LINKS_DIR}/目标 文件夹")
file(WRITE "${LINKS_DIR}/目标 文件夹/file.txt" "kept")
file(CREATE_LINK "目标 文件夹" "${LINKS_DIR}/folder link" SYMBOLIC)
file(CREATE_LINK "目标 文件夹" "${LINKS_DIR}/removed link" SYMBOLIC)
