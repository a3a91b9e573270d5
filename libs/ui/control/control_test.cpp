#include "ui/control/control.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <cstdio>
#include <filesystem>

#include "codecs/encode.hpp"
#include "engine/cmd/command.hpp"
#include "gui/context.hpp"
#include "gui/ui.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/control/headless.hpp"
#include "ui/menus/keys.hpp"
#include "ui/menus/menus.hpp"
#include "ui/state/sidebar.hpp"
#include "ui/state/workspace.hpp"

namespace {

using namespace std::chrono_literals;
using ui::control::ControlRequest;

using Frames = std::vector<std::vector<std::string>>;

json::Value cj(std::string_view text) { return *json::parse(text); }

TEST(Control, TakeAndAbandonDecideExactlyOnce) {
  {
    auto [req, reply] = ControlRequest::make("m", json::Value::object());
    EXPECT_TRUE(ui::control::abandon(*req.state));
    EXPECT_TRUE(ui::control::abandon(*req.state));  // already abandoned
    EXPECT_FALSE(req.take());
    EXPECT_EQ(req.state->load(), ui::control::kAbandoned);
  }
  {
    auto [req, reply] = ControlRequest::make("m", json::Value::object());
    EXPECT_TRUE(req.take());
    EXPECT_TRUE(req.take());  // taken stays taken
    EXPECT_FALSE(ui::control::abandon(*req.state));
    EXPECT_EQ(req.state->load(), ui::control::kTaken);
  }
}

TEST(Control, TakeRacedAgainstAbandonHasOneWinnerEveryTime) {
  for (int round = 0; round < 2000; ++round) {
    auto [req, reply] = ControlRequest::make("m", json::Value::object());
    std::atomic<bool> go{false};
    bool taken = false, abandoned = false;
    std::thread gui([&, r = &req] {
      while (!go) {
      }
      taken = r->take();
    });
    std::thread conn([&, s = req.state] {
      while (!go) {
      }
      abandoned = ui::control::abandon(*s);
    });
    go = true;
    gui.join();
    conn.join();
    ASSERT_NE(taken, abandoned) << "round " << round;
    EXPECT_EQ(req.state->load(), taken ? ui::control::kTaken : ui::control::kAbandoned);
  }
}

TEST(Control, RepliesArriveOrTheChannelCloses) {
  auto [req, reply] = ControlRequest::make("m", json::Value::object());
  json::Value got;
  EXPECT_EQ(reply.recv_for(1ms, got), ui::Recv::timeout);
  std::thread gui([r = std::move(req)]() mutable { r.reply.send(ui::control::ok(json::Value())); });
  EXPECT_EQ(reply.recv_for(10s, got), ui::Recv::value);
  gui.join();
  EXPECT_EQ(json::to_text(got), R"({"ok":true,"result":null})");
  EXPECT_EQ(reply.recv_for(1ms, got), ui::Recv::closed);  // the sender went with the request

  // A receiver that closes drops the queued requests, and with them their
  // reply senders: the waiting side sees its reply channel closed.
  auto [tx, rx] = ui::channel<ControlRequest>();
  auto [queued, queued_reply] = ControlRequest::make("m", json::Value::object());
  EXPECT_TRUE(tx.send(std::move(queued)));
  rx.close();
  EXPECT_EQ(queued_reply.recv_for(1s, got), ui::Recv::closed);
  auto [late, late_reply] = ControlRequest::make("m", json::Value::object());
  EXPECT_FALSE(tx.send(std::move(late)));
}

TEST(Control, AReplacedReceiverDropsItsQueuedRequests) {
  ui::OmbrevalisApp app;
  EXPECT_FALSE(app.renderer.keep_cpu_copies);
  auto [tx, rx] = ui::channel<ControlRequest>();
  app.with_control(std::move(rx));
  EXPECT_TRUE(app.renderer.keep_cpu_copies);  // for off-screen pictures of photos
  auto [queued, reply] = ControlRequest::make("ui.inspect", json::Value::object());
  ASSERT_TRUE(tx.send(std::move(queued)));
  auto [tx2, rx2] = ui::channel<ControlRequest>();
  app.with_control(std::move(rx2));
  json::Value got;
  // The server answers a closed reply channel "the app dropped the request".
  EXPECT_EQ(reply.recv_for(1s, got), ui::Recv::closed);
  auto [late, late_reply] = ControlRequest::make("ui.inspect", json::Value::object());
  EXPECT_FALSE(tx.send(std::move(late)));

  // The new receiver's requests are answered by the frame's step, an
  // abandoned one never.
  auto [abandoned, abandoned_reply] = ControlRequest::make("app.quit", json::Value::object());
  ASSERT_TRUE(ui::control::abandon(*abandoned.state));
  ASSERT_TRUE(tx2.send(std::move(abandoned)));
  auto [asked, asked_reply] = ControlRequest::make("no.such", json::Value::object());
  ASSERT_TRUE(tx2.send(std::move(asked)));
  gui::Context ctx;
  gui::FullOutput out = ctx.run({}, [&](gui::Context& c) { app.control_step(c); });
  EXPECT_TRUE(out.viewport_commands.empty()) << "the abandoned app.quit ran";
  EXPECT_EQ(abandoned_reply.recv_for(1s, got), ui::Recv::closed);
  ASSERT_EQ(asked_reply.recv_for(1s, got), ui::Recv::value);
  EXPECT_EQ(json::to_text(got), R"({"error":"unknown method `no.such`","ok":false})");
}

// While the library opens beside the window, the requests that look at the
// window, and input as a person gives it, are answered at once; every other
// waits, in its order, and is answered once the library is in, on it (not on
// the empty stand-in).
// The window's own commands are refused meanwhile in its words.
TEST(Control, WhileTheLibraryOpensOnlyLookingRequestsAreAnswered) {
  ui::OmbrevalisApp app;
  app.library_opening = true;
  // Every request fits the frames' budget however slowly a loaded machine
  // runs them: the budget's clock stands still.
  app.control_clock = [] { return 0.0; };
  auto [tx, rx] = ui::channel<ControlRequest>();
  app.with_control(std::move(rx));
  struct Case {
    const char* method;
    const char* args;
    bool answered_while_opening;
  };
  const Case cases[] = {
      {"library.selectAll", "{}", false},
      {"ui.inspect", "{}", true},
      {"ui.widgets", "{}", true},
      {"ui.texts", "{}", true},
      {"ui.menu.tree", "{}", true},
      {"engine.commands", "{}", true},
      {"engine.execute", R"({"command":"library.selectNone"})", false},
      {"ui.set", R"({"thumbSize":200})", false},
      {"ui.click", R"({"x":10,"y":10})", true},
      {"ui.drop", R"({"paths":["/nowhere/a.jpg"]})", false},
      {"command", R"({"command":"library.selectAll"})", false},
  };
  std::vector<ui::Receiver<json::Value>> replies;
  for (const Case& c : cases) {
    auto [req, reply] = ControlRequest::make(c.method, cj(c.args));
    ASSERT_TRUE(tx.send(std::move(req)));
    replies.push_back(std::move(reply));
  }
  gui::Context ctx;
  for (int frame = 0; frame < 2; ++frame) (void)ctx.run({}, [&](gui::Context& c) { app.control_step(c); });
  json::Value got;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const bool answered = replies[i].recv_for(0ms, got) == ui::Recv::value;
    EXPECT_EQ(answered, cases[i].answered_while_opening) << cases[i].method;
    if (answered) {
      EXPECT_EQ(json::to_text(*got.find("ok")), "true") << cases[i].method << ": " << json::to_text(got);
    }
  }
  EXPECT_EQ(app.held_requests.size(), 5u);
  auto refused = app.run_typed("photo.rate", cj(R"({"rating":3})"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, ui::OmbrevalisApp::kLibraryOpening);
  ASSERT_TRUE(app.state.toast.has_value());
  EXPECT_EQ(app.state.toast->text, ui::OmbrevalisApp::kLibraryOpening) << "said in the window too";

  app.library_opened(engine::Session::with_demo());
  EXPECT_FALSE(app.library_opening);
  EXPECT_FALSE(app.state.toast.has_value()) << "the refusal is out of date once the library is open";
  (void)ctx.run({}, [&](gui::Context& c) { app.control_step(c); });
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].answered_while_opening) continue;
    ASSERT_EQ(replies[i].recv_for(1s, got), ui::Recv::value) << cases[i].method;
  }
  // In their order: all selected, none, all again (on the demo photos).
  EXPECT_EQ(app.session.selection.ids.size(), app.session.catalog.photos().size());
  EXPECT_FALSE(app.session.selection.ids.empty());
  EXPECT_TRUE(app.held_requests.empty());
}

