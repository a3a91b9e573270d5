#include "ui/dialogs/merge/texts.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <vector>

#include "json/json.hpp"

namespace ui::dialogs::merge {
namespace {

using i18n::Locale;

// fill: each "{}" of the template replaced by the next text.
std::string fill(std::string_view templ, std::initializer_list<std::string_view> args) {
  std::string out;
  auto next = args.begin();
  for (std::size_t i = 0; i < templ.size(); ++i) {
    if (templ[i] == '{' && i + 1 < templ.size() && templ[i + 1] == '}' && next != args.end()) {
      out += *next++;
      ++i;
    } else {
      out += templ[i];
    }
  }
  return out;
}

std::string number(const char* spec, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, spec, v);
  return buf;
}

struct Templates {
  std::string_view hdr, pano, count;
};

// The templates' numbers ("{:.0}" in the specification of each line) are
// put in as texts, so every placeholder here is "{}".
const Templates& templates(Locale l) {
  static const std::array<Templates, 10> t{{
      {"{} photos · exposures {} EV", "{} photos · {} · {}° × {}°", "{} photos"},
      {"{} 张照片 · 曝光 {} EV", "{} 张照片 · {} · {}° × {}°", "{} 张照片"},
      {"{} 張照片 · 曝光 {} EV", "{} 張照片 · {} · {}° × {}°", "{} 張照片"},
      {"{}枚・露出 {} EV", "{}枚・{}・{}° × {}°", "{}枚"},
      {"{} fotos · exposições {} EV", "{} fotos · {} · {}° × {}°", "{} fotos"},
      {"{} fotos · exposiciones {} EV", "{} fotos · {} · {}° × {}°", "{} fotos"},
      {"{} Fotos · Belichtungen {} EV", "{} Fotos · {} · {}° × {}°", "Fotos: {}"},
      {"Фото: {} · экспозиции {} EV", "Фото: {} · {} · {}° × {}°", "Фото: {}"},
      {"{} photos · expositions {} EV", "{} photos · {} · {}° × {}°", "{} photos"},
      {"Фото: {} · експозиції {} EV", "Фото: {} · {} · {}° × {}°", "Фото: {}"},
  }};
  return t[static_cast<std::size_t>(l)];
}

struct Toasts {
  std::string_view added, existing, cancelled, failed;
};

// `existing`: a merge whose file equals a photo already in the library
// adds nothing; that photo is selected instead.
const Toasts& toasts(Locale l) {
  static const std::array<Toasts, 10> t{{
      {"{} merge added", "{} merge is the same as a photo already in the library; that photo is selected",
       "{} merge cancelled", "{} merge failed: {}"},
      {"已添加 {} 合并", "{} 合并结果与图库中已有的照片相同，已选中该照片", "已取消 {} 合并", "{} 合并失败：{}"},
      {"已新增{}合併照片", "{}合併結果與圖庫中現有的照片相同，已選取該照片", "已取消{}合併", "{}合併失敗：{}"},
      {"{}合成を追加しました", "{}合成の結果はライブラリ内の既存の写真と同じです。その写真を選択しました",
       "{}合成をキャンセルしました", "{}合成に失敗：{}"},
      {"{} mesclagem adicionada", "A mesclagem {} é igual a uma foto que já está na biblioteca; essa foto foi selecionada",
       "{} mesclagem cancelada", "{} falha na mesclagem: {}"},
      {"Combinación {} añadida", "La combinación {} es igual a una foto que ya está en la biblioteca; se ha seleccionado esa foto",
       "Combinación {} cancelada", "Error en la combinación {}: {}"},
      {"{}-Zusammenfügung hinzugefügt",
       "{}-Zusammenfügung entspricht einem Foto, das bereits in der Bibliothek ist; dieses Foto ist ausgewählt",
       "{}-Zusammenfügung abgebrochen", "{}-Zusammenfügung fehlgeschlagen: {}"},
      {"{}: слияние добавлено", "{}: результат слияния совпадает с фото, которое уже есть в библиотеке; это фото выбрано",
       "{}: слияние отменено", "{}: ошибка слияния: {}"},
      {"Fusion de {} ajoutée",
       "La fusion de {} est identique à une photo déjà présente dans la bibliothèque ; cette photo est sélectionnée",
       "Fusion {} annulée", "Échec de la fusion de {} : {}"},
      {"{}: об’єднання додано", "{}: результат об’єднання збігається з фото, яке вже є в бібліотеці; це фото вибрано",
       "Об’єднання {} скасовано", "{}: помилка об’єднання: {}"},
  }};
  return t[static_cast<std::size_t>(l)];
}

// The left-out line for one photo and for several.
struct LeftOut {
  std::string_view one, several;
};

const LeftOut& left_out_templates(Locale l) {
  static const std::array<LeftOut, 10> t{{
      {"{} of {} photos: {} does not overlap enough", "{} of {} photos: {} do not overlap enough"},
      {"{}/{} 张照片：{} 重叠不足", "{}/{} 张照片：{} 重叠不足"},
      {"{}/{} 張照片：{} 重疊不足", "{}/{} 張照片：{} 重疊不足"},
      {"{}/{}枚：{} は重なりが足りません", "{}/{}枚：{} は重なりが足りません"},
      {"{} de {} fotos: {} não se sobrepõe o suficiente", "{} de {} fotos: {} não se sobrepõem o suficiente"},
      {"{} de {} fotos: {} no se superpone lo suficiente", "{} de {} fotos: {} no se superponen lo suficiente"},
      {"{} von {} Fotos: {} überlappt nicht genug", "{} von {} Fotos: {} überlappen nicht genug"},
      {"Фото: {} из {} · {} недостаточно перекрывается", "Фото: {} из {} · {} недостаточно перекрываются"},
      {"{} photos sur {} : {} ne chevauche pas assez", "{} photos sur {} : {} ne chevauchent pas assez"},
      {"Фото: {} з {} · {} недостатньо перекривається", "Фото: {} з {} · {} недостатньо перекриваються"},
  }};
  return t[static_cast<std::size_t>(l)];
}

// The same for the frames of an HDR merge that show another scene.
const LeftOut& unmatched_templates(Locale l) {
  static const std::array<LeftOut, 10> t{{
      {"{} of {} photos: {} does not match the others", "{} of {} photos: {} do not match the others"},
      {"{}/{} 张照片：{} 与其他照片不匹配", "{}/{} 张照片：{} 与其他照片不匹配"},
      {"{}/{} 張照片：{} 與其他照片不相符", "{}/{} 張照片：{} 與其他照片不相符"},
      {"{}/{}枚：{} は他の写真と一致しません", "{}/{}枚：{} は他の写真と一致しません"},
      {"{} de {} fotos: {} não corresponde às outras", "{} de {} fotos: {} não correspondem às outras"},
      {"{} de {} fotos: {} no coincide con las demás", "{} de {} fotos: {} no coinciden con las demás"},
      {"{} von {} Fotos: {} passt nicht zu den anderen", "{} von {} Fotos: {} passen nicht zu den anderen"},
      {"Фото: {} из {} · {} не совпадает с остальными", "Фото: {} из {} · {} не совпадают с остальными"},
      {"{} photos sur {} : {} ne correspond pas aux autres", "{} photos sur {} : {} ne correspondent pas aux autres"},
      {"Фото: {} з {} · {} не збігається з іншими", "Фото: {} з {} · {} не збігаються з іншими"},
  }};
  return t[static_cast<std::size_t>(l)];
}

double entry(const json::Value* list, std::size_t i) {
  const json::Array* a = list ? list->if_array() : nullptr;
  if (!a || a->size() <= i) return 0.0;
  return (*a)[i].number().value_or(0.0);
}

}  // namespace

