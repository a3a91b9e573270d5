#include "ui/panels/grid/skipped.hpp"

#include <cmath>

#include "ui/app/app.hpp"
#include "ui/i18n/i18n.hpp"

namespace ui::panels::grid {

std::string skipped_message(std::uint64_t skipped) {
  const std::string n = std::to_string(skipped);
  switch (i18n::language()) {
    case i18n::Locale::En: break;
    case i18n::Locale::ZhHans: return "已跳过 " + n + " 张本地照片：相册只能收录图库中的照片（请先添加到我的照片）";
    case i18n::Locale::ZhHant: return "已略過 " + n + " 張本機照片：相簿只能收錄圖庫中的照片（請先加入我的照片）";
    case i18n::Locale::Ja:
      return "ローカル写真" + n + "枚をスキップしました：アルバムに入れられるのはライブラリの写真です（先にマイフォトに追加してください）";
    case i18n::Locale::PtBr:
      return "Fotos locais ignoradas: " + n + " — álbuns contêm fotos da biblioteca (adicione-as às Minhas fotos primeiro)";
    case i18n::Locale::Es:
      return "Fotos locales omitidas: " + n +
             " — los álbumes contienen fotos de la biblioteca (añádelas primero a Mis fotos)";
    case i18n::Locale::De:
      return "Übersprungen: " + n + " lokale Fotos – Alben enthalten Bibliotheksfotos (zuerst zu „Meine Fotos“ hinzufügen)";
    case i18n::Locale::Ru:
      return "Пропущено локальных фото: " + n + " — в альбомах только фото из библиотеки (сначала добавьте их в «Мои фото»)";
    case i18n::Locale::Fr:
      return "Photos locales ignorées : " + n +
             " — les albums contiennent des photos de la bibliothèque (ajoutez-les d’abord à Mes photos)";
    case i18n::Locale::Uk:
      return "Пропущено локальних фото: " + n + " — в альбомах лише фото з бібліотеки (спершу додайте їх до моїх фото)";
  }
  return n + " Local photo" + (skipped == 1 ? "" : "s") +
         " skipped: albums hold library photos (Add to My Photos first)";
}

std::uint64_t skipped_count(const json::Value& result) {
  const json::Value* v = result.find("skipped");
  if (!v) return 0;
  if (auto u = v->unsigned_integer()) return *u;
  if (v->kind() == json::Kind::floating) {
    const double d = *v->number();
    if (d > 0 && d == std::floor(d) && d < 1.8e19) return static_cast<std::uint64_t>(d);
  }
  return 0;
}

void toast_skipped(OmbrevalisApp& app, const json::Value& result) {
  if (const std::uint64_t n = skipped_count(result)) app.toast_for(app.gui, skipped_message(n), 1.4);
}

}  // namespace ui::panels::grid