TEST(Control, ReplyObjectsWriteTheirKeysSorted) {
  EXPECT_EQ(json::to_text(ui::control::err("boom")), R"({"error":"boom","ok":false})");
  EXPECT_EQ(json::to_text(ui::control::err(json::Error("expected value", 1, 3))),
            R"({"error":"expected value at line 1 column 3","ok":false})");
  EXPECT_EQ(json::to_text(ui::control::wrap(json::Value(std::uint64_t{3}))), R"({"ok":true,"result":3})");
  EXPECT_EQ(json::to_text(ui::control::wrap(std::unexpected(std::string("no")))), R"({"error":"no","ok":false})");
  EXPECT_EQ(json::to_text(ui::control::rect_json(gui::Rect(gui::pos2(10, 20), gui::pos2(110, 70.5f)))),
            "[10.0,20.0,100.0,50.5]");
}

// describe: one frame's input events as short texts.
std::string describe(const gui::Event& e) {
  const auto mods = [](gui::Modifiers m) {
    std::string s;
    if (m.alt) s += "a";
    if (m.ctrl) s += "c";
    if (m.shift) s += "s";
    if (m.mac_cmd) s += "m";
    if (m.command) s += "C";
    return s;
  };
  const auto num = [](float v) { return std::to_string(static_cast<int>(std::lround(v))); };
  if (auto* m = e.get<gui::Event::PointerMoved>()) return "move " + num(m->pos.x) + "," + num(m->pos.y);
  if (auto* b = e.get<gui::Event::PointerButton>()) {
    return std::string(b->pressed ? "press" : "release") + (b->button == gui::PointerButton::Secondary ? " right" : "");
  }
  if (auto* k = e.get<gui::Event::Key>()) return std::string(k->pressed ? "key+ " : "key- ") + std::string(gui::key_name(k->key));
  if (auto* m = e.get<gui::Event::ModifiersChanged>()) return "mods " + mods(m->modifiers);
  if (auto* w = e.get<gui::Event::MouseWheel>()) return "wheel " + num(w->delta.x) + "," + num(w->delta.y);
  if (auto* t = e.get<gui::Event::Text>()) return "text " + t->text;
  if (e.get<gui::Event::Copy>()) return "copy";
  if (e.get<gui::Event::Cut>()) return "cut";
  if (auto* p = e.get<gui::Event::Paste>()) return "paste " + p->text;
  if (auto* z = e.get<gui::Event::Zoom>()) return "zoom " + std::to_string(z->factor);
  return "other";
}

// Live: the application object with a toolkit context; each frame feeds
// the injected input first, like the shell's raw-input hook.
struct Live {
  ui::OmbrevalisApp app;
  gui::Context ctx;
  double t = 0;
  gui::FullOutput out;
  gui::Vec2 size = gui::vec2(1280, 800);
  float native_ppp = 1;
  std::vector<gui::Event> extra;  // platform events for the next frame

  std::vector<std::string> frame(const std::function<void(gui::Context&)>& fn = {}) {
    gui::RawInput raw;
    raw.screen_rect = gui::Rect(gui::pos2(0, 0), gui::pos2(size.x, size.y));
    raw.viewport.native_pixels_per_point = native_ppp;
    raw.time = t;
    t += 1.0 / 60.0;
    for (auto& e : extra) raw.events.push_back(std::move(e));
    extra.clear();
    app.raw_input_hook(raw);
    std::vector<std::string> got;
    for (const auto& e : raw.events) got.push_back(describe(e));
    out = ctx.run(std::move(raw), [&](gui::Context& c) {
      if (fn) fn(c);
    });
    return got;
  }
  ui::control::Handled call(std::string_view method, const json::Value& args) {
    std::optional<ui::control::Handled> h;
    frame([&](gui::Context& c) { h = ui::control::handle(app, c, method, args); });
    return std::move(*h);
  }
  json::Value ask(std::string_view method, std::string_view params = "{}") {
    ui::control::Handled h = call(method, cj(params));
    return h.reply() ? *h.reply() : json::Value("<deferred>");
  }
  std::string error(std::string_view method, std::string_view params = "{}") {
    json::Value r = ask(method, params);
    const json::Value* e = r.find("error");
    return e && e->is_string() ? e->as_string() : "<ok> " + json::to_text(r);
  }
  // frames: the events delivered in each following frame until the queue
  // and the modifier release are done.
  // (A last frame that only cleared the release flag is left out.)
  Frames frames() {
    Frames all;
    for (int i = 0; i < 40 && (!app.injected.empty() || app.injected.release_pending()); ++i) all.push_back(frame());
    while (!all.empty() && all.back().empty()) all.pop_back();
    return all;
  }
};

