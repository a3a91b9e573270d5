// Face models in the user interface: the licence dialog's body, its
// install and download steps, the model rows of the Faces tab and the
// announcements of finished downloads.

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "engine/media/render_job.hpp"
#include "faces/manifest/manifest.hpp"
#include "gui/containers.hpp"
#include "gui/context.hpp"
#include "gui/widgets.hpp"
#include "ui/app/app.hpp"
#include "ui/app/command_error.hpp"
#include "ui/app/jobs.hpp"
#include "ui/app/links.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/panels/denoise/denoise.hpp"
#include "ui/panels/faces/faces.hpp"
#include "ui/panels/settings/settings.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::faces {
namespace {

constexpr double kToast = 1.4;
constexpr std::string_view kSeparator = " · ";

const std::string* text_of(const json::Value& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v ? v->if_string() : nullptr;
}

// shown_name: a model's (or a licence's) name as the window shows it: the
// built-in models' names translated ("YuNet (face detector)"), a draft's
// "(your model)" too, any other as it is; `fallback` when there is none.
std::string shown_name(const json::Value& o, std::string_view fallback = {}) {
  const json::Value* n = o.is_object() ? o.find("name") : nullptr;
  const std::string* name = n ? n->if_string() : nullptr;
  return name && !name->empty() ? i18n::tr_filled(*name) : std::string(fallback);
}

std::string text_or(const json::Value& o, std::string_view key, std::string fallback = {}) {
  const std::string* s = text_of(o, key);
  return s ? *s : fallback;
}

bool flag(const json::Value& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v && v->if_bool() && *v->if_bool();
}

std::uint64_t u64_or_zero(const json::Value& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v && v->if_u64() ? *v->if_u64() : 0;
}

std::optional<std::uint64_t> size_of(const json::Value& o) {
  const json::Value* v = o.find("sizeBytes");
  return v && v->if_u64() ? std::optional(*v->if_u64()) : std::nullopt;
}

bool commercial_yes(const json::Value& model) {
  const json::Value* l = model.find("licence");
  return l && l->is_object() && text_or(*l, "commercial") == "yes";
}

void line(gui::Ui& ui, std::string s, gui::Color32 colour, gui::FontId font, bool wrap = true) {
  gui::widgets::LabelOptions o;
  o.color = colour;
  o.wrap = wrap;
  o.font = font;
  gui::widgets::label(ui, std::move(s), o);
}

gui::FontId plain(float size) { return gui::FontId::proportional(size); }

// act: a row's command; a refusal shows as the toast.
void row_act(OmbrevalisApp& app, gui::Ui& ui, std::string_view id, json::Value params) {
  auto r = app.run_typed(id, std::move(params));
  if (!r) app.toast_for(&ui.ctx(), r.error().message, kToast);
}

// speed_words: the row's speed sentence in the window's language, from
// the model's figure (the engine's English sentence where there is none).
std::string speed_words(const json::Value& model) {
  const json::Value* v = model.find("speed");
  const std::optional<double> figure = v ? v->number() : std::nullopt;
  if (!figure) return text_or(model, "speedText");
  const ::faces::manifest::SpeedPhrase p = ::faces::manifest::speed_phrase(static_cast<float>(*figure));
  using K = ::faces::manifest::SpeedPhrase::Kind;
  switch (p.kind) {
    case K::faster: return i18n::fill(i18n::tr("{}× faster than a ResNet-100 model"), {p.figure});
    case K::same: return tr("Same speed as a ResNet-100 model");
    case K::slower: return i18n::fill(i18n::tr("{}× slower than a ResNet-100 model"), {p.figure});
    case K::none: break;
  }
  return {};
}

// installed_told: the announcement of a newly installed model.
std::string installed_told(const std::string& name, bool detector) {
  return i18n::fill(tr(detector ? "{} is installed" : "{} is installed and in use: face recognition is on"), {name});
}

json::Value id_param(const std::string& id) { return json::Value(json::Object{{"id", id}}); }

// name_in: the "name" of the listed model with this id, else the id.
std::string name_in(const json::Value& list, const std::string& id, bool* detector) {
  const json::Value* rows = list.find("models");
  if (rows && rows->is_array())
    for (const json::Value& m : rows->as_array()) {
      if (text_or(m, "id") != id) continue;
      if (detector) *detector = text_or(m, "role") == "detector";
      if (text_of(m, "name")) return shown_name(m);
      return id;
    }
  return id;
}

// selected_in: the listed model with this id is the one in use.
bool selected_in(const json::Value& list, const std::string& id) {
  const json::Value* rows = list.find("models");
  if (rows && rows->is_array())
    for (const json::Value& m : rows->as_array())
      if (text_or(m, "id") == id) return flag(m, "selected");
  return false;
}

}  // namespace

