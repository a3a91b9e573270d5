// The start of the AI kinds (Object and Describe) and the Describe field.
// Without the SAM 3 model they open the model dialog, which says how to
// install it (this build downloads nothing); the dialog keeps what was
// asked for.
#include "engine/segment/segment.hpp"
#include "gui/containers.hpp"
#include "gui/text_edit.hpp"
#include "gui/widgets.hpp"
#include "ui/app/app.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/panels/masking/masking.hpp"
#include "ui/widgets/widgets.hpp"
#include "ui/menus/platform_words.hpp"
#include "ui/widgets/labels.hpp"

namespace ui::panels::masking {
namespace {

// The open Describe prompt lives in the context's data under this id, because nothing else keeps
// it from frame to frame. The value is an optional, and an empty one means the field is closed.
const gui::Id kDescribe = gui::Id("masking-describe");

// Sends the command that creates an AI mask or component and returns its error, or nothing on
// success. The operation picks the command: "new" goes to mask.add without an op, while "subtract"
// with kind "prompt" and text "sky" goes to mask.addComponent as kind, text and op.
std::optional<command_error::CommandError> add_ai(OmbrevalisApp& app, std::string_view kind, std::string_view operation,
                                                  std::optional<std::string> text) {
  json::Object params{{"kind", std::string(kind)}};
  if (text) params.insert_or_assign("text", json::Value(std::move(*text)));
  if (operation == "new") return send_typed(app, "mask.add", json::Value(std::move(params)));
  params.insert_or_assign("op", json::Value(std::string(operation)));
  return send_typed(app, "mask.addComponent", json::Value(std::move(params)));
}

// model_missing: no model server, and a model folder that does not hold a
// complete model (without any folder the command says so itself).
bool model_missing(const OmbrevalisApp& app) {
  const engine::segment::Segmenter& seg = app.session.segmenter;
  return !seg.remote_endpoint() && seg.model_dir && !seg.installed();
}

// Copies both views into strings, so what the dialog keeps does not depend on the caller's
// buffers.
void offer_model(OmbrevalisApp& app, std::string_view kind, std::string_view operation) {
  app.offer_sam_download(std::pair<std::string, std::string>{std::string(kind), std::string(operation)});
}

// refused: an answer of the model-missing kind opens the model dialog,
// any other shows as an error toast.
void refused(OmbrevalisApp& app, gui::Context& ctx, std::string_view kind, std::string_view operation,
             const command_error::CommandError& e) {
  // The check in model_missing does not cover every case, for example no model folder at all, so
  // the command's own answer is examined here too.
  if (e.kind == engine::segment::kModelKind) return offer_model(app, kind, operation);
  app.toast_error(&ctx, e.message);
}

// True for empty text as well, since the search then finds nothing either; " sky" is not blank.
bool blank(std::string_view t) { return t.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

}  // namespace

// Removes every event of this key from the current frame's input, so code that runs later in the
// frame does not react to it again. Other keys and other kinds of event stay.
void take_key(gui::Context& ctx, gui::Key key) {
  std::erase_if(ctx.input_mut().events, [&](const gui::Event& e) {
    const auto* k = e.get<gui::Event::Key>();
    return k && k->key == key;
  });
}

void start_object(OmbrevalisApp& app, gui::Context& ctx, std::string_view operation) {
  if (model_missing(app)) return offer_model(app, "object", operation);
  if (auto error = add_ai(app, "object", operation, std::nullopt)) return refused(app, ctx, "object", operation, *error);
  // Set only after the command succeeded, so a refused start leaves the user's tool as it was.
  app.state.tool = "object";
  app.toast_for(&ctx,
                i18n::fill(i18n::tr("Click the object to select it · {}-click leaves a part out"), {menus::platform_keys("Alt")}),
                1.4);
}

// Does the same starts for a caller that wants the error text back: it opens no model dialog and
// shows no toast. Each kind but "object" only opens the Describe field and returns a null value,
// as the command waits for the text.
std::expected<json::Value, std::string> begin_ai(OmbrevalisApp& app, gui::Context& ctx, std::string_view kind,
                                                std::string_view operation) {
  if (kind != "object") {
    ctx.data().insert(kDescribe, std::optional<DescribePrompt>(DescribePrompt{std::string(operation), {}}));
    return json::Value();
  }
  if (auto error = add_ai(app, "object", operation, std::nullopt)) return std::unexpected(std::move(error->message));
  app.state.tool = "object";
  return json::Value();
}

// Sends no command yet; it stores a prompt with empty text, replacing one already open, and
// describe_field draws it and sends the text later.
void start_describe(OmbrevalisApp& app, gui::Context& ctx, std::string_view operation) {
  if (model_missing(app)) return offer_model(app, "prompt", operation);
  ctx.data().insert(kDescribe, std::optional<DescribePrompt>(DescribePrompt{std::string(operation), {}}));
}

std::optional<DescribePrompt> describe_prompt(gui::Context& ctx) {
  // The lookup gives an optional around the stored optional; this flattens them, so "never stored"
  // and "stored as closed" both come out empty.
  return ctx.data().get<std::optional<DescribePrompt>>(kDescribe).value_or(std::nullopt);
}

void describe_field(OmbrevalisApp& app, gui::Ui& ui, bool for_new_mask) {
  gui::Context& ctx = ui.ctx();
  std::optional<DescribePrompt> open = describe_prompt(ctx);
  // The field has two possible places, and this lets only one of them draw it: operation "new"
  // needs for_new_mask true, while "add", "subtract" and "intersect" need it false.
  if (!open || (open->operation == "new") != for_new_mask) return;
  ui.add_space(8);
  const std::string_view label = open->operation == "intersect"  ? "Describe what to keep"
                                 : open->operation == "subtract" ? "Describe what to leave out"
                                                                 : "Describe what to select";
  ui.label(std::string(i18n::tr(label)));
  std::string text = open->text;
  bool submit = false;
  const gui::Rect place = ui.allocate_space(gui::vec2(ui.available_width(), 24));
  ui.allocate_ui_at_rect(place, [&](gui::Ui& area) {
    // Laid out from the right, so the button takes its own width first and the text field gets
    // what is left.
    area.with_layout(gui::Layout::right_to_left(), [&](gui::Ui& row) {
    if (widgets::text_button(row, "maskDescribeGo", i18n::tr("Select"), false).is_clicked()) submit = true;
    gui::TextEdit edit = gui::TextEdit::singleline(text);
    edit.id_salt("maskDescribe").hint_text(std::string(i18n::tr("e.g. sky · the red car · car, road")))
        .desired_width(row.available_width());
    const gui::TextEditOutput out = edit.show(row);
    widgets::register_widget(ctx, "maskDescribe", out.response.rect);
    // An empty field takes the focus, so the user can type at once. Once there is text it no
    // longer asks, so the focus can move elsewhere.
    if (!out.response.has_focus && !out.response.lost_focus && text.empty())
      ctx.memory().request_focus(out.response.id);
    // Losing the focus alone, as by a click elsewhere, does not submit; Enter must be pressed in
    // the same frame.
    if (out.response.lost_focus && ctx.input().key_pressed(gui::Key::Enter)) {
      submit = true;
      take_key(ctx, gui::Key::Enter);
    }
    });
  });
  // Handled before the text is stored again; otherwise the insert below would reopen the prompt
  // just closed. Escape also wins over a submit in the same frame.
  if (ctx.input().key_pressed(gui::Key::Escape)) {
    take_key(ctx, gui::Key::Escape);
    ctx.data().insert(kDescribe, std::optional<DescribePrompt>());
    return;
  }
  open->text = text;
  // Stored before the submit is examined, so blank text or a refused command leaves the field open
  // with what was typed. Only success reaches the last insert, which closes it.
  ctx.data().insert(kDescribe, open);
  if (!submit || blank(text)) return;
  const std::string operation = open->operation;
  if (auto error = add_ai(app, "prompt", operation, text)) return refused(app, ctx, "prompt", operation, *error);
  ctx.data().insert(kDescribe, std::optional<DescribePrompt>());
}

}  // namespace ui::panels::masking