TEST(ControlMethods, RefusalsAnswerTheirTextsAndChangeNothing) {
  struct Case {
    std::string_view method, params, error;
  };
  const Case cases[] = {
      {"no.such", "{}", "unknown method `no.such`"},
      {"UI.INSPECT", "{}", "unknown method `UI.INSPECT`"},
      {"engine.execute", "{}", "missing `command`"},
      {"command", R"({"command": 5})", "missing `command`"},
      {"engine.execute", R"({"command": "no.such"})", "unknown command `no.such`"},
      // A misspelt `params` would run the command without its parameters.
      {"engine.execute", R"({"command": "album.create", "parms": {"name": "X"}})",
       "unknown parameter `parms` (did you mean `params`?)"},
      {"engine.execute", R"({"comand": "album.create"})", "unknown parameter `comand` (did you mean `command`?)"},
      // So would any other key holding them, far from `params`.
      {"engine.execute", R"({"command": "album.create", "parameters": {"name": "X"}})",
       "unknown parameter `parameters` (the parameters go in `params`)"},
      {"ui.menu.invoke", R"({"command": "album.create", "args": {"name": "X"}})",
       "unknown parameter `args` (the parameters go in `params`)"},
      // And an album is made only with its name.
      {"engine.execute", R"({"command": "album.create"})", "invalid parameters for `album.create`: missing `name`"},
      {"album.create", "{}", "invalid parameters for `album.create`: missing `name`"},
      // A file written where the program happened to start.
      {"app.contactSheet", R"({"path": "rel.pdf"})",
       "invalid parameters for `app.contactSheet`: `path` must be an absolute path"},
      {"ui.zoomFactor", R"({"factor": 0.49})", "ui.zoomFactor: factor must be a number from 0.5 to 3"},
      {"ui.zoomFactor", R"({"factor": 3.01})", "ui.zoomFactor: factor must be a number from 0.5 to 3"},
      {"ui.zoomFactor", R"({"factor": "2"})", "ui.zoomFactor: factor must be a number from 0.5 to 3"},
      {"ui.zoomFactor", "{}", "ui.zoomFactor: factor must be a number from 0.5 to 3"},
      {"ui.resize", R"({"width": "800", "height": "x"})", "ui.resize: width must be a number"},
      {"ui.resize", R"({"height": null})", "ui.resize: height must be a number"},
      {"ui.resize", R"({"width": 0.5})",
       "ui.resize: resize dimensions must be at least one finite logical point with a positive zoom"},
      {"ui.resize", R"({"width": 340, "height": 400})", "ui.resize: the window is at least 340 \u00d7 560 points"},
      {"ui.resize", R"({"width": 300, "height": 560})", "ui.resize: the window is at least 340 \u00d7 560 points"},
      {"ui.resize", R"({"width": 200, "height": 200})", "ui.resize: the window is at least 340 \u00d7 560 points"},
      {"ui.resize", R"({"width": 20000})", "ui.resize: scaled viewport edges must be between 1 and 16384 pixels"},
      {"ui.key", "{}", "unknown or missing `key`"},
      {"ui.key", R"({"key": ""})", "unknown or missing `key`"},
      {"ui.key", R"({"key": "hyper"})", "unknown or missing `key`"},
      {"ui.zoom", R"({"factor": 0})", "ui.zoom: factor must be a finite positive number (1 = unchanged)"},
      {"ui.zoom", R"({"factor": -1})", "ui.zoom: factor must be a finite positive number (1 = unchanged)"},
      {"ui.zoom", "{}", "ui.zoom: factor must be a finite positive number (1 = unchanged)"},
      {"ui.drop", "{}", "ui.drop: `paths` is a list of paths"},
      {"ui.drop", R"({"paths": ["/a.jpg", 3]})", "ui.drop: `paths` is a list of paths"},
      {"ui.clipboard", R"({"action": "copy"})", "ui.clipboard: no text field has the focus (click one first)"},
      {"ui.hoverWidget", "{}", "missing `id`"},
      {"ui.clickWidget", R"({"id": "button:none"})", "no widget `button:none` on screen (see ui.widgets)"},
      {"ui.pointer", R"({"events": []})", "no image on screen (switch to Detail view)"},
      {"ui.dialog.confirm", "{}", "no dialog open"},
      {"ui.render", "{}", "no photo"},
      {"ui.set", R"({"sidebar": [], "collapsedSidebar": []})",
       "ui.set: give `sidebar` or the older `collapsedSidebar`, not both"},
      {"ui.set", R"({"collapsedSidebar": ["albums", 3]})",
       "ui.set: `collapsedSidebar`: unknown section 3 (albums|local|byDate|folders|keywords)"},
      {"ui.set", R"({"collapsedSidebar": ["Albums"]})",
       "ui.set: `collapsedSidebar`: unknown section \"Albums\" (albums|local|byDate|folders|keywords)"},
  };
  Live live;
  const std::string before = *live.app.state.pretty();
  for (const auto& c : cases) {
    EXPECT_EQ(live.error(c.method, c.params), c.error) << c.method << " " << c.params;
    EXPECT_TRUE(live.app.injected.empty()) << c.method << " queued input";
  }
  EXPECT_EQ(*live.app.state.pretty(), before);
  EXPECT_EQ(live.ctx.zoom_factor(), 1.0f);
}

// A request's parameters are an object: every command of the user
// interface and the channel's own methods refuse any other value, over the
// channel and through the command road, and change nothing; a file the
// channel writes is named by an absolute path without a NUL.
TEST(ControlMethods, ParametersOfTheWrongShapeAreRefused) {
  Live live;
  const std::string before = *live.app.state.pretty();
  const auto over_channel = [&](const std::string& method, json::Value args) {
    auto [request, replies] = ControlRequest::make(method, std::move(args));
    std::optional<ui::control::Handled> h;
    live.frame([&](gui::Context& c) { h = ui::control::handle(live.app, c, request); });
    const json::Value* reply = h->reply();
    const json::Value* e = reply ? reply->find("error") : nullptr;
    return e && e->is_string() ? e->as_string() : std::string("<not refused>");
  };
  std::vector<std::string> methods = {"ui.inspect", "ui.render", "ui.screenshot", "engine.execute", "photo.virtualCopy"};
  for (const auto& row : ui::menus::UI_COMMANDS) methods.emplace_back(row.id);
  for (const auto& method : methods) {
    const std::string refusal = "invalid parameters for `" + method + "`: parameters must be an object";
    for (const char* params : {"null", "3", "\"x\"", "[]", "true"}) {
      EXPECT_EQ(over_channel(method, cj(params)), refusal) << params;
    }
    if (ui::menus::is_ui_command(method, json::Value::object())) {
      auto r = live.app.run(method, cj("3"));
      ASSERT_FALSE(r) << method;
      EXPECT_EQ(r.error(), refusal);
    }
  }
  EXPECT_EQ(*live.app.state.pretty(), before);

  const std::string nul("\0", 1);
  json::Value relative = json::Value::object(), with_nul = json::Value::object();
  relative["path"] = "shot.png";
  with_nul["path"] = "/tmp/a" + nul + ".png";
  EXPECT_EQ(over_channel("ui.screenshot", relative),
            "invalid parameters for `ui.screenshot`: `path` must be an absolute path");
  EXPECT_EQ(over_channel("ui.render", with_nul), "invalid parameters for `ui.render`: `path` can't contain a NUL character");
  EXPECT_FALSE(std::filesystem::exists("shot.png"));
}

// closes: the frame asked the window to close.
bool closes(const gui::FullOutput& out) {
  return std::any_of(out.viewport_commands.begin(), out.viewport_commands.end(),
                     [](const auto& c) { return c.template get<gui::ViewportCommand::Close>() != nullptr; });
}

