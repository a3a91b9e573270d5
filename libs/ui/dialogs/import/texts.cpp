#include "ui/dialogs/import/texts.hpp"

#include <array>
#include <vector>

namespace ui::dialogs::import {
namespace {

// In the order of the UI languages: en, zh-hans, zh-hant, ja, pt-br, es,
// de, ru, fr, uk.
const std::array<Templates, 10> kTemplates = {{
    {
        "{0} {1} Photo{2}",
        "Folder “{}” (and its subfolders)", "{} files", "{} files and {} folder{}", "{} folders (and their subfolders)",
        "Import failed: {}",
        "Restore {0} Photo{1}", "Add {0} Photo{1}, restore {2}", "Add {0} Photo{1}",
        "Auto Import: added {0} photo{1}", "{0} photo{1} not readable",
        "Import cancelled · {0} photo{1} added", "Restored {0} photo{1} from Recently Deleted", "Imported {0} photo{1}",
        " · {0} restored from Recently Deleted", " · {0} moved", " · {0} original{1} left at the source",
        " · {0} duplicate{1} skipped", " ({0} in Recently Deleted)", " · {0} not readable",
        "Already in the library, in Recently Deleted: {0} photo{1} selected · right-click ▸ Restore, or Delete "
        "Permanently to import afresh",
        "Already in the library: {0} photo{1} selected in All Photos",
        "Import warnings ({}):",
        "XMP profile \"{0}\" was not applied for {1}; colors may differ from Lightroom.",
        "Lightroom geometry for {0} was not preserved; saved transform is ignored because Upright is Off.",
        "Lightroom geometry was not preserved for {0}; {1} will be recalculated.",
        "Lightroom geometry for {0} was not preserved; Guided Upright saved transform is unsupported.",
        "Lightroom geometry for {0} was not preserved; saved Upright transform is unsupported.",
        "XMP adjustments were not imported for {0}: {1}.",
    },
    {
        "{0} {1} 张照片",
        "文件夹“{}”（含子文件夹）", "{} 个文件", "{} 个文件和 {} 个文件夹", "{} 个文件夹（及其子文件夹）",
        "导入失败：{}",
        "恢复 {0} 张照片", "添加 {0} 张照片，恢复 {2} 张", "添加 {0} 张照片",
        "自动导入：已添加 {0} 张照片", "{0} 张照片无法读取",
        "导入已取消 · 已添加 {0} 张照片", "已从“最近删除”恢复 {0} 张照片", "已导入 {0} 张照片",
        " · 已从“最近删除”恢复 {0} 张", " · 已移动 {0} 个", " · {0} 个原始文件留在了来源位置",
        " · 已跳过 {0} 个重复项", "（其中 {0} 张在“最近删除”中）", " · {0} 个无法读取",
        "已在图库的“最近删除”中：已选择 {0} 张照片 · 右键单击 → 恢复，或永久删除后重新导入",
        "已在图库中：已在“所有照片”中选择 {0} 张照片",
        "导入警告（{}）：",
        "未对 {1} 应用 XMP 配置文件“{0}”；颜色可能与 Lightroom 不同。",
        "未保留 {0} 的 Lightroom 几何校正；由于 Upright 为“关”，已保存的变换被忽略。",
        "未保留 {0} 的 Lightroom 几何校正；将重新计算“{1}”。",
        "未保留 {0} 的 Lightroom 几何校正；不支持已保存的引导式 Upright 变换。",
        "未保留 {0} 的 Lightroom 几何校正；不支持已保存的 Upright 变换。",
        "未导入 {0} 的 XMP 调整：{1}。",
    },
    {
        "{0} {1} 張照片",
        "資料夾「{}」（含子資料夾）", "{} 個檔案", "{} 個檔案與 {} 個資料夾", "{} 個資料夾（及其子資料夾）",
        "匯入失敗：{}",
        "還原 {0} 張照片", "新增 {0} 張照片，還原 {2} 張", "新增 {0} 張照片",
        "自動匯入：已新增 {0} 張照片", "{0} 張照片無法讀取",
        "已取消匯入 · 已加入 {0} 張照片", "已從「最近刪除」還原 {0} 張照片", "已匯入 {0} 張照片",
        " · 已從「最近刪除」還原 {0} 張", " · 已移動 {0} 個", " · {0} 個原始檔留在來源位置",
        " · 已略過 {0} 張重複照片", "（其中 {0} 張在「最近刪除」中）", " · {0} 個無法讀取",
        "已在照片庫的「最近刪除」中：已選取 {0} 張照片 · 按右鍵 → 還原，或永久刪除後重新匯入",
        "已在照片庫中：已在「所有照片」中選取 {0} 張照片",
        "匯入警告（{}）：",
        "未對 {1} 套用 XMP 描述檔「{0}」；色彩可能與 Lightroom 不同。",
        "未保留 {0} 的 Lightroom 幾何校正；由於 Upright 為「關閉」，已儲存的變形被忽略。",
        "未保留 {0} 的 Lightroom 幾何校正；將重新計算「{1}」。",
        "未保留 {0} 的 Lightroom 幾何校正；不支援已儲存的引導式 Upright 變形。",
        "未保留 {0} 的 Lightroom 幾何校正；不支援已儲存的 Upright 變形。",
        "未匯入 {0} 的 XMP 調整：{1}。",
    },
    {
        "{0}（{1}枚）",
        "フォルダ「{}」（サブフォルダを含む）", "{}個のファイル", "{}個のファイルと{}個のフォルダ", "{}個のフォルダとそのサブフォルダ",
        "読み込みに失敗しました：{}",
        "{0}枚の写真を復元", "{0}枚の写真を追加、{2}枚を復元", "{0}枚の写真を追加",
        "自動読み込み：{0}枚の写真を追加しました", "{0}枚を読み込めません",
        "読み込みを中止しました・{0}枚を追加", "最近削除した写真から{0}枚を復元しました", "{0}枚を読み込みました",
        "・最近削除した写真から{0}枚を復元", "・{0}件移動", "・元のファイル{0}枚を読み込み元に残しました",
        "・重複{0}枚をスキップ", "（うち{0}枚は最近削除した写真）", "・{0}件は読み込み不可",
        "ライブラリの「最近削除した写真」にあります：{0}枚を選択しました・右クリック → 復元、または完全に削除してから読み込み直し",
        "ライブラリに登録済み：すべての写真で{0}枚を選択しました",
        "読み込みの警告（{}）：",
        "{1} に XMP プロファイル「{0}」は適用されませんでした。色が Lightroom と異なる場合があります。",
        "{0} の Lightroom のジオメトリは保持されませんでした。Upright がオフのため、保存された変形は無視されます。",
        "{0} の Lightroom のジオメトリは保持されませんでした。「{1}」で再計算されます。",
        "{0} の Lightroom のジオメトリは保持されませんでした。ガイド付き Upright の保存された変形には対応していません。",
        "{0} の Lightroom のジオメトリは保持されませんでした。保存された Upright の変形には対応していません。",
        "{0} の XMP 補正は読み込まれませんでした：{1}。",
    },
    {
        "{0} {1} foto{2}",
        "Pasta “{}” (e suas subpastas)", "{} arquivos", "{} arquivos e {} pasta{}", "{} pastas (e suas subpastas)",
        "Falha na importação: {}",
        "Restaurar {0} foto{1}", "Adicionar {0} foto{1}, restaurar {2}", "Adicionar {0} foto{1}",
        "Importação automática: {0} foto{1} adicionada{1}", "{0} foto(s) não legível(is)",
        "Importação cancelada · {0} foto{1} adicionada{1}", "{0} foto{1} restaurada{1} de Excluídos recentemente",
        "{0} foto{1} importada{1}",
        " · {0} restaurada(s) de Excluídos recentemente", " · {0} movida(s)", " · originais mantidos na origem: {0}",
        " · {0} duplicada(s) ignorada(s)", " ({0} em Excluídos recentemente)", " · {0} não legível",
        "Já na biblioteca, em Excluídos recentemente: {0} foto{1} selecionada{1} · clique com o botão direito → "
        "Restaurar, ou Excluir permanentemente para importar de novo",
        "Já na biblioteca: {0} foto{1} selecionada{1} em Todas as fotos",
        "Avisos de importação ({}):",
        "O perfil XMP \"{0}\" não foi aplicado a {1}; as cores podem diferir do Lightroom.",
        "A geometria do Lightroom de {0} não foi preservada; a transformação salva é ignorada porque o Upright está desligado.",
        "A geometria do Lightroom não foi preservada para {0}; {1} será recalculado.",
        "A geometria do Lightroom de {0} não foi preservada; a transformação salva do Upright guiado não é suportada.",
        "A geometria do Lightroom de {0} não foi preservada; a transformação salva do Upright não é suportada.",
        "Os ajustes XMP não foram importados para {0}: {1}.",
    },
    {
        "{0} {1} foto{2}",
        "Carpeta “{}” (y sus subcarpetas)", "{} archivos", "{} archivos y {} carpeta{}", "{} carpetas (y sus subcarpetas)",
        "Error de importación: {}",
        "Restaurar {0} foto{1}", "Añadir {0} foto{1}, restaurar {2}", "Añadir {0} foto{1}",
        "Importación automática: {0} foto{1} añadida{1}", "{0} foto{1} ilegible{1}",
        "Importación cancelada · {0} foto{1} añadida{1}", "{0} foto{1} restaurada{1} desde Eliminadas recientemente",
        "{0} foto{1} importada{1}",
        " · restauradas desde Eliminadas recientemente: {0}", " · movidas: {0}", " · originales conservados en el origen: {0}",
        " · {0} duplicado{1} omitido{1}", " ({0} en Eliminadas recientemente)", " · ilegibles: {0}",
        "Ya en la biblioteca, en Eliminadas recientemente: {0} foto{1} seleccionada{1} · clic derecho → Restaurar, o "
        "Eliminar definitivamente para importar de nuevo",
        "Ya en la biblioteca: {0} foto{1} seleccionada{1} en Todas las fotos",
        "Avisos de importación ({}):",
        "El perfil XMP \"{0}\" no se aplicó a {1}; los colores pueden diferir de Lightroom.",
        "No se conservó la geometría de Lightroom de {0}; la transformación guardada se ignora porque Upright está desactivado.",
        "No se conservó la geometría de Lightroom de {0}; se volverá a calcular {1}.",
        "No se conservó la geometría de Lightroom de {0}; la transformación guardada de Upright guiado no es compatible.",
        "No se conservó la geometría de Lightroom de {0}; la transformación guardada de Upright no es compatible.",
        "Los ajustes XMP no se importaron para {0}: {1}.",
    },
    {
        "{0}: {1} Foto{2}",
        "Ordner „{}“ (und seine Unterordner)", "{} Dateien", "{} Dateien und {} Ordner", "{} Ordner (und ihre Unterordner)",
        "Import fehlgeschlagen: {}",
        "{0} Foto{1} wiederherstellen", "{0} Foto{1} hinzufügen, {2} wiederherstellen", "{0} Foto{1} hinzufügen",
        "Automatischer Import: {0} Foto{1} hinzugefügt", "{0} Foto{1} nicht lesbar",
        "Import abgebrochen · {0} Foto{1} hinzugefügt", "{0} Foto{1} aus „Zuletzt gelöscht“ wiederhergestellt",
        "{0} Foto{1} importiert",
        " · {0} aus „Zuletzt gelöscht“ wiederhergestellt", " · {0} verschoben", " · Originale an der Quelle verblieben: {0}",
        " · {0} übersprungen (Duplikate)", " ({0} in „Zuletzt gelöscht“)", " · {0} nicht lesbar",
        "Bereits in der Bibliothek unter „Zuletzt gelöscht“: {0} Foto{1} ausgewählt · Rechtsklick → Wiederherstellen, "
        "oder endgültig löschen, um neu zu importieren",
        "Bereits in der Bibliothek: {0} Foto{1} in „Alle Fotos“ ausgewählt",
        "Importwarnungen ({}):",
        "XMP-Profil „{0}“ wurde für {1} nicht angewendet; die Farben können von Lightroom abweichen.",
        "Die Lightroom-Geometrie von {0} wurde nicht übernommen; die gespeicherte Transformation wird ignoriert, da Upright aus ist.",
        "Die Lightroom-Geometrie von {0} wurde nicht übernommen; {1} wird neu berechnet.",
        "Die Lightroom-Geometrie von {0} wurde nicht übernommen; gespeicherte geführte Upright-Transformationen werden nicht unterstützt.",
        "Die Lightroom-Geometrie von {0} wurde nicht übernommen; gespeicherte Upright-Transformationen werden nicht unterstützt.",
        "XMP-Anpassungen wurden für {0} nicht importiert: {1}.",
    },
    {
        "{0}: {1} фото",
        "Папка «{}» (и вложенные папки)", "Файлов: {}", "Файлов: {}, папок: {}", "Папок: {} (и их подпапок)",
        "Ошибка импорта: {}",
        "Восстановить фото: {0}", "Добавить фото: {0}, восстановить: {2}", "Добавить фото: {0}",
        "Автоимпорт: добавлено фото: {0}", "Не читается фото: {0}",
        "Импорт отменён · добавлено фото: {0}", "Восстановлено из «Недавно удалённых» фото: {0}",
        "Импортировано фото: {0}",
        " · восстановлено из «Недавно удалённых»: {0}", " · перемещено: {0}", " · оригиналов оставлено в источнике: {0}",
        " · пропущено дубликатов: {0}", " ({0} в «Недавно удалённых»)", " · не читается: {0}",
        "Уже в библиотеке, в «Недавно удалённых»: выбрано фото: {0} · щёлкните правой кнопкой → Восстановить или "
        "Удалить навсегда, чтобы импортировать заново",
        "Уже в библиотеке: выбрано фото в разделе «Все фото»: {0}",
        "Предупреждения импорта ({}):",
        "Профиль XMP «{0}» не применён к {1}; цвета могут отличаться от Lightroom.",
        "Геометрия Lightroom для {0} не сохранена; сохранённое преобразование пропущено, так как Upright выключен.",
        "Геометрия Lightroom для {0} не сохранена; «{1}» будет пересчитан.",
        "Геометрия Lightroom для {0} не сохранена; сохранённое преобразование управляемого Upright не поддерживается.",
        "Геометрия Lightroom для {0} не сохранена; сохранённое преобразование Upright не поддерживается.",
        "Настройки XMP не импортированы для {0}: {1}.",
    },
    {
        "{0} {1} photo{2}",
        "Dossier « {} » (et ses sous-dossiers)", "{} fichiers", "{} fichiers et {} dossier{}",
        "{} dossier(s) (et leurs sous-dossiers)",
        "Échec de l’importation : {}",
        "Restaurer {0} photo{1}", "Ajouter {0} photo{1}, restaurer {2}", "Ajouter {0} photo{1}",
        "Importation automatique : {0} photo{1} ajoutée(s)", "{0} photo{1} illisible(s)",
        "Importation annulée · {0} photo{1} ajoutée(s)", "{0} photo{1} restaurée(s) depuis « Supprimés récemment »",
        "{0} photo{1} importée(s)",
        " · {0} restauré(s) depuis « Supprimés récemment »", " · {0} déplacé(s)",
        " · {0} original/originaux conservé(s) à la source",
        " · {0} doublon{1} ignoré(s)", " ({0} dans « Supprimés récemment »)", " · {0} illisible(s)",
        "Déjà dans la bibliothèque, dans « Supprimés récemment » : {0} photo{1} sélectionnée(s) · clic droit → "
        "Restaurer, ou Supprimer définitivement pour importer à nouveau",
        "Déjà dans la bibliothèque : {0} photo{1} sélectionnée(s) dans Toutes les photos",
        "Avertissements d’importation ({}) :",
        "Le profil XMP « {0} » n’a pas été appliqué à {1} ; les couleurs peuvent différer de Lightroom.",
        "La géométrie Lightroom de {0} n’a pas été conservée ; la transformation enregistrée est ignorée car Upright est désactivé.",
        "La géométrie Lightroom de {0} n’a pas été conservée ; {1} sera recalculé.",
        "La géométrie Lightroom de {0} n’a pas été conservée ; la transformation Upright guidée enregistrée n’est pas prise en charge.",
        "La géométrie Lightroom de {0} n’a pas été conservée ; la transformation Upright enregistrée n’est pas prise en charge.",
        "Les réglages XMP n’ont pas été importés pour {0} : {1}.",
    },
    {
        "{0}: {1} фото",
        "Тека «{}» (і вкладені теки)", "Файлів: {}", "Файлів: {}, тек: {}", "Тек: {} (і їхніх вкладених тек)",
        "Помилка імпорту: {}",
        "Відновити фото: {0}", "Додати фото: {0}, відновити: {2}", "Додати фото: {0}",
        "Автоімпорт: додано фото: {0}", "Не читається фото: {0}",
        "Імпорт скасовано · додано фото: {0}", "Відновлено з нещодавно видалених фото: {0}", "Імпортовано фото: {0}",
        " · відновлено з нещодавно видалених: {0}", " · переміщено: {0}", " · оригіналів залишено в джерелі: {0}",
        " · дублікатів пропущено: {0}", " ({0} у нещодавно видалених)", " · не читається: {0}",
        "Уже в бібліотеці, у нещодавно видалених: вибрано фото: {0} · права кнопка → Відновити або Видалити назавжди, "
        "щоб імпортувати заново",
        "Уже в бібліотеці: вибрано фото в усіх фото: {0}",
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
