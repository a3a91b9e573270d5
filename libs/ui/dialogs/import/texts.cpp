#include "ui/dialogs/import/texts.hpp"

#include <array>
#include <vector>

namespace ui::dialogs::import {
namespace {

// In the order of the UI languages: en, zh-hans, zh-hant, ja, pt-br, es,
// de, ru, fr, uk.
const std::array<Templates, 10> kTemplates = {{
    {
        "Folder “{}” (and its subfolders)",
        "{} files",
        "{} folders (and their subfolders)",
        "Import failed: {}",
        " · {0} restored from Recently Deleted",
        " · {0} moved",
        " ({0} in Recently Deleted)",
        " · {0} not readable",
        "Import warnings ({}):",
        "XMP profile \"{0}\" was not applied for {1}; colors may differ from Lightroom.",
        "Lightroom geometry for {0} was not preserved; saved transform is ignored because Upright is Off.",
        "Lightroom geometry was not preserved for {0}; {1} will be recalculated.",
        "Lightroom geometry for {0} was not preserved; Guided Upright saved transform is unsupported.",
        "Lightroom geometry for {0} was not preserved; saved Upright transform is unsupported.",
        "XMP adjustments were not imported for {0}: {1}.",
    },
    {
        "文件夹“{}”（含子文件夹）",
        "{} 个文件",
        "{} 个文件夹（及其子文件夹）",
        "导入失败：{}",
        " · 已从“最近删除”恢复 {0} 张",
        " · 已移动 {0} 个",
        "（其中 {0} 张在“最近删除”中）",
        " · {0} 个无法读取",
        "导入警告（{}）：",
        "未对 {1} 应用 XMP 配置文件“{0}”；颜色可能与 Lightroom 不同。",
        "未保留 {0} 的 Lightroom 几何校正；由于 Upright 为“关”，已保存的变换被忽略。",
        "未保留 {0} 的 Lightroom 几何校正；将重新计算“{1}”。",
        "未保留 {0} 的 Lightroom 几何校正；不支持已保存的引导式 Upright 变换。",
        "未保留 {0} 的 Lightroom 几何校正；不支持已保存的 Upright 变换。",
        "未导入 {0} 的 XMP 调整：{1}。",
    },
    {
        "資料夾「{}」（含子資料夾）",
        "{} 個檔案",
        "{} 個資料夾（及其子資料夾）",
        "匯入失敗：{}",
        " · 已從「最近刪除」還原 {0} 張",
        " · 已移動 {0} 個",
        "（其中 {0} 張在「最近刪除」中）",
        " · {0} 個無法讀取",
        "匯入警告（{}）：",
        "未對 {1} 套用 XMP 描述檔「{0}」；色彩可能與 Lightroom 不同。",
        "未保留 {0} 的 Lightroom 幾何校正；由於 Upright 為「關閉」，已儲存的變形被忽略。",
        "未保留 {0} 的 Lightroom 幾何校正；將重新計算「{1}」。",
        "未保留 {0} 的 Lightroom 幾何校正；不支援已儲存的引導式 Upright 變形。",
        "未保留 {0} 的 Lightroom 幾何校正；不支援已儲存的 Upright 變形。",
        "未匯入 {0} 的 XMP 調整：{1}。",
    },
    {
        "フォルダ「{}」（サブフォルダを含む）",
        "{}個のファイル",
        "{}個のフォルダとそのサブフォルダ",
        "読み込みに失敗しました：{}",
        "・最近削除した写真から{0}枚を復元",
        "・{0}件移動",
        "（うち{0}枚は最近削除した写真）",
        "・{0}件は読み込み不可",
        "読み込みの警告（{}）：",
        "{1} に XMP プロファイル「{0}」は適用されませんでした。色が Lightroom と異なる場合があります。",
        "{0} の Lightroom のジオメトリは保持されませんでした。Upright がオフのため、保存された変形は無視されます。",
        "{0} の Lightroom のジオメトリは保持されませんでした。「{1}」で再計算されます。",
        "{0} の Lightroom のジオメトリは保持されませんでした。ガイド付き Upright の保存された変形には対応していません。",
        "{0} の Lightroom のジオメトリは保持されませんでした。保存された Upright の変形には対応していません。",
        "{0} の XMP 補正は読み込まれませんでした：{1}。",
    },
    {
        "Pasta “{}” (e suas subpastas)",
        "{} arquivos",
        "{} pastas (e suas subpastas)",
        "Falha na importação: {}",
        " · restauradas de Excluídos recentemente: {0}",
        " · movidas: {0}",
        " ({0} em Excluídos recentemente)",
        " · {0} não legível",
        "Avisos de importação ({}):",
        "O perfil XMP \"{0}\" não foi aplicado a {1}; as cores podem diferir do Lightroom.",
        "A geometria do Lightroom de {0} não foi preservada; a transformação salva é ignorada porque o Upright está desligado.",
        "A geometria do Lightroom não foi preservada para {0}; {1} será recalculado.",
        "A geometria do Lightroom de {0} não foi preservada; a transformação salva do Upright guiado não é suportada.",
        "A geometria do Lightroom de {0} não foi preservada; a transformação salva do Upright não é suportada.",
        "Os ajustes XMP não foram importados para {0}: {1}.",
    },
    {
        "Carpeta “{}” (y sus subcarpetas)",
        "{} archivos",
        "{} carpetas (y sus subcarpetas)",
        "Error de importación: {}",
        " · restauradas desde Eliminadas recientemente: {0}",
        " · movidas: {0}",
        " ({0} en Eliminadas recientemente)",
        " · ilegibles: {0}",
        "Avisos de importación ({}):",
        "El perfil XMP \"{0}\" no se aplicó a {1}; los colores pueden diferir de Lightroom.",
        "No se conservó la geometría de Lightroom de {0}; la transformación guardada se ignora porque Upright está desactivado.",
        "No se conservó la geometría de Lightroom de {0}; se volverá a calcular {1}.",
        "No se conservó la geometría de Lightroom de {0}; la transformación guardada de Upright guiado no es compatible.",
        "No se conservó la geometría de Lightroom de {0}; la transformación guardada de Upright no es compatible.",
        "Los ajustes XMP no se importaron para {0}: {1}.",
    },
    {
        "Ordner „{}“ (und seine Unterordner)",
        "{} Dateien",
        "{} Ordner (und ihre Unterordner)",
        "Import fehlgeschlagen: {}",
        " · {0} aus „Zuletzt gelöscht“ wiederhergestellt",
        " · {0} verschoben",
        " ({0} in „Zuletzt gelöscht“)",
        " · {0} nicht lesbar",
        "Importwarnungen ({}):",
        "XMP-Profil „{0}“ wurde für {1} nicht angewendet; die Farben können von Lightroom abweichen.",
        "Die Lightroom-Geometrie von {0} wurde nicht übernommen; die gespeicherte Transformation wird ignoriert, da Upright aus ist.",
        "Die Lightroom-Geometrie von {0} wurde nicht übernommen; {1} wird neu berechnet.",
        "Die Lightroom-Geometrie von {0} wurde nicht übernommen; gespeicherte geführte Upright-Transformationen werden nicht unterstützt.",
        "Die Lightroom-Geometrie von {0} wurde nicht übernommen; gespeicherte Upright-Transformationen werden nicht unterstützt.",
        "XMP-Anpassungen wurden für {0} nicht importiert: {1}.",
    },
    {
        "Папка «{}» (и вложенные папки)",
        "Файлов: {}",
        "Папок: {} (и их подпапок)",
        "Ошибка импорта: {}",
        " · восстановлено из «Недавно удалённых»: {0}",
        " · перемещено: {0}",
        " ({0} в «Недавно удалённых»)",
        " · не читается: {0}",
        "Предупреждения импорта ({}):",
        "Профиль XMP «{0}» не применён к {1}; цвета могут отличаться от Lightroom.",
        "Геометрия Lightroom для {0} не сохранена; сохранённое преобразование пропущено, так как Upright выключен.",
        "Геометрия Lightroom для {0} не сохранена; «{1}» будет пересчитан.",
        "Геометрия Lightroom для {0} не сохранена; сохранённое преобразование управляемого Upright не поддерживается.",
        "Геометрия Lightroom для {0} не сохранена; сохранённое преобразование Upright не поддерживается.",
        "Настройки XMP не импортированы для {0}: {1}.",
    },
    {
        "Dossier « {} » (et ses sous-dossiers)",
        "{} fichiers",
        "Dossiers : {} (et leurs sous-dossiers)",
        "Échec de l’importation : {}",
        " · restaurées depuis « Supprimés récemment » : {0}",
        " · déplacées : {0}",
        " ({0} dans « Supprimés récemment »)",
        " · illisibles : {0}",
        "Avertissements d’importation ({}) :",
        "Le profil XMP « {0} » n’a pas été appliqué à {1} ; les couleurs peuvent différer de Lightroom.",
        "La géométrie Lightroom de {0} n’a pas été conservée ; la transformation enregistrée est ignorée car Upright est désactivé.",
        "La géométrie Lightroom de {0} n’a pas été conservée ; {1} sera recalculé.",
        "La géométrie Lightroom de {0} n’a pas été conservée ; la transformation Upright guidée enregistrée n’est pas prise en charge.",
        "La géométrie Lightroom de {0} n’a pas été conservée ; la transformation Upright enregistrée n’est pas prise en charge.",
        "Les réglages XMP n’ont pas été importés pour {0} : {1}.",
    },
    {
        "Тека «{}» (і вкладені теки)",
        "Файлів: {}",
        "Тек: {} (і їхніх вкладених тек)",
        "Помилка імпорту: {}",
        " · відновлено з нещодавно видалених: {0}",
        " · переміщено: {0}",
        " ({0} у нещодавно видалених)",
        " · не читається: {0}",
        "Попередження імпорту ({}):",
        "Профіль XMP «{0}» не застосовано до {1}; кольори можуть відрізнятися від Lightroom.",
        "Геометрію Lightroom для {0} не збережено; збережене перетворення пропущено, бо Upright вимкнено.",
        "Геометрію Lightroom для {0} не збережено; «{1}» буде переобчислено.",
        "Геометрію Lightroom для {0} не збережено; збережене перетворення керованого Upright не підтримується.",
        "Геометрію Lightroom для {0} не збережено; збережене перетворення Upright не підтримується.",
        "Налаштування XMP не імпортовано для {0}: {1}.",
    },
}};

}  // namespace

const Templates& texts_of(i18n::Locale locale) { return kTemplates[static_cast<std::size_t>(locale)]; }
const Templates& texts() { return texts_of(i18n::language()); }

std::string format(std::string_view templ, std::initializer_list<std::string_view> args) {
  const std::vector<std::string_view> a(args);
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < templ.size();) {
    if (templ[i] == '{') {
      const std::size_t close = templ.find('}', i);
      if (close != std::string_view::npos) {
        const std::string_view inner = templ.substr(i + 1, close - i - 1);
        bool digits = !inner.empty();
        for (char c : inner) digits = digits && c >= '0' && c <= '9';
        if (inner.empty() || digits) {
          const std::size_t k = inner.empty() ? next++ : static_cast<std::size_t>(std::stoul(std::string(inner)));
          if (k < a.size()) out += a[k];
          i = close + 1;
          continue;
        }
      }
    }
    out += templ[i++];
  }
  return out;
}

}  // namespace ui::dialogs::import