// A key the method or the window's command does not read would change
// nothing and answer success: over the channel it is refused by name with
// the nearest key it reads, and nothing changes; the keys they read pass.
TEST(ControlMethods, AKeyTheMethodDoesNotReadIsRefusedByName) {
  struct Case {
    std::string_view method, params, refusal;  // refusal empty: answered ok
  };
  const Case cases[] = {
      {"view.theme", R"({"theme": "paper", "thme": 1})",
       "invalid parameters for `view.theme`: unknown parameter `thme` (did you mean `theme`?)"},
      {"ui.set", R"({"filmstirp": false})", "invalid parameters for `ui.set`: unknown parameter `filmstirp` (did you mean `filmstrip`?)"},
      {"ui.set", R"({"settings": {"gpuu": false}})",
       "invalid parameters for `ui.set`: unknown parameter `settings.gpuu` (did you mean `settings.gpu`?)"},
      {"app.openLibrary", R"({"pth": "/tmp/no-library-here"})",
       "invalid parameters for `app.openLibrary`: unknown parameter `pth` (did you mean `path`?)"},
      {"app.contactSheet", R"({"path": "/tmp/sheet.pdf", "colums": 2})",
       "invalid parameters for `app.contactSheet`: unknown parameter `colums` (did you mean `columns`?)"},
      {"file.findMissing", R"({"wihtin": "/tmp"})",
       "invalid parameters for `file.findMissing`: unknown parameter `wihtin` (did you mean `within`?)"},
      {"view.sidebarSection", R"({"section": "albums", "hide": true})",
       "invalid parameters for `view.sidebarSection`: unknown parameter `hide` (one of section, show, collapsed)"},
      {"panel.info", R"({"open": true})", "invalid parameters for `panel.info`: unknown parameter `open` (it takes none)"},
      {"ui.clickWidget", R"({"id": "button:none", "buton": "right"})",
       "invalid parameters for `ui.clickWidget`: unknown parameter `buton` (did you mean `button`?)"},
      {"ui.resize", R"({"widht": 800})", "invalid parameters for `ui.resize`: unknown parameter `widht` (did you mean `width`?)"},
      {"ui.pointer", R"({"x": 1})",
       "invalid parameters for `ui.pointer`: unknown parameter `x` (one of events, alt, ctrl, shift, cmd)"},
      {"ui.inspect", R"({"full": true})", "invalid parameters for `ui.inspect`: unknown parameter `full` (it takes none)"},
      {"app.quit", R"({"discrad": true})", "invalid parameters for `app.quit`: unknown parameter `discrad` (did you mean `discard`?)"},
      // A command run by name through the command methods is checked the same.
      {"engine.execute", R"({"command": "view.theme", "params": {"thme": "paper"}})",
       "invalid parameters for `view.theme`: unknown parameter `thme` (did you mean `theme`?)"},
      {"ui.menu.invoke", R"({"command": "view.gridInfo", "params": {"inf": "date"}})",
       "invalid parameters for `view.gridInfo`: unknown parameter `inf` (did you mean `info`?)"},
      // The keys they read are taken; `background` is the channel's.
      {"view.theme", R"({"theme": "paper"})", ""},
      {"view.theme", R"({"theme": "charcoal", "background": true})", ""},
      {"ui.set", R"({"filmstrip": false, "settings": {"gpu": false}})", ""},
      {"view.sidebarSection", R"({"section": "albums", "show": true})", ""},
      {"engine.execute", R"({"command": "view.theme", "params": {"theme": "silver"}})", ""},
      {"ui.widgets", R"({"filter": "button:", "labels": false})", ""},
  };
  for (const auto& c : cases) {
    Live live;
    const std::string before = *live.app.state.pretty();
    auto [request, replies] = ControlRequest::make(std::string(c.method), cj(c.params));
    std::optional<ui::control::Handled> h;
    live.frame([&](gui::Context& ctx) { h = ui::control::handle(live.app, ctx, request); });
    ASSERT_TRUE(h->reply()) << c.method;
    const json::Value* e = h->reply()->find("error");
    if (c.refusal.empty()) {
      EXPECT_FALSE(e) << c.method << " " << c.params << ": " << json::to_text(*h->reply());
      continue;
    }
    ASSERT_TRUE(e && e->is_string()) << c.method << " " << c.params << " answered ok";
    EXPECT_EQ(e->as_string(), c.refusal);
    EXPECT_EQ(*live.app.state.pretty(), before) << c.method;
    EXPECT_TRUE(live.app.injected.empty()) << c.method;
    EXPECT_FALSE(closes(live.out)) << c.method;
  }
}

// Every method of the channel's own is answered, and refuses a key it does
// not read (the command methods: one near their own keys).
TEST(ControlMethods, EveryChannelMethodRefusesAKeyItDoesNotRead) {
  Live live;
  for (std::string_view method : ui::control::channel_methods()) {
    const bool command = method == "engine.execute" || method == "command" || method == "ui.menu.invoke";
    const std::string error = live.error(method, command ? R"({"parms": {}})" : R"({"zzNotAKey": 1})");
    const std::string key = command ? "parms" : "zzNotAKey";
    EXPECT_NE(error.find("unknown parameter `" + key + "`"), std::string::npos) << method << ": " << error;
  }
  EXPECT_FALSE(closes(live.out));
}

TEST(ControlMethods, WindowMethodsAcceptTheirLimitsAndAskTheWindow) {
  Live live;
  for (double f : {0.5, 3.0, 1.25}) {
    EXPECT_EQ(json::to_text(live.ask("ui.zoomFactor", R"({"factor": )" + std::to_string(f) + "}")),
              R"({"ok":true,"result":null})");
    EXPECT_FLOAT_EQ(live.ctx.zoom_factor(), static_cast<float>(f));
  }
  const auto inner_sizes = [&] {
    std::vector<gui::Vec2> s;
    for (const auto& c : live.out.viewport_commands) {
      if (auto* i = c.get<gui::ViewportCommand::InnerSize>()) s.push_back(i->size);
    }
    return s;
  };
  // No size: 1600 × 1000 points of interface, at the zoom 1.25.
  EXPECT_EQ(json::to_text(live.ask("ui.resize")), R"({"ok":true,"result":null})");
  ASSERT_EQ(inner_sizes().size(), 1u);
  EXPECT_FLOAT_EQ(inner_sizes()[0].x, 2000);
  EXPECT_FLOAT_EQ(inner_sizes()[0].y, 1250);
  (void)live.ask("app.quit");
  bool closed = false;
  for (const auto& c : live.out.viewport_commands) closed |= c.get<gui::ViewportCommand::Close>() != nullptr;
  EXPECT_TRUE(closed);
}

TEST(ControlMethods, ViewportSizeChecks) {
  struct Case {
    float w, h, scale;
    std::uint32_t pw, ph;
    std::string_view error;
  };
  const Case cases[] = {
      {0.4f, 100, 2, 1, 200, ""},
      {0.2f, 100, 2, 0, 0, "scaled viewport edges must be between 1 and 16384 pixels"},
      {8192, 8192, 1, 0, 0, "scaled viewport exceeds 64000000 pixels"},
      {16384, 1, 1, 16384, 1, ""},
      {16385, 1, 1, 0, 0, "scaled viewport edges must be between 1 and 16384 pixels"},
      {1280, 800, 2, 2560, 1600, ""},
      {0, 100, 1, 0, 0, "viewport dimensions and scale must be finite and positive"},
      {100, 100, std::numeric_limits<float>::infinity(), 0, 0, "viewport dimensions and scale must be finite and positive"},
      {100, 100, -1, 0, 0, "viewport dimensions and scale must be finite and positive"},
  };
  for (const auto& c : cases) {
    auto px = ui::headless::native_viewport_pixels(c.w, c.h, c.scale);
    if (c.error.empty()) {
      ASSERT_TRUE(px) << c.w << "x" << c.h;
      EXPECT_EQ(*px, std::make_pair(c.pw, c.ph));
    } else {
      ASSERT_FALSE(px) << c.w << "x" << c.h;
      EXPECT_EQ(px.error(), c.error);
    }
  }
  EXPECT_EQ(ui::headless::resized_viewport(0.5f, 100, 1, 1).error(),
            "resize dimensions must be at least one finite logical point with a positive zoom");
  EXPECT_EQ(ui::headless::resized_viewport(100, 100, 1, 0).error(),
            "resize dimensions must be at least one finite logical point with a positive zoom");
  EXPECT_EQ(ui::headless::resized_viewport(5000, 5000, 2, 2).error(),
            "scaled viewport edges must be between 1 and 16384 pixels");
  // The window's least size, in the user interface's points at its zoom.
  EXPECT_TRUE(ui::headless::resized_viewport(ui::headless::kLeastWidth, ui::headless::kLeastHeight, 1, 1));
  EXPECT_TRUE(ui::headless::resized_viewport(170, 280, 1, 2));
  EXPECT_EQ(ui::headless::resized_viewport(400, 600, 1, 0.5f).error(), "the window is at least 680 \u00d7 1120 points");
  EXPECT_EQ(ui::headless::resized_viewport(339, 900, 1, 1).error(), "the window is at least 340 \u00d7 560 points");
  auto ok = ui::headless::resized_viewport(800, 600, 2, 1.5f);
  ASSERT_TRUE(ok);
  EXPECT_FLOAT_EQ(ok->x, 1200);
  EXPECT_FLOAT_EQ(ok->y, 900);
}

