# The Dear ImGui reference frames (Debian's libimgui-dev), when it is there.
find_package(PkgConfig)
if(PkgConfig_FOUND)
  pkg_check_modules(OV_IMGUI IMPORTED_TARGET imgui)
endif()
if(OV_IMGUI_FOUND)
  ov_bench(gui_imgui_peer DEPS PkgConfig::OV_IMGUI)
endif()
