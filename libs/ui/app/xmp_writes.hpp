// The window's automatic XMP writes: after a change to many photos their
// sidecars are written as a job of the activity list ("Writing XMP
// sidecars") instead of inside the frame. The photos wait in a queue (a
// photo changed again while it waits is written once); a frame turns the
// next few into orders, which a thread writes, and files what became of
// them. A change to a few photos, with nothing waiting, is written at once
// as before. The job cannot be cancelled: every change the library took is
// written. Whatever writes, moves or removes sidecars by other means, and
// closing the library, first writes what waits (Session::finish_sidecar_writes);
// so does quitting. A failed write is named in a toast at the job's end.
//
// The photos that wait are recorded in the library folder (kDueFile, a
// JSON object {"photos": [ids]}, written durably before the command's
// catalog changes are written, or at the latest before the command
// answers), and the file is removed once they are all written. A program
// killed while writes wait finds the file when it opens the library again
// and writes those sidecars as the same job; writing a photo whose change
// did not reach the catalog writes what the catalog holds.
//
//   ui::xmp_writes::install(app);        // once, with the app's session
//   ui::xmp_writes::step(app, ctx);      // every frame
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/ids.hpp"
#include "gui/context.hpp"

namespace ui {
class OmbrevalisApp;
}

namespace ui::xmp_writes {

// At most this many photos are written at once, inside the command.
inline constexpr std::size_t kInlineBelow = 16;
// The orders a thread writes at a time.
inline constexpr std::size_t kBatch = 8;
// The library folder's record of the photos whose sidecars wait.
inline constexpr std::string_view kDueFile = "xmp-due.json";

struct Queue;

// install: the app's session writes its automatic sidecars through the
// queue (kept on the app).
void install(OmbrevalisApp& app);
// step: files the finished orders, hands out the next ones, and ends the
// job when nothing waits (its failures in a toast); after a library was
// opened, first takes up the writes its folder records as waiting.
void step(OmbrevalisApp& app, gui::Context& ctx);
// finish: writes everything waiting now (quitting, closing the library).
void finish(OmbrevalisApp& app);
// waiting: the photos not written yet (in the queue or being written).
std::size_t waiting(const OmbrevalisApp& app);

// failed_toast: the end of a job with failed writes ("Couldn't write 2 XMP
// sidecars: /p/a.xmp: …"), in the current UI language.
std::string failed_toast(const std::vector<std::string>& failures);

}  // namespace ui::xmp_writes