TEST(ControlMethods, WidgetsListsByFilterWithDuplicates) {
  Live live;
  const auto r = [](float x) { return gui::Rect(gui::pos2(x, 0), gui::pos2(x + 10, 5)); };
  live.app.widget_registry = {{"button:ok", r(0)}, {"menu:View", r(20)}, {"button:ok", r(40)}};
  struct Case {
    std::string_view params, ids;
  };
  const Case cases[] = {
      {"{}", "button:ok menu:View button:ok "},
      {R"({"filter": "button"})", "button:ok button:ok "},
      {R"({"filter": "Button"})", ""},
      {R"({"filter": 3})", "button:ok menu:View button:ok "},
  };
  for (const auto& c : cases) {
    json::Value got = live.ask("ui.widgets", c.params);
    std::string ids;
    for (const auto& e : got["result"].as_array()) ids += e.find("id")->as_string() + " ";
    EXPECT_EQ(ids, c.ids) << c.params;
  }
  EXPECT_EQ(json::to_text(live.ask("ui.widgets", R"({"filter": "View"})")),
            R"({"ok":true,"result":[{"id":"menu:View","rect":[20.0,0.0,10.0,5.0]}]})");
  // The widget registered last wins; the reply names its rectangle.
  EXPECT_EQ(json::to_text(live.ask("ui.clickWidget", R"({"id": "button:ok", "count": 0})")),
            R"({"ok":true,"result":{"rect":[40.0,0.0,10.0,5.0]}})");
  EXPECT_EQ(live.frames(), (Frames{{"move 45,3", "move 45,3"}}));
}

// At every UI scale the channel's input lands where ui.widgets and
// ui.inspect say things are (the toolkit divides what the window system
// reports by the scale): a widget clicked by id takes the click, and a
// point given in the window's points is where the pointer goes.
TEST(ControlMethods, InputLandsWhereTheWidgetsAreAtEveryUiScale) {
  for (const float scale : {1.0f, 2.0f, 1.5f}) {
    Live live;
    live.ctx.set_zoom_factor(scale);
    const gui::Rect button(gui::pos2(300, 200), gui::pos2(340, 220));
    int clicks = 0;
    const auto draw = [&](gui::Context& c) {
      gui::Ui ui = gui::Ui::root(c);
      if (ui.interact(button, gui::Id("menu:all"), gui::Sense::click()).is_clicked()) ++clicks;
      live.app.widget_registry = {{"menu:all", button}};
    };
    live.frame(draw);
    EXPECT_EQ(json::to_text(live.ask("ui.clickWidget", R"({"id": "menu:all"})")),
              R"({"ok":true,"result":{"rect":[300.0,200.0,40.0,20.0]}})");
    for (int i = 0; i < 40 && (!live.app.injected.empty() || live.app.injected.release_pending()); ++i) live.frame(draw);
    EXPECT_EQ(clicks, 1) << "at the scale " << scale;
    const auto pointer_at = [&](std::string_view method, std::string_view params) {
      (void)live.ask(method, params);
      for (int i = 0; i < 40 && !live.app.injected.empty(); ++i) live.frame();
      const auto p = live.ctx.input().pointer.hover_pos();
      return p ? std::to_string(std::lround(p->x)) + "," + std::to_string(std::lround(p->y)) : std::string("none");
    };
    EXPECT_EQ(pointer_at("ui.move", R"({"x": 120, "y": 80})"), "120,80") << scale;
    EXPECT_EQ(pointer_at("ui.click", R"({"x": 130, "y": 90})"), "130,90") << scale;
    EXPECT_EQ(pointer_at("ui.drag", R"({"x": 10, "y": 10, "toX": 140, "toY": 100})"), "140,100") << scale;
    EXPECT_EQ(pointer_at("ui.hoverWidget", R"({"id": "menu:all", "fx": 0, "fy": 0})"), "300,200") << scale;
    EXPECT_EQ(pointer_at("ui.dragWidget", R"({"id": "menu:all", "dx": 10, "dy": 5})"), "330,215") << scale;
    EXPECT_EQ(pointer_at("ui.scroll", R"({"x": 150, "y": 110, "dy": 1})"), "150,110") << scale;
    live.app.image_rect = gui::Rect(gui::pos2(100, 100), gui::pos2(300, 200));
    EXPECT_EQ(pointer_at("ui.pointer", R"({"events": [{"kind": "move", "x": 0.5, "y": 0.5}]})"), "200,150") << scale;
  }
}

// A widget laid out past the window's edge (a bar cut by a narrow window)
// takes no input there: clicking, hovering or dragging it is refused with
// where it lies, and nothing is queued; the part of one inside is reached.
TEST(ControlMethods, InputOnAWidgetOutsideTheWindowIsRefused) {
  Live live;
  live.size = gui::vec2(340, 560);
  live.frame();
  live.app.widget_registry = {{"button:below", gui::Rect(gui::pos2(10, 580), gui::pos2(60, 600))},
                              {"button:beside", gui::Rect(gui::pos2(330, 100), gui::pos2(400, 120))}};
  for (const char* method : {"ui.clickWidget", "ui.hoverWidget", "ui.dragWidget"}) {
    EXPECT_EQ(live.error(method, R"({"id": "button:below"})"),
              "widget `button:below` lies outside the window (340 × 560) at x 10–60, y 580–600: scroll it into view "
              "or widen the window")
        << method;
    EXPECT_TRUE(live.app.injected.empty()) << method;
  }
  EXPECT_NE(live.error("ui.clickWidget", R"({"id": "button:beside"})").find("outside the window"), std::string::npos);
  EXPECT_EQ(json::to_text(live.ask("ui.clickWidget", R"({"id": "button:beside", "fx": 0.1})")),
            R"({"ok":true,"result":{"rect":[330.0,100.0,70.0,20.0]}})");
}

