# Makes the links the Windows save-as tests meet, afresh before each run:
#   cmake -DLINKS_DIR=<folder> -P make_links.cmake
# Host links: Wine shows a host's link to a folder to Windows programs as a reparse point,
# while its own CreateSymbolicLinkW makes nothing.
file(REMOVE_RECURSE "${LINKS_DIR}")
file(MAKE_DIRECTORY "${LINKS_DIR}/用户 文件夹")
file(WRITE "${LINKS_DIR}/用户 文件夹/kept.txt" "kept")
file(CREATE_LINK "用户 文件夹" "${LINKS_DIR}/link.mp4" SYMBOLIC)
