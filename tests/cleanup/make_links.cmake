# Makes the links the Windows clean-up tests meet, afresh before each run:
#   cmake -DLINKS_DIR=<folder> -P make_links.cmake
# Host links: Wine shows a host's link to a folder to Windows programs as a reparse point,
# while its own CreateSymbolicLinkW makes nothing.
file(REMOVE_RECURSE "${LINKS_DIR}")
file(MAKE_DIRECTORY "${LINKS_DIR}/mine/photos" "${LINKS_DIR}/ws/task/deep" "${LINKS_DIR}/elsewhere")
file(WRITE "${LINKS_DIR}/mine/photos/a.jpg" "photo")
file(WRITE "${LINKS_DIR}/mine/film.mp4" "film")
file(WRITE "${LINKS_DIR}/ws/task/silent.mp4" "s")
file(WRITE "${LINKS_DIR}/ws/task/deep/chunk.f32" "c")
file(CREATE_LINK "../../mine/photos" "${LINKS_DIR}/ws/task/photos" SYMBOLIC)
file(CREATE_LINK "../../../mine" "${LINKS_DIR}/ws/task/deep/mine" SYMBOLIC)
file(WRITE "${LINKS_DIR}/elsewhere/silent.mp4" "s")
file(CREATE_LINK "../elsewhere" "${LINKS_DIR}/ws/linked" SYMBOLIC)