TEST(ControlMethods, TextsListsWhatTheLastFrameDrewFromTheNextFrameOn) {
  Live live;
  const auto paint = [](gui::Context& c) {
    gui::Painter p = c.layer_painter(gui::LayerId::background());
    const gui::FontId font = gui::FontId::proportional(13);
    p.with_clip_rect(gui::Rect(gui::pos2(0, 0), gui::pos2(30, 20)))
        .text(gui::pos2(0, 0), gui::Align2::left_top(), "Past its box", font, gui::colors::WHITE);
    p.text(gui::pos2(0, 40), gui::Align2::left_top(), "Other", font, gui::colors::WHITE);
    // A word too wide for its line, broken with a hyphen.
    p.galley(gui::pos2(0, 80), c.fonts().layout("Добавленные", font, gui::colors::WHITE, 40));
  };
  EXPECT_EQ(json::to_text(live.ask("ui.texts")), R"({"ok":true,"result":[]})");
  live.frame(paint);
  json::Value got = live.ask("ui.texts", R"({"filter": "box"})");
  const auto& list = got["result"].as_array();
  ASSERT_EQ(list.size(), 1u) << json::to_text(got);
  EXPECT_EQ(list[0].find("text")->as_string(), "Past its box");
  EXPECT_EQ(json::to_text(*list[0].find("box")), "[0.0,0.0,30.0,20.0]");
  EXPECT_GT(list[0].find("rect")->as_array()[2].number().value_or(0), 30);
  EXPECT_FALSE(list[0].find("cut")->as_bool());
  EXPECT_TRUE(list[0].find("room")->is_null());
  EXPECT_EQ(json::to_text(*list[0].find("rows")), "1");
  EXPECT_EQ(json::to_text(*list[0].find("hyphens")), "[]");
  // The rows that end in a hyphen, in characters (not bytes) of the text.
  live.frame(paint);
  got = live.ask("ui.texts", R"({"filter": "Добав"})");
  const auto& word = got["result"].as_array();
  ASSERT_EQ(word.size(), 1u) << json::to_text(got);
  const auto& hyphens = word[0].find("hyphens")->as_array();
  ASSERT_FALSE(hyphens.empty()) << json::to_text(got);
  EXPECT_EQ(json::to_text(hyphens[0].as_array()[0]), "0");
  auto g = live.ctx.fonts().layout("Добавленные", gui::FontId::proportional(13), gui::colors::WHITE, 40);
  ASSERT_GT(g->rows.size(), 1u);
  const std::string first = g->job.text.substr(0, g->rows[0].byte_end);
  const auto letters = std::count_if(first.begin(), first.end(), [](char b) { return (b & 0xc0) != 0x80; });
  EXPECT_EQ(json::to_text(hyphens[0].as_array()[1]), std::to_string(letters));
  EXPECT_EQ(json::to_text(*word[0].find("split")), "0");
}

TEST(ControlMethods, CommandIdsAreMethodsAndTableMethodsWin) {
  Live live;
  live.app.state.docking = ui::docking::Workspace::default_workspace();
  // A UI command as a method runs with the params as its arguments.
  json::Value r = live.ask("ui.dock.reset", "{}");
  EXPECT_EQ(r.find("ok")->as_bool(), true) << json::to_text(r);
  // engine.execute with null params runs the command with {}.
  r = live.ask("engine.execute", R"({"id": "ui.dock.reset", "params": null})");
  EXPECT_EQ(r.find("ok")->as_bool(), true) << json::to_text(r);
  // An engine command as a method.
  EXPECT_EQ(live.error("library.select", R"({"ids": "x"})").substr(0, 4), live.error("engine.execute", R"({"command": "library.select", "params": {"ids": "x"}})").substr(0, 4));
}

// Every row of the window's key table names a command the channel runs by
// name: a key it does not take is refused by the command (nothing runs),
// never as an unknown method; the keyword dialogs open as the Keyword List
// opens them.
TEST(ControlMethods, EveryKeyTableRowIsACommandThatRuns) {
  Live live;
  for (const ui::menus::CommandKeys& row : ui::menus::command_key_rows()) {
    EXPECT_TRUE(ui::control::is_command(row.id)) << row.id;
    const std::string refused = live.error(row.id, R"({"zzNoSuchKey": 1})");
    EXPECT_FALSE(refused.starts_with("unknown method")) << row.id << ": " << refused;
    EXPECT_NE(refused.find("unknown parameter `zzNoSuchKey`"), std::string::npos) << row.id << ": " << refused;
  }
  live.app.state.dialog.reset();
  for (const auto& [id, params] : {std::pair{"dialog.renameKeyword", R"({"keyword": "Places|Lake"})"},
                                   std::pair{"dialog.mergeKeywords", R"({"keyword": "Places|Lake"})"},
                                   std::pair{"dialog.moveKeyword", R"({"keyword": "Places|Lake"})"},
                                   std::pair{"dialog.keywordTag", R"({"parent": "Places"})"},
                                   std::pair{"dialog.keywordSet", "{}"}}) {
    EXPECT_EQ(live.error(id, params).substr(0, 4), "<ok>") << id;
    EXPECT_TRUE(live.app.state.dialog.has_value()) << id;
    live.app.state.dialog.reset();
  }
}

TEST(ControlMethods, DialogCancelAndConfirmRules) {
  Live live;
  EXPECT_EQ(json::to_text(live.ask("ui.dialog.cancel")), R"({"ok":true,"result":null})");
  live.app.state.dialog = ui::state::Dialog{ui::state::dialogs::About{}};
  EXPECT_EQ(json::to_text(live.ask("ui.dialog.cancel")), R"({"ok":true,"result":null})");
  EXPECT_FALSE(live.app.state.dialog);
  // A failed confirm keeps the form with what was typed (and the error as
  // a toast); the notices run nothing and close.
  struct Case {
    ui::state::Dialog::Kind kind;
    bool ok;
    bool kept;
  };
  const Case cases[] = {
      {ui::state::dialogs::About{}, true, false},
      {ui::state::dialogs::ImportPhotos{}, false, true},
      {ui::state::dialogs::SmartAlbumRules{
           std::nullopt, std::nullopt, "", {catalog::rules::Rule{catalog::rules::FieldRule{"iso", "gte", "abc"}}}, 0},
       false, true},
      {ui::state::dialogs::SamModel{}, false, true},
      {ui::state::dialogs::NewAlbum{}, false, true},
      {ui::state::dialogs::RenameAlbum{}, false, true},
      {ui::state::dialogs::RenameKeyword{}, false, true},
  };
  for (const auto& c : cases) {
    live.app.state.dialog = ui::state::Dialog{c.kind};
    EXPECT_EQ(live.error("ui.dialog.confirm").substr(0, 4) == "<ok>", c.ok) << c.kind.index();
    EXPECT_EQ(live.app.state.dialog.has_value(), c.kept) << c.kind.index();
  }
}

TEST(ControlMethods, MenuInvokeShowsItsFailureAsAnErrorToast) {
  Live live;
  EXPECT_EQ(live.error("ui.menu.invoke", R"({"command": "view.compare"})"), "Compare needs at least two photos");
  ASSERT_TRUE(live.app.state.toast);
  EXPECT_EQ(live.app.state.toast->text, "Compare needs at least two photos");
  EXPECT_EQ(live.app.state.toast->kind, ui::state::ToastKind::error);
  // A script's own engine.execute answers it and leaves the window alone.
  live.app.state.toast.reset();
  EXPECT_EQ(live.error("engine.execute", R"({"command": "view.compare"})"), "Compare needs at least two photos");
  EXPECT_FALSE(live.app.state.toast);
  // The parameters a request gives wrong (no menu gives any) are refused
  // to the client alone: the window shows nothing of them, in no language.
  for (const char* params : {R"({"command": "album.create", "params": {"name": 3}})",
                             R"({"command": "album.create", "params": {}})", R"({"params": {}})"}) {
    const std::string refused = live.error("ui.menu.invoke", params);
    EXPECT_FALSE(refused.empty()) << params;
    EXPECT_FALSE(live.app.state.toast) << params << ": " << refused << " / " << live.app.state.toast->text;
  }
}

