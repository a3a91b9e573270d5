#include "ui/control/control.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "develop/presets.hpp"
#include "engine/exporting/exports.hpp"
#include "json/json.hpp"
#include "raster/histogram.hpp"
#include "engine/cmd/command.hpp"
#include "engine/cmd/param_rules.hpp"
#include "gui/context.hpp"
#include "ui/app/app.hpp"
#include "ui/control/params.hpp"
#include "ui/control/headless.hpp"
#include "ui/menus/keys.hpp"
#include "ui/menus/menubar.hpp"
#include "ui/menus/menus.hpp"
#include "ui/state/sidebar.hpp"
#include "ui/app/shown.hpp"
#include "ui/app/sync.hpp"
#include "ui/dialogs/host.hpp"
#include "ui/state/workspace.hpp"

namespace ui::control {

std::pair<ControlRequest, Receiver<json::Value>> ControlRequest::make(std::string method, json::Value args) {
  auto [tx, rx] = channel<json::Value>();
  ControlRequest r{std::move(method), std::move(args), std::move(tx),
                   std::make_shared<std::atomic<std::uint8_t>>(kWaiting)};
  return {std::move(r), std::move(rx)};
}

bool ControlRequest::take() const {
  std::uint8_t expected = kWaiting;
  if (state->compare_exchange_strong(expected, kTaken)) return true;
  return expected == kTaken;
}

bool abandon(std::atomic<std::uint8_t>& state) {
  std::uint8_t expected = kWaiting;
  if (state.compare_exchange_strong(expected, kAbandoned)) return true;
  return expected == kAbandoned;
}

json::Value ok(json::Value result) {
  json::Value v = json::Value::object();
  v["ok"] = true;
  v["result"] = std::move(result);
  return v;
}

json::Value err(std::string text) {
  json::Value v = json::Value::object();
  v["error"] = std::move(text);
  v["ok"] = false;
  return v;
}

json::Value err(const json::Error& error) { return err(error.message()); }

json::Value wrap(std::expected<json::Value, std::string> outcome) {
  if (outcome) return ok(std::move(*outcome));
  return err(std::move(outcome.error()));
}

json::Value rect_json(const gui::Rect& rect) {
  const auto num = [](float v) { return json::Value(static_cast<double>(v)); };  // non-finite: null
  return json::Value(json::Array{num(rect.min.x), num(rect.min.y), num(rect.max.x - rect.min.x),
                                 num(rect.max.y - rect.min.y)});
}

namespace params {

std::optional<double> number(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->number();
}

std::optional<std::uint64_t> count(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  if (!v) return std::nullopt;
  if (const std::uint64_t* u = v->if_u64()) return *u;
  return std::nullopt;
}

const std::string* text(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  return v ? v->if_string() : nullptr;
}

bool flag(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  const bool* b = v ? v->if_bool() : nullptr;
  return b && *b;
}

float coord(const json::Value& args, std::string_view key, float fallback) {
  const auto n = number(args, key);
  return n ? static_cast<float>(*n) : fallback;
}

}  // namespace params

namespace {

using params::number;
using params::text;

// checked_args: the parameters without `background` when the command does
// not read it itself: the key asks any command run as a job for its answer
// at once.
json::Value checked_args(std::string_view id, json::Value args) {
  if (!params::flag(args, "background") || !args.is_object()) return args;
  if (engine::cmd::check_params_of(id, args) && menus::check_keys(id, args)) return args;
  args.as_object().erase("background");
  return args;
}

// ChannelMethod: a method of the channel's own and the keys it reads
// (separated by spaces, `+` for the modifiers); `near_only`: a command's
// request, of whose other keys only one near `command` or `params` is
// refused, as for the request's own keys.
struct ChannelMethod {
  std::string_view method;
  std::string_view keys;
  bool near_only = false;
};

constexpr ChannelMethod kChannelMethods[] = {
    {"ui.inspect", ""},
    {"ui.widgets", "filter labels"},
    {"ui.texts", "filter"},
    {"ui.menu.list", ""},
    {"ui.menu.tree", ""},
    {"engine.commands", ""},
    {"engine.execute", "command id params", true},
    {"command", "command id params", true},
    {"ui.menu.invoke", "command id params", true},
    {"ui.move", "x y"},
    {"ui.click", "x y button count +"},
    {"ui.drag", "x y toX toY steps +"},
    {"ui.scroll", "x y dx dy unit +"},
    {"ui.key", "key phase +"},
    {"ui.text", "text"},
    {"ui.clipboard", "action text"},
    {"ui.drop", "paths"},
    {"ui.zoom", "factor"},
    {"ui.pointer", "events +"},
    {"ui.hoverWidget", "id fx fy"},
    {"ui.clickWidget", "id fx fy button count +"},
    {"ui.dragWidget", "id fx fy toX toY dx dy steps +"},
    {"ui.zoomFactor", "factor"},
    {"ui.resize", "width height"},
    {"app.quit", "discard"},
    {"ui.dialog.confirm", ""},
    {"ui.dialog.cancel", ""},
    {"ui.set", ""},  // the UI state's keys (state_key_refusal)
    {"ui.render", "id size path"},
    {"ui.screenshot", "path headless"},
};

const ChannelMethod* channel_method(std::string_view method) {
  for (const ChannelMethod& m : kChannelMethods)
    if (m.method == method) return &m;
  return nullptr;
}

// method_keys: the keys of a row, `+` standing for the modifiers.
std::vector<std::string_view> method_keys(const ChannelMethod& row) {
  std::vector<std::string_view> out;
  std::string_view rest = row.keys;
  while (!rest.empty()) {
    const std::size_t space = rest.find(' ');
    const std::string_view key = rest.substr(0, space);
    if (key == "+") {
      for (auto m : {"alt", "ctrl", "shift", "cmd"}) out.emplace_back(m);
    } else if (!key.empty()) {
      out.push_back(key);
    }
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  return out;
}

// written_keys: the keys of a record's JSON form, for the suggestions.
std::vector<std::string> written_keys(const json::Value& form) {
  std::vector<std::string> out;
  if (const json::Object* o = form.if_object())
    for (const auto& [k, v] : *o) out.push_back(k);
  return out;
}

// state_key_refusal (ui.set): a key the UI state does not read, at the top
// or among its `settings`, would be merged in and dropped without a word.
std::optional<std::string> state_key_refusal(const json::Object& given) {
  static const auto known = [] {
    const auto form = state::UiState::default_state().to_value();
    std::vector<std::string> top = form ? written_keys(*form) : std::vector<std::string>{};
    std::vector<std::string> settings = form && form->find("settings") ? written_keys(*form->find("settings"))
                                                                        : std::vector<std::string>{};
    for (auto& k : settings) k = "settings." + k;
    return std::pair{std::move(top), std::move(settings)};
  }();
  const auto refusal = [](std::string_view key, const std::vector<std::string>& names) {
    const std::vector<std::string_view> views(names.begin(), names.end());
    return menus::unknown_parameter("ui.set", key, views).message();
  };
  const auto& state_record = json_describe(json::tag<state::UiState>{});
  const auto& settings_record = json_describe(json::tag<state::AppSettings>{});
  for (const auto& [key, value] : given) {
    if (!state_record.has_key(key)) return refusal(key, known.first);
    if (key != "settings") continue;
    if (const json::Object* inner = value.if_object()) {
      for (const auto& [k, v] : *inner)
        if (!settings_record.has_key(k)) return refusal("settings." + k, known.second);
    }
  }
  return std::nullopt;
}

// key_refusal: the refusal of a key the method does not read.
std::optional<std::string> key_refusal(const ChannelMethod& row, const json::Value& args) {
  const json::Object* given = args.if_object();
  if (!given) return std::nullopt;
  if (row.method == "ui.set") return state_key_refusal(*given);
  const std::vector<std::string_view> known = method_keys(row);
  std::optional<std::string> stray;
  for (const auto& [key, value] : *given) {
    if (std::find(known.begin(), known.end(), key) != known.end()) continue;
    if (!row.near_only) return menus::unknown_parameter(row.method, key, known).message();
    // A misspelt `params` would run the command without its parameters.
    static constexpr std::string_view kNamed[] = {"command", "params"};
    if (auto near = engine::exports::suggest_key(key, kNamed)) {
      return "unknown parameter `" + key + "` (did you mean `" + std::string(*near) + "`?)";
    }
    if (!stray && key != "background") stray = key;
  }
  // So would any other key holding them (`parameters`, `args`).
  if (stray && !given->contains("params")) return "unknown parameter `" + *stray + "` (the parameters go in `params`)";
  return std::nullopt;
}

// run_command: one command through the command road, the window
// repainted; a job it started is waited for unless `background` is asked.
// The control channel's commands act on the whole selection.
Handled run_command(OmbrevalisApp& app, gui::Context& ctx, std::string_view id, json::Value args) {
  const ControlRoad road;
  const bool background = params::flag(args, "background");
  args = checked_args(id, std::move(args));
  app.started_job.reset();
  auto result = app.run(id, std::move(args));
  ctx.request_repaint();
  const std::optional<std::uint64_t> job = std::exchange(app.started_job, std::nullopt);
  if (result && job && !background) return AwaitJob{*job};
  return wrap(std::move(result));
}

// refuses_parameters: a refusal of a command's parameters ("invalid
// parameters for `photo.rate`: …", "missing `command`").
bool refuses_parameters(std::string_view error) {
  return error.starts_with("invalid parameters for `") || error.starts_with("missing `") ||
         error.starts_with("unknown parameter `");
}

Handled execute(OmbrevalisApp& app, gui::Context& ctx, const json::Value& args) {
  const std::string* name = text(args, "command");
  if (!name) name = text(args, "id");
  if (!name) return err("missing `command`");
  const json::Value* p = args.find("params");
  return run_command(app, ctx, *name, p && !p->is_null() ? *p : json::Value::object());
}

// widgets_list: the last frame's widgets; with "labels" true also the text
// each labelled one showed (collected from the next frame on, so a caller
// waits until they appear).
json::Value widgets_list(const OmbrevalisApp& app, gui::Context& ctx, const json::Value& args) {
  const std::string* f = text(args, "filter");
  const std::string_view filter = f ? std::string_view(*f) : std::string_view();
  const json::Value* labels = args.find("labels");
  const bool labelled = labels && labels->is_bool() && labels->as_bool();
  if (labelled && !ctx.accessibility_wanted()) {
    ctx.set_accessibility_wanted(true);
    ctx.request_repaint();
  }
  json::Array out;
  for (const auto& [id, rect] : app.widget_registry) {
    if (id.find(filter) == std::string::npos) continue;
    json::Object w{{"id", json::Value(id)}, {"rect", rect_json(rect)}};
    if (labelled) {
      const auto l = std::find_if(app.widget_labels.rbegin(), app.widget_labels.rend(),
                                  [&](const auto& entry) { return entry.first == id; });
      if (l != app.widget_labels.rend()) w.insert_or_assign("label", json::Value(l->second));
    }
    out.emplace_back(std::move(w));
  }
  return json::Value(std::move(out));
}

// texts_list: the texts the last frame painted whose text contains
// `filter`, each with its rectangle, the clip it was painted in (`box`),
// the width it was laid out to (`room`, null when unbounded), its rows,
// whether it was cut with "…" (`cut`), how many of its rows end inside
// a word with no hyphen (`split`) and where those that end in a hyphen
// begin and end (`hyphens`, in characters). The toolkit lists them from the
// frame after the first asking on, so a caller waits until they appear.
json::Value texts_list(gui::Context& ctx, const json::Value& args) {
  const std::string* f = text(args, "filter");
  const std::string_view filter = f ? std::string_view(*f) : std::string_view();
  if (!ctx.texts_wanted()) {
    ctx.set_texts_wanted(true);
    ctx.request_repaint();
  }
  json::Array out;
  // A byte offset of a text as a count of its characters (code points).
  const auto chars = [](const std::string& s, std::size_t byte) {
    std::int64_t n = 0;
    for (std::size_t i = 0; i < byte && i < s.size(); ++i) n += (static_cast<unsigned char>(s[i]) & 0xc0) != 0x80;
    return json::Value(n);
  };
  for (const gui::Context::DrawnText& t : ctx.drawn_texts()) {
    if (t.text.find(filter) == std::string::npos) continue;
    json::Array hyphens;
    for (const auto& [b, e] : t.hyphens) hyphens.emplace_back(json::Array{chars(t.text, b), chars(t.text, e)});
    out.emplace_back(json::Object{{"box", rect_json(t.clip)},
                                  {"cut", json::Value(t.elided)},
                                  {"hyphens", json::Value(std::move(hyphens))},
                                  {"rect", rect_json(t.rect)},
                                  {"room", std::isfinite(t.room) ? json::Value(double(t.room)) : json::Value()},
                                  {"rows", json::Value(static_cast<std::int64_t>(t.rows))},
                                  {"split", json::Value(static_cast<std::int64_t>(t.split))},
                                  {"text", json::Value(t.text)}});
  }
  return json::Value(std::move(out));
}

// menu_tree: the menus as the in-window menu bar draws them (its titles
// and labels in the UI language, shortcuts as this platform writes them).
json::Value menu_tree(OmbrevalisApp& app) {
  json::Array out;
  for (const auto& [label, nodes] : menubar::menu_bar(app)) {
    json::Array children;
    for (const auto& n : nodes) children.push_back(menubar::drawn(n, false).to_json());
    out.emplace_back(json::Object{{"children", json::Value(std::move(children))},
                                  {"label", json::Value(std::string(i18n::tr(label)))}});
  }
  return json::Value(std::move(out));
}

json::Value zoom_factor(gui::Context& ctx, const json::Value& args) {
  const auto f = number(args, "factor");
  const float factor = f ? static_cast<float>(*f) : std::nanf("");
  if (!f || !std::isfinite(*f) || !(factor >= 0.5f && factor <= 3.0f)) {
    return err("ui.zoomFactor: factor must be a number from 0.5 to 3");
  }
  ctx.set_zoom_factor(factor);
  ctx.request_repaint();
  return ok(json::Value());
}

json::Value resize(gui::Context& ctx, const json::Value& args) {
  float size[2] = {1600, 1000};
  const std::string_view keys[2] = {"width", "height"};
  for (int i = 0; i < 2; ++i) {
    if (const json::Value* v = args.find(keys[i])) {
      if (!v->is_number()) return err("ui.resize: " + std::string(keys[i]) + " must be a number");
      size[i] = static_cast<float>(*v->number());
    }
  }
  const float zoom = ctx.zoom_factor();
  float scale = ctx.native_pixels_per_point();
  if (!(scale > 0) || !std::isfinite(scale)) scale = ctx.pixels_per_point() / zoom;
  auto inner = headless::resized_viewport(size[0], size[1], scale, zoom);
  if (!inner) return err("ui.resize: " + inner.error());
  ctx.send_viewport_cmd(gui::ViewportCommand{gui::ViewportCommand::InnerSize{*inner}});
  ctx.request_repaint();
  return ok(json::Value());
}

json::Value dialog_confirm(OmbrevalisApp& app, gui::Context& ctx) {
  return wrap(dialogs::confirm_open(app, &ctx));
}

constexpr std::string_view kSectionIds = "albums|local|byDate|folders|keywords";

std::optional<sidebar::SidebarSection> section_named(std::string_view id) {
  for (auto s : {sidebar::SidebarSection::albums, sidebar::SidebarSection::local, sidebar::SidebarSection::byDate,
                 sidebar::SidebarSection::folders, sidebar::SidebarSection::keywords}) {
    if (sidebar::section_id(s) == id) return s;
  }
  return std::nullopt;
}

json::Value set_state(OmbrevalisApp& app, gui::Context& ctx, const json::Value& args) {
  std::optional<sidebar::SidebarLayout> layout;
  if (const json::Value* s = args.find("sidebar")) {
    auto parsed = sidebar::SidebarLayout::parse(*s);
    if (!parsed) return err(parsed.error());
    layout = std::move(*parsed);
  }
  // The older key is read here, not by the state reader.
  std::optional<std::vector<sidebar::SidebarSection>> collapsed;
  if (const json::Value* c = args.find("collapsedSidebar"); c && c->is_array()) {
    if (layout) return err("ui.set: give `sidebar` or the older `collapsedSidebar`, not both");
    collapsed.emplace();
    for (const auto& e : c->as_array()) {
      const std::string* name = e.if_string();
      auto section = name ? section_named(*name) : std::nullopt;
      if (!section) {
        return err("ui.set: `collapsedSidebar`: unknown section " + json::to_text(e) + " (" +
                   std::string(kSectionIds) + ")");
      }
      collapsed->push_back(*section);
    }
  }
  auto current = app.state.to_value();
  if (!current) return err(current.error());
  json::Value merged = std::move(*current);
  json::Value patch = args;
  if (patch.is_object()) patch.as_object().erase("collapsedSidebar");
  develop::presets::deep_merge(merged, patch);
  auto read = state::UiState::deserialize(std::move(merged));
  if (!read) return err(read.error());
  state::UiState next = std::move(*read);
  if (auto widths = docking::set_widths(next, args); !widths) return err(widths.error());
  if (layout) next.sidebar = std::move(*layout);
  if (collapsed) {
    for (auto& s : next.sidebar.sections) {
      s.collapsed = std::find(collapsed->begin(), collapsed->end(), s.id) != collapsed->end();
    }
  }
  next.collapsedSidebar.clear();
  // A language set here is chosen; otherwise the choice stays as it was.
  next.languageChosen = app.state.languageChosen || (patch.is_object() && patch.find("language"));
  next.dialog = std::move(app.state.dialog);
  next.toast = std::move(app.state.toast);
  // Panels that gave way for want of room still come back, unless the
  // request closes them.
  next.roomless = std::move(app.state.roomless);
  const std::optional<docking::Workspace> previous = app.state.docking;
  app.state = std::move(next);
  docking::cancel_replaced_gesture(app, previous);
  docking::keep_closed(app.state, args);
  i18n::set_language(app.state.language);
  ctx.request_repaint();
  auto out = app.state.to_value();
  return ok(out ? std::move(*out) : json::Value());
}

json::Value render(OmbrevalisApp& app, const json::Value& args) {
  std::optional<catalog::model::PhotoId> photo;
  if (auto id = params::count(args, "id")) photo = catalog::model::PhotoId{*id};
  if (!photo) photo = app.session.active();
  if (!photo) return err("no photo");
  const std::string* path = text(args, "path");
  if (path) {
    if (auto refused = app.session.check_write_target(*path)) return err(*refused);
  }
  const std::uint64_t size = params::count(args, "size").value_or(1600);
  auto rendered = app.session.render_now(*photo, size, size);
  if (!rendered) return err(rendered.error());
  const auto w = json::Value(static_cast<std::uint64_t>(rendered->image.width));
  const auto h = json::Value(static_cast<std::uint64_t>(rendered->image.height));
  if (path && app.services.encode_png) {
    if (auto failed = write_png(app.services, rendered->image, *path, "no writer")) return err(std::move(*failed));
    return ok(json::Value(json::Object{{"height", h}, {"path", json::Value(*path)}, {"width", w}}));
  }
  return ok(json::Value(json::Object{{"height", h}, {"histogram", json::to_value(rendered->histogram)}, {"width", w}}));
}

Handled screenshot(OmbrevalisApp& app, gui::Context& ctx, const json::Value& args) {
  Screenshot shot;
  if (const std::string* path = text(args, "path")) {
    if (auto refused = app.session.check_write_target(*path)) return err(*refused);
    shot.path = *path;
  }
  shot.headless = params::flag(args, "headless");
  ctx.request_repaint();
  return shot;
}

}  // namespace

// Input methods (control_input.cpp): none when `method` is not one.
std::optional<json::Value> handle_input(OmbrevalisApp& app, gui::Context& ctx, std::string_view method,
                                        const json::Value& args);

Handled handle(OmbrevalisApp& app, gui::Context& ctx, const ControlRequest& request) {
  // A request's parameters are an object (none given is `{}`), and the
  // engine's rules hold for every method: no NUL in any text, the fields'
  // types, written files named by absolute paths.
  const auto refused = [&](std::string_view message) {
    return err(engine::EngineError::invalid_params(request.method, std::string(message)).message());
  };
  if (!request.args.is_object()) return refused("parameters must be an object");
  if (auto ok = engine::cmd::check_params_of(request.method, checked_args(request.method, request.args)); !ok) {
    return err(ok.error().message());
  }
  if (request.method == "ui.render" || request.method == "ui.screenshot") {
    if (const json::Value* path = request.args.find("path")) {
      if (auto ok = engine::cmd::check_written_path(request.method, "path", *path); !ok) return err(ok.error().message());
    }
  }
  return handle(app, ctx, request.method, request.args);
}

bool without_library(std::string_view method) {
  static constexpr std::string_view kWithout[] = {
      "ui.inspect",     "ui.widgets",  "ui.texts",     "ui.menu.list", "ui.menu.tree",    "engine.commands",
      "ui.screenshot",  "ui.zoomFactor", "ui.resize",  "app.quit",     "ui.move",         "ui.click",
      "ui.drag",        "ui.scroll",   "ui.key",       "ui.text",      "ui.pointer",      "ui.hoverWidget",
      "ui.clickWidget", "ui.dragWidget"};
  return std::find(std::begin(kWithout), std::end(kWithout), method) != std::end(kWithout);
}

std::vector<std::string_view> channel_methods() {
  std::vector<std::string_view> out;
  for (const ChannelMethod& m : kChannelMethods) out.push_back(m.method);
  return out;
}

bool is_command(std::string_view id) {
  // The window's commands are those of its menus and keys and those its
  // key table declares (the keyword dialogs, run from the Keyword List).
  return menus::find_command(id) != nullptr || menus::command_keys(id) != nullptr ||
         engine::cmd::find_command(id) != nullptr;
}

Handled handle(OmbrevalisApp& app, gui::Context& ctx, std::string_view method, const json::Value& args) {
  // A method of the channel's own takes only the keys it reads; any other
  // name is a command's (which the command road checks) or unknown.
  if (const ChannelMethod* row = channel_method(method)) {
    if (auto refused = key_refusal(*row, args)) return err(std::move(*refused));
  } else if (!is_command(method)) {
    return err("unknown method `" + std::string(method) + "`");
  }
  if (method == "ui.inspect") return ok(inspect(app, ctx));
  if (method == "ui.widgets") return ok(widgets_list(app, ctx, args));
  if (method == "ui.texts") return ok(texts_list(ctx, args));
  if (method == "ui.menu.list") {
    json::Array list;
    for (const auto& e : menus::menu_entries(app)) list.push_back(e.to_json());
    return ok(json::Value(std::move(list)));
  }
  if (method == "ui.menu.tree") return ok(menu_tree(app));
  if (method == "engine.commands") return ok(all_commands(app));
  if (method == "engine.execute" || method == "command") return execute(app, ctx, args);
  if (method == "ui.menu.invoke") {
    // As chosen from the menus: a failure shows in the window too; a
    // refusal of the parameters the request gave (no menu gives wrong
    // ones) is the client's, answered to it alone.
    Handled handled = execute(app, ctx, args);
    if (const json::Value* reply = handled.reply()) {
      if (const json::Value* e = reply->find("error"); e && e->is_string() && !refuses_parameters(e->as_string()))
        app.toast_error(&ctx, e->as_string());
    }
    return handled;
  }
  if (auto input = handle_input(app, ctx, method, args)) return std::move(*input);
  if (method == "ui.zoomFactor") return zoom_factor(ctx, args);
  if (method == "ui.resize") return resize(ctx, args);
  if (method == "app.quit") {
    // Changes that would be lost are asked about first, unless `discard`.
    if (params::flag(args, "discard")) app.quit_confirmed = true;
    ctx.request_repaint();
    if (!app.may_close()) {
      // Waiting for the library's own copy, the program ends by itself once
      // it is written: nothing is asked.
      if (app.quit_prompt->kind == QuitPrompt::Kind::Finishing) return ok(json::Value());
      return ok(json::Value(json::Object{{"quitPrompt", json::Value(app.quit_prompt->text)}}));
    }
    ctx.send_viewport_cmd(gui::ViewportCommand{gui::ViewportCommand::Close{}});
    return ok(json::Value());
  }
  // The quit prompt, drawn above everything, is answered first.
  if ((method == "ui.dialog.confirm" || method == "ui.dialog.cancel") && app.quit_prompt) {
    app.answer_quit_prompt(ctx, method == "ui.dialog.confirm");
    return ok(json::Value());
  }
  if (method == "ui.dialog.confirm") return dialog_confirm(app, ctx);
  if (method == "ui.dialog.cancel") {
    app.state.dialog.reset();
    ctx.request_repaint();
    return ok(json::Value());
  }
  if (method == "ui.set") return set_state(app, ctx, args);
  if (method == "ui.render") return render(app, args);
  if (method == "ui.screenshot") return screenshot(app, ctx, args);
  // A command id is a method of its own, with the params as its arguments.
  if (is_command(method)) return run_command(app, ctx, method, args);
  return err("unknown method `" + std::string(method) + "`");
}

}  // namespace ui::control
