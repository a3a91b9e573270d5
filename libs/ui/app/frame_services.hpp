// What the frame reads of services that work in the background — the AI
// object-mask service and its model download, the place-name download, the
// watched folder of automatic import — and the lights-out dimming drawn over
// the window.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gui/types.hpp"
#include "ui/i18n/i18n.hpp"

namespace engine {
class Session;
}

namespace ui::frame_services {

// MaskPoll: one poll of the AI-mask service: whether anything changed, a
// mask whose detail pass it asks for, and the errors since the last poll.
struct MaskPoll {
  bool changed = false;
  std::optional<std::uint32_t> refine;
  std::vector<std::string> errors;
};

// ModelDownload: the object-mask model's download.
struct ModelDownload {
  bool downloading = false;
  bool installed = false;
  bool stopped = false;  // the user stopped it
  std::optional<std::string> error;
};

// MaskService: the AI object-mask service as the frame sees it.
class MaskService {
 public:
  virtual ~MaskService() = default;
  virtual MaskPoll poll() = 0;
  virtual bool busy() const = 0;
  virtual bool detail_busy() const = 0;
  // prompts_waiting: click prompts not yet handed to the service.
  virtual bool prompts_waiting() const = 0;
  virtual ModelDownload download_status() const = 0;
};

// no_mask_service: the service of a build without AI object masks: nothing
// computes or changes, no model is installed and none downloads.
std::shared_ptr<MaskService> no_mask_service();

// session_mask_service: the session's own service; from now on its AI mask
// commands queue their work on the worker and answer at once.
std::shared_ptr<MaskService> session_mask_service(engine::Session& session);

// sam_download_ended: the toast for the end of an object-mask model
// download (text, whether it is an error); none when nothing is to be said.
std::optional<std::pair<std::string, bool>> sam_download_ended(i18n::Locale locale, const ModelDownload& status);

// lights_out_bands: the rectangles dimmed around the image rectangle within
// the content area: above and below across the full width, left and right
// as tall as the image; the whole area when there is no image or it does
// not overlap the area.
std::vector<gui::Rect> lights_out_bands(gui::Rect content, std::optional<gui::Rect> image);

}  // namespace ui::frame_services