TEST(ControlMethods, QuitAsksFirstWhenChangesWouldBeLost) {
  struct Case {
    bool problem, changed;
    std::string params;
    bool asks;
  };
  const Case cases[] = {
      {false, true, "{}", false},  // a library that saves
      {true, false, "{}", false},  // nothing to lose yet
      {true, true, "{}", true},
      {true, true, R"({"discard": true})", false},
  };
  for (const Case& c : cases) {
    Live live;
    if (c.problem) live.app.set_library_problem(ui::panels::library_problem::LibraryProblem::make("/photos/library", "Permission denied"));
    if (c.changed) {
      ASSERT_TRUE(live.app.run("album.create", cj(R"({"name": "Trip"})")));
    }
    json::Value r = live.ask("app.quit", c.params);
    EXPECT_EQ(closes(live.out), !c.asks) << c.params;
    EXPECT_EQ(live.app.quit_prompt.has_value(), c.asks);
    if (c.asks) {
      EXPECT_EQ(json::to_text(r),
                R"({"ok":true,"result":{"quitPrompt":"The changes made since Kessimbra Veloro started are not saved: )"
                R"(the library at /photos/library couldn't be opened. Quit and lose them?"}})");
    } else {
      EXPECT_EQ(json::to_text(r), R"({"ok":true,"result":null})");
    }
  }
  // The prompt is answered like a dialog: cancel stays, confirm quits.
  Live live;
  live.app.set_library_problem(ui::panels::library_problem::LibraryProblem::make("", "There is no home folder to keep the library in. Choose a folder for it."));
  ASSERT_TRUE(live.app.run("album.create", cj(R"({"name": "Trip"})")));
  EXPECT_FALSE(live.app.may_close());
  EXPECT_EQ(json::to_text(*live.ask("ui.inspect").find("result")->find("quitPrompt")),
            R"({"text":"The changes made since Kessimbra Veloro started are not saved: there is no library to save )"
            R"(them in. Quit and lose them?"})");
  EXPECT_EQ(json::to_text(live.ask("ui.dialog.cancel")), R"({"ok":true,"result":null})");
  EXPECT_FALSE(closes(live.out));
  EXPECT_FALSE(live.app.quit_prompt);
  EXPECT_FALSE(live.app.may_close());
  EXPECT_EQ(json::to_text(live.ask("ui.dialog.confirm")), R"({"ok":true,"result":null})");
  EXPECT_TRUE(closes(live.out));
  EXPECT_TRUE(live.app.may_close());
}

TEST(ControlMethods, SetMergesKeepsTheRunTimeStateAndRefusesWholly) {
  Live live;
  live.app.state.docking = ui::docking::Workspace::default_workspace();
  live.app.state.dialog = ui::state::Dialog{ui::state::dialogs::About{}};
  live.app.state.toast = ui::state::Toast{"hello", 99.0, std::nullopt};
  const auto layout = live.app.state.docking;

  // A wrong type leaves the state as it was.
  const std::string before = *live.app.state.pretty();
  EXPECT_NE(live.error("ui.set", R"({"leftWidth": "wide", "filmstrip": false})").substr(0, 4), "<ok>");
  EXPECT_EQ(*live.app.state.pretty(), before);

  // A key the state does not read would change nothing: the whole request
  // is refused.
  EXPECT_EQ(live.error("ui.set", R"({"filmstrip": false, "noSuchKey": 1})").substr(0, 62),
            "invalid parameters for `ui.set`: unknown parameter `noSuchKey`");
  EXPECT_EQ(*live.app.state.pretty(), before);

  // Known keys change, the run-time state stays.
  json::Value r = live.ask("ui.set", R"({"filmstrip": false, "collapsedSidebar": ["local", "keywords"]})");
  ASSERT_TRUE(r.find("ok")->as_bool()) << json::to_text(r);
  EXPECT_FALSE(live.app.state.filmstrip);
  EXPECT_TRUE(live.app.state.dialog);
  ASSERT_TRUE(live.app.state.toast);
  EXPECT_EQ(live.app.state.toast->text, "hello");
  EXPECT_EQ(live.app.state.docking, layout);
  EXPECT_TRUE(live.app.state.collapsedSidebar.empty());
  std::string collapsed;
  for (const auto& s : live.app.state.sidebar.sections) {
    if (s.collapsed) collapsed += std::string(ui::sidebar::section_id(s.id)) + " ";
  }
  EXPECT_EQ(collapsed, "local keywords ");
  EXPECT_EQ(r["result"].find("filmstrip")->as_bool(), false);
  EXPECT_TRUE(r["result"].find("docking"));

  // The newer key replaces the layout.
  r = live.ask("ui.set", R"({"sidebar": [{"id": "albums", "hidden": false, "collapsed": true}]})");
  ASSERT_TRUE(r.find("ok")->as_bool()) << json::to_text(r);
  EXPECT_TRUE(live.app.state.sidebar.sections.front().collapsed);
}

TEST(ControlMethods, RenderNamesItsPhotoOrTheActiveOne) {
  Live live;
  live.app.session = engine::Session::with_demo();
  const auto active = live.app.session.active();
  ASSERT_TRUE(active);
  struct Case {
    std::string_view params;
    std::uint64_t photo;  // 0: the active photo
  };
  const Case cases[] = {{R"({"size": 64})", 0}, {R"({"id": -4, "size": 64})", 0}, {R"({"id": 2.5, "size": 64})", 0},
                        {R"({"id": 3, "size": 64})", 3}};
  for (const auto& c : cases) {
    json::Value r = live.ask("ui.render", c.params);
    ASSERT_TRUE(r.find("ok")->as_bool()) << c.params << " " << json::to_text(r);
    const json::Value& result = r["result"];
    EXPECT_TRUE(result.find("histogram")) << c.params;
    EXPECT_LE(*result.find("width")->if_u64(), 64u);
    auto direct = live.app.session.render_now(c.photo ? catalog::model::PhotoId{c.photo} : *active, 64, 64);
    ASSERT_TRUE(direct);
    EXPECT_EQ(*result.find("width")->if_u64(), direct->image.width) << c.params;
    EXPECT_EQ(*result.find("height")->if_u64(), direct->image.height) << c.params;
  }
  EXPECT_EQ(live.error("ui.render", R"({"id": 999999})"), "no such photo");

  // With a path: a PNG, written through the platform's writer.
  const auto path = std::filesystem::temp_directory_path() / ("ov-render-" + std::to_string(::getpid()) + ".png");
  live.app.services.encode_png = [](const raster::Image<raster::Rgba8>& image) {
    auto png = codecs::encode::encode_png(codecs::encode::EncodeImage::rgba8(image), codecs::encode::EncodeMeta{});
    return png ? std::move(*png) : std::vector<std::uint8_t>{};
  };
  EXPECT_EQ(live.error("ui.render", R"({"size": 64, "path": ")" + path.string() + R"("})"), "no writer");
  live.app.services.write_file = [](const std::string& p, std::span<const std::uint8_t> bytes) -> ui::Written {
    std::FILE* f = std::fopen(p.c_str(), "wb");
    if (!f) return std::unexpected("cannot write " + p);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return {};
  };
  json::Value r = live.ask("ui.render", R"({"size": 64, "path": ")" + path.string() + R"("})");
  ASSERT_TRUE(r.find("ok")->as_bool()) << json::to_text(r);
  EXPECT_EQ(r["result"].find("path")->as_string(), path.string());
  EXPECT_FALSE(r["result"].find("histogram"));
  if (std::system("command -v identify > /dev/null 2>&1") == 0) {
    const std::string cmd = "identify -format '%m %w %h' " + path.string();
    std::FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    char buf[128] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
    ::pclose(p);
    EXPECT_EQ(std::string(buf, n), "PNG " + std::to_string(*r["result"].find("width")->if_u64()) + " " +
                                       std::to_string(*r["result"].find("height")->if_u64()));
  }
  std::filesystem::remove(path);
}