struct JobMemo {
  struct Key {
    std::uint64_t photo, size;
    double x0, y0, x1, y1;
    bool operator==(const Key&) const = default;
  };
  struct Hash {
    std::size_t operator()(const Key& k) const {
      std::size_t h = std::hash<std::uint64_t>{}(k.photo) * 31 + std::hash<std::uint64_t>{}(k.size);
      for (double v : {k.x0, k.y0, k.x1, k.y1}) h = h * 1000003 ^ std::hash<double>{}(v);
      return h;
    }
  };
  std::uint64_t revision = 0;
  std::unordered_map<Key, std::optional<engine::media::RenderJob>, Hash> jobs;
  // Reader: the tile of a photo that reads the photo's file, and the
  // frame it was last drawn in.
  struct Reader {
    std::uint64_t key = 0, frame = 0;
  };
  std::unordered_map<std::uint64_t, Reader> readers;
};

namespace {

// reads_file: the job takes its picture from the photo's file (or its
// smart preview), not from a source the cache holds.
bool reads_file(const engine::media::RenderJob& job) {
  return std::holds_alternative<engine::media::ref::File>(job.source_ref.form) ||
         std::holds_alternative<engine::media::ref::SmartPreview>(job.source_ref.form);
}

}  // namespace

const render::Tex* face_picture(OmbrevalisApp& app, std::uint64_t photo, const geom::Rect& rect, std::uint64_t size) {
  auto& memo = app.faces.jobs;
  if (!memo) memo = std::make_shared<JobMemo>();
  const std::uint64_t revision = app.session.catalog.revision();
  // A changed catalog may change any photo's settings; a memo that grew
  // past a few screens is started again.
  if (memo->revision != revision || memo->jobs.size() > 4096) {
    memo->jobs.clear();
    memo->readers.clear();
    memo->revision = revision;
  }
  const JobMemo::Key key{photo, size, rect.x0, rect.y0, rect.x1, rect.y1};
  auto it = memo->jobs.find(key);
  if (it == memo->jobs.end())
    it = memo->jobs.emplace(key, app.session.face_job(catalog::model::PhotoId{photo}, rect, size)).first;
  if (!it->second) return nullptr;
  engine::media::RenderJob& job = *it->second;
  // One tile of a photo at a time reads the photo's file; the others wait
  // for the source it leaves in the cache (each of a photo's twenty faces
  // read the file once more, at once). A reader whose tile came from the
  // finished tiles kept on disk, leaving no source, lets the others go at
  // once; one no longer drawn gives its turn to another.
  if (!app.renderer.has_variant(job.job_key) && reads_file(job)) {
    if (auto again = app.session.face_job(catalog::model::PhotoId{photo}, rect, size); again && !reads_file(*again)) {
      job = std::move(*again);
    } else {
      const std::uint64_t frame = app.renderer.frame;
      auto [reader, first] = memo->readers.try_emplace(photo, JobMemo::Reader{job.job_key, frame});
      JobMemo::Reader& r = reader->second;
      if (!first && r.key != job.job_key && !app.renderer.has_variant(r.key)) {
        if (r.frame + 1 >= frame) return nullptr;
        r.key = job.job_key;
      }
      if (r.key == job.job_key) r.frame = frame;
    }
  }
  return app.renderer.variant(job);
}

std::string mb(std::optional<std::uint64_t> bytes) { return bytes ? mb(*bytes) : std::string(); }

