# The face panels, with Dear ImGui's People frame beside them when Debian's
# libimgui-dev is there.
find_package(PkgConfig)
if(PkgConfig_FOUND)
  pkg_check_modules(OV_AI_PANELS_IMGUI IMPORTED_TARGET imgui)
endif()
if(OV_AI_PANELS_IMGUI_FOUND)
  ov_bench(ui_ai_panels DEPS ui catalog gui engine PkgConfig::OV_AI_PANELS_IMGUI)
  target_compile_definitions(bench_ui_ai_panels PRIVATE OV_BENCH_IMGUI)
else()
  ov_bench(ui_ai_panels DEPS ui catalog gui engine)
endif()