TEST(ControlMethods, RenderAndScreenshotNeverWriteOverAnOriginal) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("ov-original-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path original = dir / "photo.png";
  {
    raster::Image<raster::Rgba8> image = raster::Image<raster::Rgba8>::filled(8, 6, raster::Rgba8{90, 120, 200, 255});
    auto png = codecs::encode::encode_png(codecs::encode::EncodeImage::rgba8(image), codecs::encode::EncodeMeta{});
    ASSERT_TRUE(png);
    std::FILE* f = std::fopen(original.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(png->data(), 1, png->size(), f);
    std::fclose(f);
  }
  const auto size_before = fs::file_size(original);
  Live live;
  live.app.session.with_fs();
  auto imported = live.app.session.execute(
      "library.import", json::Value(json::Object{{"paths", json::Value(json::Array{json::Value(original.string())})},
                                                 {"mode", json::Value("add")}}));
  ASSERT_TRUE(imported) << imported.error().message();
  live.app.services.encode_png = [](const raster::Image<raster::Rgba8>&) { return std::vector<std::uint8_t>{1}; };
  live.app.services.write_file = [](const std::string& p, std::span<const std::uint8_t>) -> ui::Written {
    return std::unexpected("wrote " + p);
  };
  const std::string params = R"({"path": ")" + original.string() + R"("})";
  for (std::string_view method : {"ui.render", "ui.screenshot"}) {
    EXPECT_EQ(live.error(method, params),
              "the original of photo.png in the library: Kessimbra Veloro never writes over an original (choose "
              "another folder or file name)")
        << method;
  }
  EXPECT_TRUE(live.app.shots.empty());
  EXPECT_EQ(fs::file_size(original), size_before);
  fs::remove_all(dir);
}

TEST(ControlInput, KeyAliases) {
  struct Case {
    std::string_view text;
    gui::Key key;
  };
  const Case cases[] = {
      {"down", gui::Key::ArrowDown}, {"LEFT", gui::Key::ArrowLeft},   {"Right", gui::Key::ArrowRight},
      {"up", gui::Key::ArrowUp},     {"ESC", gui::Key::Escape},       {"escape", gui::Key::Escape},
      {"TAB", gui::Key::Tab},        {"backspace", gui::Key::Backspace}, {"DELETE", gui::Key::Backspace},
      {"delete", gui::Key::Backspace}, {"enter", gui::Key::Enter},    {"Return", gui::Key::Enter},
      {"space", gui::Key::Space},    {"\\", gui::Key::Backslash},     {"BackSlash", gui::Key::Backslash},
      {"/", gui::Key::Slash},        {"slash", gui::Key::Slash},      {"[", gui::Key::OpenBracket},
      {"]", gui::Key::CloseBracket},
      // The toolkit's own names come first.
      {"Delete", gui::Key::Delete},  {"F5", gui::Key::F5},            {"a", gui::Key::A},
  };
  for (const auto& c : cases) EXPECT_EQ(ui::control::key_from_text(c.text), c.key) << c.text;
}

TEST(ControlInput, EventsArriveFrameByFrame) {
  struct Case {
    std::vector<std::pair<std::string_view, std::string_view>> requests;  // handled in one frame
    Frames frames;
  };
  const Case cases[] = {
      {{{"ui.move", R"({"x": 5, "y": 6})"}}, {{"move 5,6", "move 5,6"}}},
      {{{"ui.click", R"({"x": 5, "y": 6, "shift": true})"}},
       {{"move 5,6", "move 5,6"}, {"move 5,6", "mods s", "press"}, {"move 5,6", "release"}, {"mods "}}},
      {{{"ui.click", R"({"x": 1, "y": 2, "button": "right", "count": 2})"}},
       {{"move 1,2", "move 1,2"}, {"move 1,2", "press right"}, {"move 1,2", "release right"},
        {"move 1,2", "press right"}, {"move 1,2", "release right"}}},
      {{{"ui.click", R"({"x": 1, "y": 2, "button": "middle", "count": 0})"}}, {{"move 1,2", "move 1,2"}}},
      {{{"ui.drag", R"({"x": 0, "y": 0, "toX": 10, "toY": 20, "steps": 2})"}},
       {{"move 0,0", "move 0,0"}, {"move 0,0", "press"}, {"move 5,10", "move 5,10"}, {"move 10,20", "move 10,20"},
        {"move 10,20", "release"}}},
      {{{"ui.drag", R"({"x": 0, "y": 0, "toX": 10, "toY": 20, "steps": 0, "ctrl": true})"}},
       {{"move 0,0", "move 0,0"}, {"move 0,0", "mods cC", "press"}, {"move 10,20", "move 10,20"},
        {"move 10,20", "release"}, {"mods "}}},
      {{{"ui.key", R"({"key": "Z", "cmd": true})"}}, {{"mods mC", "key+ Z", "key- Z"}, {"mods "}}},
      {{{"ui.scroll", R"({"dx": 3, "dy": -4})"}}, {{"wheel 3,-4"}}},
      {{{"ui.key", R"({"key": "A"})"}, {"ui.key", R"({"key": "B"})"}}, {{"key+ A", "key- A"}, {"key+ B", "key- B"}}},
      {{{"ui.text", R"({"text": "hi"})"}, {"ui.click", R"({"x": 7, "y": 8})"}},
       {{"text hi", "move 7,8", "press", "release"}}},
      {{{"ui.zoom", R"({"factor": 1e-40})"}}, {{"zoom 0.000000"}}},
  };
  for (const auto& c : cases) {
    Live live;
    live.frame([&](gui::Context& ctx) {
      for (const auto& [m, p] : c.requests) {
        ui::control::Handled h = ui::control::handle(live.app, ctx, m, cj(p));
        ASSERT_TRUE(h.reply() && h.reply()->find("ok")->as_bool()) << m << " " << p;
      }
    });
    EXPECT_EQ(live.frames(), c.frames) << c.requests.front().first << " " << c.requests.front().second;
  }
}

TEST(ControlInput, ModifiersHeldThroughADragAndQueuedInputWaitsForFrames) {
  Live live;
  live.frame([&](gui::Context& ctx) {
    (void)ui::control::handle(live.app, ctx, "ui.drag", cj(R"({"x": 0, "y": 0, "toX": 30, "toY": 0, "steps": 3, "shift": true})"));
    // A click asked while the drag is fed comes after its release.
    (void)ui::control::handle(live.app, ctx, "ui.click", cj(R"({"x": 100, "y": 100})"));
  });
  // The window draws nothing for a while: nothing is lost.
  const Frames all = live.frames();
  const Frames want = {{"move 0,0", "move 0,0"}, {"move 0,0", "mods s", "press"}, {"move 10,0", "move 10,0"},
                       {"move 20,0", "move 20,0"}, {"move 30,0", "move 30,0"}, {"move 30,0", "release"},
                       {"mods ", "move 100,100", "move 100,100"}, {"move 100,100", "press"},
                       {"move 100,100", "release"}};
  EXPECT_EQ(all, want);
}

TEST(ControlInput, PointerEventsLandOnThePhoto) {
  Live live;
  live.app.image_rect = gui::Rect(gui::pos2(100, 100), gui::pos2(300, 200));
  EXPECT_EQ(live.error("ui.pointer"), "missing `events`");
  EXPECT_EQ(json::to_text(live.ask("ui.pointer", R"({"events": [{"kind": "down", "x": 0, "y": 0}, {"x": 1, "y": 1},
                                                                 {"kind": "up"}], "alt": true})")),
            R"({"ok":true,"result":{"events":3}})");
  EXPECT_EQ(live.frames(), (Frames{{"move 100,100", "move 100,100"}, {"move 100,100", "mods a", "press"},
                                   {"move 300,200", "move 300,200"}, {"move 200,150", "release"}, {"mods "}}));
}

}  // namespace