std::string licence_line(const json::Value& model) {
  const json::Value* l = model.find("licence");
  const json::Value licence = l && l->is_object() ? *l : json::Value::object();
  const std::string name = shown_name(licence, tr("Unknown licence"));
  const std::string commercial = text_or(licence, "commercial", "\x01");
  std::string use = tr("terms unclear");
  if (commercial == "no") use = tr("non-commercial use only");
  else if (commercial == "yes") use = tr("commercial use allowed");
  return name + std::string(kSeparator) + use;
}

// sentence: the denoise panel's rule, the same for both kinds of model.
std::string sentence(std::string_view text) { return denoise::sentence(text); }

void model_dialog(OmbrevalisApp& app, gui::Ui& ui, const theme::Tokens& t, const json::Value& inspection,
                  bool& accepted) {
  const std::string kind = text_or(inspection, "kind", "unsupported");
  const std::string file_name = text_or(inspection, "fileName");
  const std::string size = mb(size_of(inspection));
  if (kind == "unsupported") {
    line(ui, tr("This file cannot be used"), t.warning, theme::Tokens::semibold(13.5f));
    const std::string* reason = text_of(inspection, "reason");
    line(ui,
         sentence(reason ? i18n::tr_filled(*reason)
                         : std::string(tr("It is not a face recognition model Kessimbra Veloro understands"))),
         t.text, plain(12.5f));
    line(ui, size.empty() ? file_name : file_name + std::string(kSeparator) + size, t.text_muted, plain(12.5f));
    return;
  }
  const json::Value* m = inspection.find("model");
  const json::Value model = m && m->is_object() ? *m : json::Value::object();
  const std::string* named = text_of(model, "name");
  ui.horizontal([&](gui::Ui& row) {
    line(row, named ? shown_name(model) : file_name, t.text_strong, theme::Tokens::semibold(14), false);
    if (!size.empty()) line(row, size, t.text_muted, plain(12.5f), false);
  });
  if (flag(inspection, "alreadyInstalled"))
    line(ui, tr("Already installed. Installing again is harmless."), t.text_muted, plain(12.5f));
  if (text_of(inspection, "download")) {
    const std::string host = text_or(inspection, "host", tr("its own repository"));
    const bool detector = text_or(model, "role") == "detector";
    line(ui,
         i18n::fill(tr(detector ? "Downloads from {}. Once it has arrived and checked out, Kessimbra Veloro installs it."
                                : "Downloads from {}. Once it has arrived and checked out, Kessimbra Veloro installs "
                                  "it, starts using it and turns face recognition on."),
                    {host}),
         t.text, plain(12.5f));
  }
  line(ui, licence_line(model), commercial_yes(model) ? t.text_strong : t.warning, theme::Tokens::semibold(12.5f));
  // The built-in models' and the drafts' notes in the window's language, a
  // catalogue's as it writes them.
  const json::Value* l = model.find("licence");
  if (const std::string* notice = l ? text_of(*l, "notice") : nullptr; notice && !notice->empty())
    line(ui, std::string(i18n::tr(*notice)), t.text, plain(12.5f));
  if (const std::string* prov = text_of(model, "provenance"); prov && !prov->empty())
    line(ui, i18n::fill(i18n::tr("Trained on: {}"), {std::string(i18n::tr(*prov))}), t.text_muted, plain(12.5f));
  if (kind == "draft") {
    ui.add_space(2);
    line(ui, tr("Kessimbra Veloro does not know this model, so it assumed:"), t.text, plain(12.5f));
    if (const json::Value* a = inspection.find("assumptions"); a && a->is_array())
      for (const json::Value& e : a->as_array())
        if (e.if_string()) line(ui, "•  " + i18n::tr_filled(*e.if_string()), t.text_muted, plain(12));
  }
  std::optional<std::string> url;
  if (const std::string* s = text_of(model, "source")) url = *s;
  else if (const std::string* u = l ? text_of(*l, "url") : nullptr) url = *u;
  if (url) {
    const gui::Response r = gui::widgets::link(ui, tr("Open the model's page"));
    widgets::register_widget(ui.ctx(), "faceModel:page", r.rect);
    if (r.is_clicked()) (void)links::open(app, *url);
  }
  ui.add_space(4);
  settings::check(ui, "faceModel.accept", accepted, tr("I have read these terms and accept them for my own use"));
  line(ui,
       tr(text_of(inspection, "download")
              ? "Nothing is fetched until you accept. The model is kept on this computer only; Kessimbra Veloro "
                "never uploads or shares it."
              : "The model is kept on this computer only. Kessimbra Veloro never uploads or shares it."),
       t.text_muted, plain(11.5f));
}

