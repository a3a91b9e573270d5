// Turning AI Denoise on for a photo with no model installed: the request is
// held, the Settings window opens on its AI Denoise tab, and once a model is
// in use the frame's step turns AI Denoise on for the photo that asked.
//
//   if (auto done = ui::model_setup::intercept(app, id, params)) return *done;  // first in run_typed
//   ui::model_setup::pump(app, ctx);                                           // every frame
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/photo.hpp"
#include "gui/context.hpp"
#include "gui/ui.hpp"
#include "json/value.hpp"

namespace ui {
class OmbrevalisApp;
}

namespace ui::model_setup {

using PhotoId = catalog::model::PhotoId;
using Outcome = std::expected<json::Value, std::string>;

// Engine: what the flow asks of the session; of(app) is the open session
// (commands run directly, or through run_typed).
struct Engine {
  std::function<Outcome(std::string_view id, const json::Value& params)> execute;
  std::function<Outcome(std::string_view id, json::Value params)> run_typed;
  // state: the photo's AI Denoise state ("noModel", "ready" …).
  std::function<std::string(PhotoId)> state;
  std::function<const catalog::model::Photo*(PhotoId)> photo;
  // denoise_on: whether AI Denoise is on in its develop settings; none
  // when the photo has none.
  std::function<std::optional<bool>(PhotoId)> denoise_on;
  std::function<std::optional<PhotoId>()> active;
  std::function<std::uint64_t()> library_generation;
  // interacting: a develop interaction (a slider drag) is open.
  std::function<bool()> interacting;
  static Engine of(OmbrevalisApp& app);
};

// Request: the held "turn AI Denoise on" for one photo.
struct Request {
  catalog::model::Source source;
  std::uint64_t library_generation = 0;
  PhotoId photo;
  static std::expected<Request, std::string> capture(OmbrevalisApp& app, PhotoId photo);
  static std::expected<Request, std::string> capture(const Engine& engine, PhotoId photo);
  bool operator==(const Request&) const = default;
};

// intercept: the first step of run_typed; none: not handled here.
std::optional<Outcome> intercept(OmbrevalisApp& app, std::string_view id, const json::Value& params);
std::optional<Outcome> intercept(OmbrevalisApp& app, const Engine& engine, std::string_view id, const json::Value& params);
// denoise_requested: the held request is for this photo of the open
// library (same generation, present, not deleted, same source).
bool denoise_requested(OmbrevalisApp& app, PhotoId photo);
bool denoise_requested(const OmbrevalisApp& app, const Engine& engine, PhotoId photo);
// notice: the pending-action line with its cancel button (kind "denoise").
void notice(OmbrevalisApp& app, gui::Ui& ui, std::string_view kind);
// abandoned: a denoise.models.downloads answer with nothing under way.
bool abandoned(const json::Value& downloads);
// pump: the frame's step: finishes, abandons or cancels the held request.
void pump(OmbrevalisApp& app, gui::Context& ctx);
void pump(OmbrevalisApp& app, const Engine& engine, double now, gui::Context* ctx);

}  // namespace ui::model_setup
