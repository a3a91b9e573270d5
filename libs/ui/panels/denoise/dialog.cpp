// The AI Denoise Model dialog's body (what a model is, its terms and the
// box that accepts them), opening it for a download, and its confirm.
#include "gui/widgets.hpp"
#include "ui/app/app.hpp"
#include "ui/app/links.hpp"
#include "ui/panels/denoise/denoise.hpp"
#include "ui/panels/denoise/reads.hpp"
#include "ui/panels/settings/settings.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::denoise {
namespace {

using reads::fill;
using reads::text_of;

void body_text(gui::Ui& ui, std::string text, gui::Color32 colour, std::optional<gui::FontId> font = std::nullopt,
           bool wrap = true) {
  gui::widgets::LabelOptions o;
  o.color = colour;
  o.wrap = wrap;
  o.font = font;
  gui::widgets::label(ui, std::move(text), o);
}

}  // namespace

// The dialog only reads the inspection; the one thing it changes is accepted, through the box near
// the end. The inspection may come from a file or from download_inspection, and absent or mistyped
// fields fall back to defaults.
void model_dialog(OmbrevalisApp& app, gui::Ui& ui, const theme::Tokens& t, const json::Value& inspection, bool& accepted) {
  const std::string* k = text_of(inspection, "kind");
  // Without a readable kind the model is treated as unsupported, the case that offers nothing to
  // accept.
  const std::string kind = k ? *k : "unsupported";
  const std::string file_name = text_of(inspection, "fileName") ? *text_of(inspection, "fileName") : std::string();
  // An unknown size gives an empty text.
  const std::string size = mb(size_of(inspection.is_object() ? inspection.find("sizeBytes") : nullptr));
  if (kind == "unsupported") {
    body_text(ui, std::string(i18n::tr("This file cannot be used yet")), t.warning, theme::Tokens::semibold(13.5f));
    const std::string* reason = text_of(inspection, "reason");
    body_text(ui, sentence(i18n::tr(reason ? std::string_view(*reason) : "It is not a denoise model Kessimbra Veloro understands")),
          t.text);
    body_text(ui, file_name + " · " + size, t.text_muted);
    // Leaving here means that neither the terms nor the box are drawn for a file that cannot be
    // installed.
    return;
  }
  const json::Value* m = inspection.is_object() ? inspection.find("model") : nullptr;
  // This falls back to an empty object so that the lookups below need no further checks. The
  // pointers taken from it later, such as name and url, point into this copy, which lives until
  // the end of the function.
  const json::Value model = m && m->is_object() ? *m : json::Value::object();
  const std::string* name = text_of(model, "name");
  ui.horizontal([&](gui::Ui& row) {
    body_text(row, name ? *name : file_name, t.text_strong, theme::Tokens::semibold(14), false);
    body_text(row, size, t.text_muted, std::nullopt, false);
  });
  const json::Value* already = inspection.is_object() ? inspection.find("alreadyInstalled") : nullptr;
  if (already && already->if_bool() && *already->if_bool())
    body_text(ui, std::string(i18n::tr("Already installed. Remove it before installing a replacement.")), t.text_muted);
  // Only the presence of a download id counts. It selects both the paragraph below and the closing
  // note.
  const bool download = text_of(inspection, "download") != nullptr;
  if (download) {
    const std::string* host = text_of(inspection, "host");
    const std::string* domain = text_of(inspection, "domain");
    const std::string phrase(
        i18n::tr(domain && *domain == "denoise" ? "starts using it for AI Denoise" : "makes AI Denoise available"));
    body_text(ui,
              fill(i18n::tr("Downloads from {}. Once it has arrived and checked out, Kessimbra Veloro installs it, {}."),
                   {host ? *host : std::string(i18n::tr("its own repository")), phrase}),
              t.text);
  }
  const json::Value* licence = model.find("licence");
  const std::string* commercial = licence && licence->is_object() ? text_of(*licence, "commercial") : nullptr;
  // Only the exact text "yes" gets the normal colour; "no", a missing value or any other spelling
  // is shown as a warning.
  body_text(ui, licence_line(model), commercial && *commercial == "yes" ? t.text_strong : t.warning,
        theme::Tokens::semibold(12.5f));
  if (const std::string* n = licence && licence->is_object() ? text_of(*licence, "notice") : nullptr; n && !n->empty())
    body_text(ui, *n, t.text);
  if (const std::string* p = text_of(model, "provenance"); p && !p->empty())
    body_text(ui, fill(i18n::tr("Trained on: {}"), {*p}), t.text_muted);
  if (kind == "draft") {
    ui.add_space(2);
    body_text(ui, std::string(i18n::tr("Kessimbra Veloro does not know this model, so it assumed:")), t.text);
    // No object check is needed here: kind can be "draft" only if it was read from an object.
    // Entries that are not text are skipped.
    if (const json::Value* a = inspection.find("assumptions"); a && a->is_array())
      for (const json::Value& item : a->as_array())
        if (item.if_string())
          body_text(ui, "•  " + std::string(i18n::tr(*item.if_string())), t.text_muted, gui::FontId::proportional(12));
  }
  const std::string* url = text_of(model, "source");
  // The model's own page comes first and the licence's address is the fallback; with neither there
  // is no link.
  if (!url && licence && licence->is_object()) url = text_of(*licence, "url");
  if (url) {
    const gui::Response r = gui::widgets::link(ui, std::string(i18n::tr("Open the model's page")));
    widgets::register_widget(ui.ctx(), "denoiseModel:page", r.rect);
    if (r.is_clicked()) (void)links::open(app, *url);
  }
  ui.add_space(4);
  (void)settings::check(ui, "denoiseModel.accept", accepted, "I have read these terms and accept them for my own use");
  body_text(ui,
        std::string(i18n::tr(download ? "Nothing is fetched until you accept. The model is kept on this computer only; "
                                        "Kessimbra Veloro never uploads or shares it."
                                      : "The model is kept on this computer only. Kessimbra Veloro never uploads or "
                                        "shares it.")),
        t.text_muted, gui::FontId::proportional(11.5f));
}