json::Value download_inspection(const json::Value& row) {
  const auto copy = [&](std::string_view key) {
    const json::Value* v = row.find(key);
    return v ? *v : json::Value();
  };
  return json::Value(json::Object{{"kind", "known"},
                                  {"fileName", copy("id")},
                                  {"sizeBytes", copy("sizeBytes")},
                                  {"model", row},
                                  {"alreadyInstalled", false},
                                  {"download", copy("id")},
                                  {"host", copy("downloadHost")},
                                  {"assumptions", json::Value::array()},
                                  {"reason", json::Value()}});
}

void open_download_dialog(OmbrevalisApp& app, const json::Value& row) {
  json::Value inspection = download_inspection(row);
  const bool download = text_of(inspection, "download") != nullptr;
  app.state.dialog = state::Dialog{state::dialogs::FaceModel{"", std::move(inspection), download, false, {}}};
}

namespace {

// The texts the engine and the face-model library give of a model file,
// the window shows in its language (filled in where they have a place):
// why a file is refused, and what a draft of an unknown model assumes.
constexpr std::string_view kReasons[] = {
    // what the file is
    "the file is empty",
    "a {} archive: unpack it and pick the .onnx inside",
    "not the model: the file holds the text \"{}\"",
    "this model cannot be used: {}",
    "the installed {} file has changed since it was installed: install it again",
    "a damaged or altered {} file: it has the released file's name and size but not its content; download the "
    "released file in Settings > Faces",
    "its weights are in a separate file, \"{}\", which is missing",
    "its weights are in a separate file, \"{}\", which the built-in runtime cannot read: it takes models whose "
    "weights are inside the .onnx file",
    "its weights are in a separate file, which the built-in runtime cannot read",
    // what an install could not do
    "could not create the model's folder: {}",
    "could not copy the model (is the disk full?): {}",
    "could not read {}: {}",
    // the face settings (Use, Remove, the recognition switch, an install)
    "could not write {}: {}",
    "the copy does not match the original (the file changed while copying?)",
    "could not finish the copy: {}",
    "could not write the record of the model's accepted terms, so it is not installed: {}",
    "could not write the model's manifest, so it is not installed: {}",
    "the file has changed since it was offered: add it again",
    "could not read the detector: {}",
    "the detector's file is far bigger than YuNet: remove it in Settings > Faces and download it again",
    "{}: remove the detector in Settings > Faces and download it again",
    "the detector model is not usable: {}",
    "the detector cannot be read within its 8 MiB limit",
    "unsupported detector input or output decoder",
    "the model's input is not a fixed square image [1, 3, N, N] with N a multiple of 32",
    "the model has no output `{}`",
    "the output `{}` has the wrong shape",
    "the outputs for stride {} have the wrong size",
    // the ONNX reader
    "not an ONNX model: {}",
    "could not read the model: {}",
    "file ends inside a field",
    "field runs past its message",
    "number overflows 64 bits",
    "offset overflow",
    "too many fields",
    "field number too large",
    "invalid field number",
    "unsupported field type",
    "a string exceeds 4096 bytes",
    "a string is not UTF-8",
    "too many dimensions",
    "too many inputs",
    "too many outputs",
    "no graph",
    "the graph has no inputs or no outputs",
    "the model exceeds 512 MiB",
    "only ONNX default-domain opsets 10 through 17 are supported",
    "model inputs and outputs must be float32",
    "a declared input/output has a zero dimension",
    "the model contains multiple graphs",
    "sparse initializers are unsupported",
    "external tensor data is unsupported",
    "custom operator domains are unsupported",
    "only float32 and int64 initializers are supported",
    "too many nodes",
    "too many weight tensors",
    "a tensor has too many dimensions",
    // what the file holds
    "the model has {} inputs; face models here take one image input",
    "its input is not a float image of shape [batch, 3, height, width] ({})",
    "it has several outputs, but not those of a YuNet face detector (cls, obj, bbox and kps at strides 8, 16 and "
    "32), and a recognition model gives one vector per face ({})",
    "it has one output, but a YuNet face detector has twelve (cls, obj, bbox and kps at strides 8, 16 and 32), and a "
    "recognition model gives one vector per face ({})",
    "its output is not one vector per face (shape [batch, dimension]) ({})",
    "its output size is not a fixed number between 8 and 4096 ({})",
    "it has the outputs of a YuNet face detector, but its input is not a fixed square picture [1, 3, N, N] with N a "
    "multiple of 32 from 64 to 1024 ({})",
    "found input {}; output {}",
    "found input {}; {} outputs {}",
    "{} (not float)",
    // what the built-in runtime makes of it
    "the model could not be loaded: {}",
    "the model failed while running: {}",
    "this model uses something the built-in runtime does not support: {}",
    "the model does not fit together: {}",
    "the operator `{}`",
    "{} attribute `{}` (or its type)",
    "{} needs float32 input {}",
    "Conv dilation or automatic padding",
    "this MaxPool padding, dilation or ceil mode",
    "Resize requires nearest constant scales",
    "constant graph outputs",
    "non-finite weights",
    "combined weights exceed 64 Mi elements",
    "this is not a recognition model",
    "the graph input differs from the manifest's [1,3,H,W]",
    "the graph output differs from the manifest's embedding dimension",
    "the model file is empty or exceeds 512 MiB",
    "not enough memory for the model",
    "the model failed its self-test: {}",
    "it gives the same result for different pictures",
    "it does not give the same face for the same picture",
    "it does not give {} finite numbers per face",
    "it does not run: {}",
    // a model nothing describes: its draft's name, notes and assumptions
    "{} (your model)",
    "Custom face model",
    "Kessimbra Veloro does not know where this model came from or what its licence allows. Use it only if its "
    "licence allows what you are doing, and do not redistribute it.",
    "Unknown.",
    "A face detector of the YuNet family: pictures are fitted into {} × {} pixels.",
    "Pixels are BGR on the 0 to 255 scale, as YuNet takes them.",
    "Its outputs are read as YuNet's: a score, a box and five landmarks per place, at strides 8, 16 and 32.",
    "Faces are aligned crops of {} × {} pixels.",
    "Pixels are RGB, normalised as (x − 127.5) / 127.5: the usual ArcFace convention, which InsightFace models use.",
    "Each face becomes a vector of {} numbers; two faces match when their cosine similarity is high.",
};

}  // namespace

