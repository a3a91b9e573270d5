// Preview-only notices: a raw whose sensor data cannot be decoded is edited
// from the camera's embedded JPEG; the notice says so and why.
#include <array>

#include "gui/containers.hpp"
#include "ui/i18n/i18n.hpp"
#include "gui/widgets.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::widgets {
namespace {

constexpr std::array<std::string_view, 10> kExplanations = {
    "Kessimbra Veloro can't decode this raw variant yet ({}). You're editing the camera's embedded JPEG preview, "
    "which already includes the camera's picture style (e.g. Monochrome) and white balance.",
    "Kessimbra Veloro 暂时无法解码这种 RAW 变体（{}）。你正在编辑相机内嵌的 JPEG 预览，其中已包含相机的照片风格（如单色）和白平衡。",
    "Kessimbra Veloro 目前還無法解碼這種 RAW 變體（{}）。你正在編輯相機內嵌的 JPEG 預覽，其中已包含相機的相片風格（例如單色）與白平衡。",
    "Kessimbra VeloroはこのRAWの形式（{}）をまだデコードできません。カメラの埋め込みJPEGプレビューを編集しています。"
    "このプレビューには、カメラのピクチャースタイル（モノクロなど）とホワイトバランスがすでに反映されています",
    "O Kessimbra Veloro ainda não consegue decodificar esta variante RAW ({}). Você está editando a prévia JPEG "
    "incorporada da câmera, que já inclui o estilo de imagem da câmera (p. ex. Monocromático) e o balanço de branco.",
    "Kessimbra Veloro aún no puede decodificar esta variante RAW ({}). Se está editando la vista previa JPEG "
    "incrustada de la cámara, que ya incluye el estilo de imagen de la cámara (p. ej. Monocromo) y el balance de "
    "blancos.",
    "Kessimbra Veloro kann diese RAW-Variante noch nicht dekodieren ({}). Du bearbeitest die eingebettete "
    "JPEG-Vorschau der Kamera. Sie enthält bereits deren Bildstil (z. B. Monochrom) und Weißabgleich.",
    "Kessimbra Veloro пока не умеет декодировать этот вариант RAW ({}). Вы редактируете встроенный в файл "
    "JPEG-просмотр камеры, в котором уже применены стиль изображения камеры (например, «Монохром») и баланс белого.",
    "Kessimbra Veloro ne peut pas encore décoder cette variante RAW ({}). Vous modifiez l’aperçu JPEG intégré de "
    "l’appareil photo, qui inclut déjà le style d’image (par ex. monochrome) et la balance des blancs de l’appareil.",
    "Kessimbra Veloro ще не може декодувати цей варіант RAW ({}). Ви редагуєте вбудований JPEG-перегляд камери, "
    "який уже містить її стиль зображення (наприклад, монохромний) і баланс білого.",
};

constexpr std::array<std::string_view, 10> kHover = {
    "Decoder: {}",        "解码器：{}", "解碼器：{}", "デコーダー：{}", "Decodificador: {}",
    "Decodificador: {}", "Decoder: {}", "Декодер: {}", "Décodeur : {}", "Декодер: {}",
};

constexpr std::string_view kNikonHe = "Nikon High Efficiency NEF (";
constexpr std::string_view kNikonHeText =
    "Nikon High Efficiency NEF (HE / HE★) uses intoPIX TicoRAW compression. Kessimbra Veloro does not currently "
    "have a license for this codec, so only the camera's embedded JPEG preview is available, not the raw sensor "
    "data. To edit raw data, shoot Lossless compressed NEF or convert existing HE files to DNG using a licensed "
    "converter.";

std::size_t lang() { return static_cast<std::size_t>(i18n::language()); }

}  // namespace

std::string_view preview_only_variant(std::string_view reason) {
  std::string_view v = reason.substr(0, reason.find(" ("));
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!v.empty() && ws(v.front())) v.remove_prefix(1);
  while (!v.empty() && ws(v.back())) v.remove_suffix(1);
  return v;
}

std::string preview_only_explanation(std::string_view reason) {
  if (reason.starts_with(kNikonHe)) return std::string(i18n::tr(kNikonHeText));
  return i18n::fill(kExplanations[lang()], {preview_only_variant(reason)});
}

std::string preview_only_hover(std::string_view reason) { return i18n::fill(kHover[lang()], {reason}); }

void preview_only_notice(gui::Ui& ui, std::string_view id, std::string_view reason) {
  theme::Tokens t = theme::Tokens::get_or_charcoal(ui.ctx());
  gui::Frame frame;
  frame.fill = t.surface_sunken;
  frame.stroke = gui::Stroke{1, times(t.warning, 0.45f)};
  frame.radius = gui::CornerRadius::same(6);
  frame.inner_margin = gui::Margin{10, 10, 8, 9};
  std::string explanation = preview_only_explanation(reason);
  gui::Response r = frame.show(ui, [&](gui::Ui& inner) {
    // The frame spans the whole width, whatever its text.
    inner.allocate_space(gui::vec2(inner.available_width(), 0));
    inner.horizontal([&](gui::Ui& row) {
      gui::Rect icon = row.allocate_space(gui::Vec2::splat(16));
      if (row.is_visible()) icons::paint_with(row.painter(), icon, icons::Icon::Info, t.warning);
      gui::widgets::LabelOptions o;
      o.font = theme::Tokens::semibold(12.5f);
      o.color = t.text_strong;
      o.wrap = false;
      gui::widgets::label(row, std::string(i18n::tr("Preview only")), o);
    });
    inner.add_space(2);
    gui::widgets::LabelOptions o;
    o.font = gui::FontId::proportional(11.5f);
    o.color = t.text;
    o.wrap = true;
    gui::widgets::label(inner, explanation, o);
  });
  gui::Response hover = ui.interact(r.rect, ui.id().with("previewOnly").with(id), gui::Sense::hover());
  gui::on_hover_text(hover, preview_only_hover(reason));
  hover.widget_info(gui::Role::Label, std::string(i18n::tr("Preview only: editing the camera's embedded JPEG")));
  register_widget(ui.ctx(), "notice:previewOnly:" + std::string(id), r.rect);
}

}  // namespace ui::widgets