// This gives a catalogue row the same shape as the inspection of a file, so that model_dialog and
// install can work with both. A row of just {"id":"m1"} yields "m1" as file name and download,
// with null for size and host.
json::Value download_inspection(const json::Value& row) {
  auto copy = [&](std::string_view key) {
    // A missing key becomes null, so the keys of the result are always the same.
    const json::Value* v = row.is_object() ? row.find(key) : nullptr;
    return v ? *v : json::Value();
  };
  json::Value out = json::Value::object();
  out["kind"] = "known";
  out["domain"] = "denoise";
  out["fileName"] = copy("id");
  out["sizeBytes"] = copy("sizeBytes");
  out["model"] = row;
  out["alreadyInstalled"] = false;
  // This key makes install choose the download over a local path.
  out["download"] = copy("id");
  out["host"] = copy("downloadHost");
  out["assumptions"] = json::Value(json::Array{});
  out["reason"] = json::Value();
  return out;
}

// Any dialog that is open is replaced, and the new one starts with its terms not accepted.
void open_download_dialog(OmbrevalisApp& app, const json::Value& row) {
  state::dialogs::DenoiseModel d;
  d.offer = download_inspection(row);
  d.download = true;
  app.state.dialog = state::Dialog{std::move(d)};
}

// On success the watch list has gained an entry and the Settings window has replaced the dialog.
// On failure both stay as they were, so the caller can show the reason in the dialog that is still
// open.
std::expected<json::Value, std::string> install(OmbrevalisApp& app, const json::Value& inspection, bool accepted) {
  if (!accepted) return std::unexpected(std::string(i18n::tr("Tick the box to accept the model's terms first")));
  Ui& d = app.denoise;
  // This is raised before the command runs, so it counts attempts that fail as well, though not
  // those stopped by the unticked box.
  ++d.denoise_list_generation;
  std::string watch;
  std::expected<json::Value, std::string> done;
  // A download id wins if the inspection has both an id and a path.
  if (const std::string* download = text_of(inspection, "download")) {
    watch = *download;
    done = app.run("denoise.models.download",
                   json::Value(json::Object{{"id", *download}, {"acknowledged", json::Value(true)}}));
  } else if (const std::string* path = text_of(inspection, "path")) {
    // A file from disk has no catalogue id, so it is watched under this fixed one, which must
    // match the id that the list of downloads uses for it.
    watch = "local-install";
    done = app.run("denoise.models.install", json::Value(json::Object{{"path", *path},
                                                                      {"acknowledged", json::Value(true)},
                                                                      {"background", json::Value(true)}}));
  } else {
    return std::unexpected(std::string(i18n::tr("There is no model file to install")));
  }
  // Returning before the lines below keeps a refused install out of the watch list, where it would
  // wait for a download that never began.
  if (!done) return done;
  // follow_downloads later looks for this id to tell when the model is installed.
  d.denoise_watch.push_back(watch);
  d.status_stale = true;
  // This replaces the model dialog itself with the AI Denoise page of Settings.
  app.state.dialog = state::Dialog{state::dialogs::Settings{"denoise"}};
  return done;
}

}  // namespace ui::panels::denoise