std::span<const std::string_view> model_texts() { return kReasons; }

std::expected<json::Value, std::string> open_dialog(OmbrevalisApp& app, const std::string& path) {
  // The file's digest, probe and self-test take a while for a large model:
  // it is inspected on a job's thread, and the dialog opens when that ends.
  return jobs::start_reads(app, "Inspect Face Model File",
                           {{"faces.models.inspect", json::Value(json::Object{{"path", path}})}},
                           [path](OmbrevalisApp& a, std::vector<std::expected<json::Value, std::string>> outcomes)
                               -> std::expected<json::Value, std::string> {
                             auto& r = outcomes.front();
                             if (!r) {
                               std::string why = command_error::sentence(r.error());
                               a.toast_for(a.gui, why, 1.4);
                               return std::unexpected(std::move(why));
                             }
                             a.state.dialog = state::Dialog{state::dialogs::FaceModel{path, std::move(*r), false, false, {}}};
                             return json::Value();
                           });
}

std::string installed_text(const json::Value& answer) {
  const json::Value* installed = answer.find("installed");
  const json::Value record = installed && installed->is_object() ? *installed : json::Value::object();
  // Installed, but its choice could not be written (the settings on a full
  // disk): not in use, and why.
  if (const std::string* why = text_of(answer, "notChosen"))
    return i18n::fill(i18n::tr("{} is installed but not in use: {}"),
                      {shown_name(record, tr("The model")), command_error::reason(*why)});
  return installed_told(shown_name(record, tr("The model")), text_or(record, "role") == "detector");
}

