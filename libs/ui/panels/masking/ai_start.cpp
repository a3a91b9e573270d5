// The start of the AI kinds (Object and Describe). This version has no AI
// object masks: the commands run and answer that they are not available,
// and the answer is shown as an error toast.
#include "ui/app/app.hpp"
#include "ui/panels/masking/masking.hpp"

namespace ui::panels::masking {
namespace {

void start_ai(OmbrevalisApp& app, gui::Context& ctx, std::string_view kind, std::string_view operation) {
  std::optional<std::string> error;
  if (operation == "new") {
    error = send(app, "mask.add", json::Object{{"kind", std::string(kind)}});
  } else {
    error = send(app, "mask.addComponent", json::Object{{"kind", std::string(kind)}, {"op", std::string(operation)}});
  }
  if (error) app.toast_error(&ctx, *error);
}

}  // namespace

void start_object(OmbrevalisApp& app, gui::Context& ctx, std::string_view operation) {
  start_ai(app, ctx, "object", operation);
}

void start_describe(OmbrevalisApp& app, gui::Context& ctx, std::string_view operation) {
  start_ai(app, ctx, "prompt", operation);
}

}  // namespace ui::panels::masking