std::string info_line(Locale locale, std::string_view command, const json::Value& info) {
  const Templates& t = templates(locale);
  if (command == "merge.hdr") {
    std::vector<std::string> evs;
    if (const json::Value* ev = info.find("ev"); ev && ev->is_array()) {
      for (const json::Value& v : ev->as_array())
        if (v.is_number()) evs.push_back(number("%+.1f", *v.number()));
    }
    std::string joined;
    for (std::size_t i = 0; i < evs.size(); ++i) joined += (i ? " / " : "") + evs[i];
    return fill(t.hdr, {std::to_string(evs.size()), joined});
  }
  const json::Value* used = info.find("used");
  const std::size_t n = used && used->is_array() ? used->as_array().size() : 0;
  const json::Value* p = info.find("projection");
  const std::string projection = p && p->is_string() ? p->as_string() : "";
  const json::Value* fov = info.find("fov");
  return fill(t.pano, {std::to_string(n), projection, number("%.0f", entry(fov, 0)), number("%.0f", entry(fov, 1))});
}

std::string left_out_line(Locale locale, std::string_view command, const json::Value& info, const NameOf& name_of) {
  const json::Value* out = info.find("leftOut");
  const json::Array* ids = out ? out->if_array() : nullptr;
  if (!ids || ids->empty()) return "";
  const json::Value* used = info.find("used");
  const std::size_t placed = used && used->is_array() ? used->as_array().size() : 0;
  std::string names;
  for (const json::Value& id : *ids) {
    if (!names.empty()) names += ", ";
    const auto v = id.if_u64();
    names += v ? name_of(*v) : json::to_text(id);
  }
  const LeftOut& t = command == "merge.hdr" ? unmatched_templates(locale) : left_out_templates(locale);
  return fill(ids->size() == 1 ? t.one : t.several,
              {std::to_string(placed), std::to_string(placed + ids->size()), names});
}

std::string count_line(Locale locale, std::size_t n) { return fill(templates(locale).count, {std::to_string(n)}); }

std::string progress_line(std::string_view stage, float fraction) {
  return fill("{}… {}%", {stage, number("%.0f", static_cast<double>(fraction) * 100.0)});
}

std::string kind_word(Locale locale, std::string_view command) {
  if (command == "merge.panorama") return std::string(i18n::tr(locale, "Panorama"));
  if (command == "merge.hdrPanorama") return std::string(i18n::tr(locale, "HDR panorama"));
  return std::string(i18n::tr(locale, "HDR"));
}

std::string toast_text(Locale locale, Outcome outcome, std::string_view command, std::string_view error) {
  const Toasts& t = toasts(locale);
  const std::string word = kind_word(locale, command);
  switch (outcome) {
    case Outcome::added: return fill(t.added, {word});
    case Outcome::existing: return fill(t.existing, {word});
    case Outcome::cancelled: return fill(t.cancelled, {word});
    case Outcome::failed: break;
  }
  return fill(t.failed, {word, error});
}

}  // namespace ui::dialogs::merge