std::expected<json::Value, std::string> install(OmbrevalisApp& app, const std::string& path,
                                                const json::Value& inspection, bool accepted) {
  if (!accepted) return std::unexpected(tr("Tick the box to accept the model's terms first"));
  ++app.faces.face_list_generation;
  if (const std::string* download = text_of(inspection, "download")) {
    auto r = app.run_typed("faces.models.download",
                           json::Value(json::Object{{"id", *download}, {"acknowledged", true}}));
    if (!r) return std::unexpected(r.error().message);
    app.faces.face_watch.push_back(*download);
    app.state.dialog = state::Dialog{state::dialogs::Settings{"faces"}};
    return std::move(*r);
  }
  if (path.empty()) return std::unexpected(tr("There is no model file to install"));
  // The file whose terms were shown: one changed since is refused.
  json::Object params{{"path", path}, {"acknowledged", true}};
  if (const std::string* sha = text_of(inspection, "sha256")) params.insert_or_assign("sha256", *sha);
  // Copied and tested on a job's thread: the Faces tab opens when it ends,
  // or the dialog again with the reason.
  return jobs::start_reads(
      app, "Install Face Model", {{"faces.models.install", json::Value(std::move(params))}},
      [path, inspection, accepted](OmbrevalisApp& a, std::vector<std::expected<json::Value, std::string>> outcomes)
          -> std::expected<json::Value, std::string> {
        auto& r = outcomes.front();
        if (!r) {
          // The reason as the dialog shows a refusal under its buttons.
          std::string why = command_error::sentence(r.error());
          if (!a.state.dialog)
            a.state.dialog = state::Dialog{state::dialogs::FaceModel{path, inspection, false, accepted, std::move(why)}};
          else a.toast_for(a.gui, why, kToast);
          return r;
        }
        const std::string told = installed_text(*r);
        a.state.message = told;
        // Installed but not chosen: said where it is seen, over the window
        // (the Settings window would hide it); else the Faces tab opens.
        const bool not_chosen = r->find("notChosen") != nullptr;
        a.toast_for(a.gui, told, kToast, not_chosen ? state::ToastKind::warning : state::ToastKind::info);
        if (not_chosen) a.state.dialog.reset();
        else a.state.dialog = state::Dialog{state::dialogs::Settings{"faces"}};
        return r;
      });
}

std::string progress_text(std::uint64_t bytes, std::uint64_t total, std::string_view host) {
  if (total > 0 && bytes >= total) return tr("Checking…");
  return i18n::fill(i18n::tr("{} of {} from {}"), {mb(bytes), mb(total), host});
}

void model_row(OmbrevalisApp& app, gui::Ui& ui, const theme::Tokens& t, const json::Value& model,
               const json::Value* download, bool runtime) {
  const std::string id = text_or(model, "id");
  const bool installed = flag(model, "installed"), selected = flag(model, "selected");
  const bool detector = text_or(model, "role") == "detector";
  std::optional<std::string> state;
  if (!installed && download && download->is_object()) state = text_or(*download, "state", "\x01");
  const std::string host = runtime ? text_or(model, "downloadHost") : std::string();
  const std::string size = mb(size_of(model));
  // A model with a page but no download: got from its page, then added.
  const bool by_hand = !installed && !state && text_of(model, "source") && text_or(model, "downloadHost").empty();
  enum class Act : std::uint8_t { none, remove, use, cancel, page, download, add };
  Act pressed = Act::none;
  gui::Frame frame;
  frame.inner_margin = gui::Margin{4, 4, 4, 4};
  frame.show(ui, [&](gui::Ui& in) {
    // The name and notes, its buttons at the right; where that leaves the
    // notes too little room (a narrow window) the buttons go below them.
    const auto column = [&](gui::Ui& col) {
      {
        col.horizontal_wrapped([&](gui::Ui& head) {
          line(head, shown_name(model), t.text_strong, plain(13), false);
          if (!size.empty()) line(head, size, t.text_muted, plain(11.5f), false);
          // Chosen but not usable (its file changed since it was installed):
          // not in use; its problem says why.
          if (selected && !text_of(model, "problem")) line(head, tr("in use"), t.accent, plain(11.5f), false);
          else if (installed) line(head, tr("installed"), t.text_muted, plain(11.5f), false);
        });
        line(col, licence_line(model), commercial_yes(model) ? t.text_muted : t.warning, plain(11.5f));
        const std::string speed = speed_words(model);
        const json::Value* accepted = model.find("accepted");
        const json::Value* test = accepted && accepted->is_object() ? accepted->find("selfTest") : nullptr;
        const std::string* problem = text_of(model, "problem");
        if (problem) {
          // What its loading found against it (its file changed since it
          // was installed): not "Works", whatever its test said then.
          line(col, command_error::sentence(*problem), t.warning, plain(11.5f));
        } else if (test && test->is_object()) {
          if (flag(*test, "ok")) line(col, speed.empty() ? tr("Works") : i18n::fill(i18n::tr("Works · {}"), {speed}), t.text_muted, plain(11.5f));
          else line(col, tr("Failed its last test"), t.warning, plain(11.5f));
        } else if (!speed.empty()) {
          line(col, speed, t.text_muted, plain(11.5f));
        }
        if (state == "running") {
          const std::uint64_t bytes = u64_or_zero(*download, "bytes"), total = u64_or_zero(*download, "total");
          const float fraction = total == 0 ? 0.0f
                                            : std::min(1.0f, static_cast<float>(bytes) / static_cast<float>(total));
          gui::widgets::ProgressOptions o;
          o.desired_width = 260;
          o.text = progress_text(bytes, total, text_or(model, "downloadHost"));
          const gui::Response r = gui::widgets::progress_bar(col, fraction, o);
          widgets::register_widget(col.ctx(), "faces:progress:" + id, r.rect);
        } else if (state == "done") {
          line(col, tr("Downloaded and checked. Installing…"), t.text_muted, plain(11.5f));
        } else if (state == "failed") {
          line(col, sentence(text_or(*download, "error", tr("The download failed"))), t.warning, plain(11.5f));
        }
        if (by_hand) line(col, tr("Download it from its page, then add the file"), t.text_muted, plain(11.5f));
      }
    };
    // A model installed whose file cannot be used (changed since it was
    // installed) is installed again: downloaded where it has a download,
    // or added from its file.
    const bool broken = installed && text_of(model, "problem");
    const auto download_button = [&](gui::Ui& end, std::string_view label) {
      gui::Response r = button(end, "faces:download:" + id, tr(label));
      gui::on_hover_text(
          r, i18n::fill(tr(detector ? "Shows the model's terms, then downloads {} from {} and installs it. "
                                      "Nothing else is sent."
                                    : "Shows the model's terms, then downloads {} from {} and installs it, "
                                      "starts using it. Nothing else is sent."),
                        {size, host}));
      if (r.is_clicked()) pressed = Act::download;
    };
    const auto actions = [&](gui::Ui& end) {
        if (installed) {
          if (button(end, "faces:remove:" + id, tr("Remove")).is_clicked()) pressed = Act::remove;
          // Every installed model not in use can be chosen, a detector too.
          if (!selected && button(end, "faces:use:" + id, tr("Use")).is_clicked()) pressed = Act::use;
          if (broken && button(end, "faces:addFile:" + id, tr("Add File…"), static_cast<bool>(app.services.pick))
                            .is_clicked())
            pressed = Act::add;
          if (broken && !host.empty()) download_button(end, "Download again");
        } else if (state == "running") {
          if (button(end, "faces:cancelDownload:" + id, tr("Cancel")).is_clicked()) pressed = Act::cancel;
        } else if (state != "done") {
          if (by_hand && button(end, "faces:addFile:" + id, tr("Add File…"), static_cast<bool>(app.services.pick))
                             .is_clicked())
            pressed = Act::add;
          if (text_of(model, "source")) {
            gui::Response r = button(end, "faces:get:" + id, tr("Open page"));
            gui::on_hover_text(
                r, tr("Opens the model's own page in your browser, to read about it or get the file yourself."));
            if (r.is_clicked()) pressed = Act::page;
          }
          if (!host.empty()) download_button(end, state == "failed" ? "Try again" : "Download");
        }
    };
    // A model to install again has three buttons, more than the column
    // beside its notes holds in some languages: they go below its notes.
    const float width = in.available_width();
    if (width - 220 < 120 || broken) {
      column(in);
      in.horizontal_wrapped([&](gui::Ui& end) {
        end.style_mut().spacing.item_spacing.y = 4;
        actions(end);
      });
      return;
    }
    in.horizontal([&](gui::Ui& row) {
      gui::Ui col = row.child_ui(gui::Rect::from_min_size(row.cursor(), gui::vec2(width - 220, 1e4f)),
                                 gui::Layout::top_down());
      column(col);
      row.advance_cursor_after_rect(col.min_rect());
      row.with_layout(gui::Layout::right_to_left(), actions);
    });
  });
  switch (pressed) {
    case Act::none: break;
    case Act::remove:
      row_act(app, ui, "faces.models.remove", id_param(id));
      ++app.faces.face_list_generation;
      break;
    case Act::use:
      row_act(app, ui, "faces.models.select", id_param(id));
      ++app.faces.face_list_generation;
      break;
    case Act::cancel: {
      row_act(app, ui, "faces.models.downloadCancel", id_param(id));
      auto& w = app.faces.face_watch;
      w.erase(std::remove(w.begin(), w.end(), id), w.end());
      break;
    }
    case Act::page:
      (void)links::open(app, text_or(model, "source"));
      break;
    case Act::download: open_download_dialog(app, model); break;
    case Act::add:
      if (auto r = app.run_typed("dialog.faceModel", json::Value::object()); !r)
        app.toast_for(&ui.ctx(), r.error().message, kToast);
      break;
  }
}

void offer_detector(OmbrevalisApp& app) {
  auto r = app.session.execute("faces.models.list", json::Value::object());
  if (!r) return;
  const json::Value* rows = r->find("models");
  if (!rows || !rows->is_array()) return;
  for (const json::Value& m : rows->as_array()) {
    if (text_or(m, "role") != "detector" || flag(m, "installed")) continue;
    // Without a download the Faces tab is where a detector file is added.
    if (text_or(m, "downloadHost").empty()) app.state.dialog = state::Dialog{state::dialogs::Settings{"faces"}};
    else open_download_dialog(app, m);
    return;
  }
}

void watch_step(OmbrevalisApp& app, gui::Context& ctx) {
  FaceUi& f = app.faces;
  if (f.face_watch.empty()) return;
  auto r = app.session.execute("faces.models.downloads", json::Value::object());
  const json::Value* list = r ? r->find("downloads") : nullptr;
  std::vector<std::string> kept, finished;
  if (r)
    for (const std::string& id : f.face_watch) {
      const json::Value* entry = nullptr;
      if (list && list->is_array())
        for (const json::Value& d : list->as_array())
          if (const std::string* s = text_of(d, "id"); s && *s == id) {
            entry = &d;
            break;
          }
      if (!entry) continue;
      const std::string state = text_or(*entry, "state");
      if (state == "done" || state == "running") kept.push_back(id);
      else if (state == "installed") finished.push_back(id);
    }
  f.face_watch = std::move(kept);
  for (const std::string& id : finished) {
    auto listed = app.session.execute("faces.models.list", json::Value::object());
    const std::string name = listed ? name_in(*listed, id, nullptr) : id;
    (void)app.session.execute("faces.models.downloadCancel", id_param(id));
    ++f.face_list_generation;
    bool detector = false, chosen = true;
    if (auto again = app.session.execute("faces.models.list", json::Value::object())) {
      (void)name_in(*again, id, &detector);
      chosen = selected_in(*again, id);
    }
    // Installed but not chosen (its settings could not be written): not
    // announced as in use.
    const std::string told = chosen ? installed_told(name, detector) : i18n::fill(tr("{} is installed"), {name});
    app.state.message = told;
    app.toast_for(&ctx, told, kToast);
  }
  ctx.request_repaint_after(0.12);
}

}  // namespace ui::panels::faces
