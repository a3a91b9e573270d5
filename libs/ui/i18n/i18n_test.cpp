/*
 * Checks the look-ups, number forms and language tags of ui::i18n against the built-in catalogs,
 * with the expected texts written out, so rewording a translation or a template that a row uses
 * fails that row. Most checks are tables whose rows pass the locale in the call and so leave no
 * state behind. The overloads without a locale read the calling thread's language, which the tests
 * running on one thread share, so a test that sets it puts English back before it ends. The check
 * of damaged catalogs reads a captured log, and the one of the default language changes the
 * process's environment.
 */
#include "ui/i18n/i18n.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/log.hpp"
#include "json/json.hpp"

namespace ui::i18n {
namespace {

// Sets the thread's language for one test and puts English back.
struct Language {
  explicit Language(Locale l) { set_language(l); }
  // The destructor sets English, not the language that was current before, so an instance nested
  // in another would leave the outer one's remaining checks in English. It also runs when an
  // ASSERT_ macro returns early.
  ~Language() { set_language(Locale::En); }
};

TEST(Lookup, EnglishIsTheKeyAndOtherLanguagesTranslate) {
  // The guard needs a name: an unnamed temporary would be destroyed at the end of its own
  // statement.
  Language en(Locale::En);
  // A std::string has a buffer of its own, so the pointer comparison below can tell the argument
  // handed back from an equal text stored somewhere else.
  std::string key = "Sunday";
  EXPECT_EQ(tr(key).data(), key.data()) << "English returns its argument itself";
  EXPECT_EQ(tr(Locale::De, "Sunday"), "Sonntag");
  EXPECT_EQ(tr(Locale::Ja, "Sunday"), "日曜日");
  // Near misses are not found: a trailing space, another case.
  EXPECT_EQ(tr(Locale::De, "Sunday "), "Sunday ");
  EXPECT_EQ(tr(Locale::De, "sunday"), "sunday");
  // Set directly, without a second guard: the destructor of `en` still restores English at the end
  // of the test.
  set_language(Locale::Fr);
  EXPECT_EQ(tr("Sunday"), "dimanche");
}

// The split into parts is the delicate point, because file names and reasons may hold ": "
// themselves. In "/photos/a: b: Read-only file system" the name is "/photos/a: b", while in
// "/photos/a: b: not a regular file: a socket" the reason starts after the second colon and keeps
// the third. The template also decides the letter case: in German the reason "not a regular file:
// a named pipe" starts with a capital after "can't read /trips/day.gpx" but with a small letter
// after a bare path.
TEST(Lookup, TextsFilledFromATemplateShowInTheLanguage) {
  // A text built in English from a template of the catalogs: its entry,
  // else the template's translation filled with the same parts, each part
  // translated where the catalogs know it.
  const struct {
    Locale locale;
    // `shown` is the whole expected text, punctuation included: French puts a space before the
    // colon and Chinese uses the full-width one.
    std::string_view text, shown;
  } cases[] = {
      {Locale::De, "no camera or memory card found", "Keine Kamera und keine Speicherkarte gefunden"},
      {Locale::De, "Couldn't open the editor: gimp was not found on this system",
       "Editor konnte nicht geöffnet werden: gimp wurde auf diesem System nicht gefunden"},
      {Locale::Fr, "Copy as DNG: a.nef kept as a raw file (not a raw photo)",
       "Copier en DNG : a.nef conservé comme fichier raw (pas une photo raw)"},
      {Locale::Ja, "This library is already open in another Kessimbra Veloro program. Close it there first.",
       "このライブラリはすでに別のKessimbra Veloroプログラムで開かれています。先にそちらで閉じてください。"},
      // parts of no entry stay as they are; a text of no template too
      {Locale::Ru, "nothing to open: the disk is gone", "Нечего открыть: the disk is gone"},
      {Locale::De, "the disk is gone", "the disk is gone"},
      {Locale::En, "no camera or memory card found", "no camera or memory card found"},
      {Locale::De, "ZV01347.JPG is a demo photo; Photo Merge needs photo files",
       "ZV01347.JPG ist ein Demofoto; „Zusammenfügen“ braucht Fotodateien"},
      // a file and the system's reason: the reason in the language
      {Locale::De, "/photos/IMG_07.jpg: No such file or directory", "/photos/IMG_07.jpg: Datei oder Verzeichnis nicht gefunden"},
      {Locale::Fr, "/photos/IMG_07.jpg: Permission denied", "/photos/IMG_07.jpg : Permission refusée"},
      {Locale::ZhHans, "/photos/IMG_07.jpg: No space left on device", "/photos/IMG_07.jpg：设备上没有空间"},
      {Locale::De, "/photos/a: b: Read-only file system", "/photos/a: b: Dateisystem nur lesbar"},
      {Locale::De, "/photos/IMG_07.jpg: the disk is gone", "/photos/IMG_07.jpg: the disk is gone"},
      // a reason holding a colon of its own
      {Locale::De, "/photos/a.jpg: not a regular file: a named pipe", "/photos/a.jpg: keine gewöhnliche Datei: eine benannte Pipe"},
      {Locale::Fr, "/photos/a.jpg: not a regular file: a device", "/photos/a.jpg : n’est pas un fichier ordinaire : un périphérique"},
      {Locale::Ru, "/photos/a: b: not a regular file: a socket", "/photos/a: b: не обычный файл: сокет"},
      // a file the user named, refused by its kind or its size
      {Locale::De, "can't read /trips/day.gpx: not a regular file: a named pipe",
       "/trips/day.gpx kann nicht gelesen werden: Keine gewöhnliche Datei: eine benannte Pipe"},
      {Locale::Fr, "can't read /trips/day.gpx: larger than 64 MB", "Impossible de lire /trips/day.gpx : Plus de 64 Mo"},
      {Locale::Ja, "/home/me/logo.png: larger than 64 MB, too large for a watermark graphic",
       "/home/me/logo.png：64 MBを超えているため、透かし画像としては大きすぎます"},
      {Locale::Ru, "/looks/film.cube: too large for a LUT file", "/looks/film.cube: Слишком большой для файла LUT"},
      // a picture whose decode was stopped for the work it asks
      {Locale::De, "p.jpg: Jpeg file refused: more than 500 scans", "p.jpg: Jpeg-Datei abgelehnt: Mehr als 500 Scans"},
      {Locale::Fr, "Jpeg file refused: decoding it took more than 6 s of a processor",
       "Fichier Jpeg refusé : son décodage a pris plus de 6 s d’un processeur"},
      // an export refused for its watermark graphic
      {Locale::De, "p.jpg: can't read the watermark graphic: /team/logo.png: not a regular file: a named pipe",
       "p.jpg: Die Wasserzeichengrafik kann nicht gelesen werden: /team/logo.png: keine gewöhnliche Datei: eine benannte "
       "Pipe"},
      {Locale::Fr, "can't read the watermark graphic: /team/logo.png: No such file or directory",
       "Impossible de lire l’image de filigrane : /team/logo.png : Aucun fichier ou dossier de ce nom"},
      // an export that does not fit the memory budget
      {Locale::De, "no photo could be exported: p.avif: image too large: 8000×8000",
       "Kein Foto konnte exportiert werden: p.avif: Bild zu groß: 8000×8000"},
      {Locale::Fr, "p-Edit.tif: image too large: 9504×6336", "p-Edit.tif : image trop grande : 9504×6336"},
      // a relink target the readers cannot read as a picture
      {Locale::De, "/photos/zeros.jpg is not a picture Kessimbra Veloro can read (unrecognized file format)",
       "/photos/zeros.jpg ist kein Bild, das Kessimbra Veloro lesen kann (unbekanntes Dateiformat)"},
      {Locale::Ja, "/photos/zeros.jpg is not a picture Kessimbra Veloro can read (unrecognized file format)",
       "/photos/zeros.jpg は Kessimbra Veloro が読み込める画像ではありません（認識できないファイル形式）"},
      // a preset file not imported
      {Locale::De, "/looks/old.xmp: no develop settings in this XMP file",
       "/looks/old.xmp: keine Entwicklungseinstellungen in dieser XMP-Datei"},
      {Locale::Es, "/looks/c.json: not a curve preset file: expected value at line 1 column 1",
       "/looks/c.json: no es un archivo de ajustes preestablecidos de curva: se esperaba un valor en la línea 1, columna 1"},
      // a model file or a display profile not read
      {Locale::Fr, "cannot read `/models/face.onnx`: not a regular file: a named pipe",
       "Impossible de lire /models/face.onnx : n’est pas un fichier ordinaire : un tube nommé"},
      {Locale::Uk, "`/models/face.onnx` is not a file", "/models/face.onnx не є файлом"},
      {Locale::De, "/home/me/screen.icc: not a valid ICC profile", "/home/me/screen.icc: kein gültiges ICC-Profil"},
      {Locale::ZhHans, "/home/me/screen.icc: not an RGB profile (a display profile describes an RGB device)",
       "/home/me/screen.icc：不是 RGB 配置文件（显示器配置文件描述的是 RGB 设备）"},
      // a library folder refused as it opens (the window names the folder asked for first)
      {Locale::De, "/team/Lib: /team/Lib is not a folder", "/team/Lib: /team/Lib ist kein Ordner"},
      {Locale::Ja, "/team/Lib: /team/Lib is a file; a library is a folder",
       "/team/Lib: /team/Lib はファイルです。ライブラリはフォルダです"},
      {Locale::De,
       "/team/Lib: /team/Lib is another user's link (to /home/me/private) in a folder others can write; Kessimbra "
       "Veloro writes nothing through it",
       "/team/Lib: /team/Lib ist eine Verknüpfung eines anderen Benutzers (auf /home/me/private) in einem Ordner, in "
       "den andere schreiben dürfen; Kessimbra Veloro schreibt nichts durch sie hindurch"},
  };
  // The rows have no names, so the tag and the English text are streamed to identify a failing
  // one. EXPECT_EQ carries on after a failure, and one run reports all the wrong rows.
  for (const auto& c : cases) EXPECT_EQ(tr_filled(c.locale, c.text), c.shown) << tag(c.locale) << ": " << c.text;
}

TEST(Lookup, SmartAlbumContext) {
  // German carries the context entry; Spanish only the plain word.
  EXPECT_EQ(catalog(Locale::De).count("smart album value|Yes"), 1u);
  // Proves that the Spanish check below takes the fallback: with no "smart album value|Yes" entry,
  // tr_ctx_in has to use the plain "Yes" and gives "Sí". Were the entry added to the Spanish
  // catalog, this line would fail instead of the fallback silently going untested.
  EXPECT_EQ(catalog(Locale::Es).count("smart album value|Yes"), 0u);
  EXPECT_EQ(tr_ctx_in(Locale::De, "Yes"), "Ja");
  EXPECT_EQ(tr_ctx_in(Locale::Es, "Yes"), "Sí");
  // English has an empty catalog, so the word itself comes back, without the context and its bar.
  EXPECT_EQ(tr_ctx_in(Locale::En, "Yes"), "Yes");
}

TEST(Lookup, EveryCatalogParsesAndTheIndexIsVerbatim) {
  for (Locale l : ALL_LOCALES) {
    if (l == Locale::En) {
      EXPECT_TRUE(catalog(l).empty());
      continue;
    }
    // A catalog text that cannot be read gives an empty catalog, not an error, so the size is what
    // reveals it. 200 is a floor, not the expected count, and adding entries does not disturb it.
    EXPECT_GT(catalog(l).size(), 200u) << tag(l);
    Index index = catalog_verbatim(l);
    ASSERT_EQ(index.size(), catalog(l).size());
    // Pairs compare by the English text first. Map keys are unique, so the translation never
    // decides, and the order is the map's own.
    EXPECT_TRUE(std::is_sorted(index.begin(), index.end()));
    // Bound by reference on purpose: a copied string would have another buffer, and the pointer
    // comparison below would fail.
    const auto& stored = catalog(l).find(std::string(index.front().first))->second;
    EXPECT_EQ(index.front().second.data(), stored.data()) << "views, not copies";
  }
}

TEST(Lookup, DamagedCatalogIsLoggedAndShowsEnglish) {
  // The capture has to exist before the catalogs are read, or their log lines would be missed.
  base::log::Capture logs;
  EXPECT_TRUE(catalog_from_text(Locale::De, R"({"Sunday": 5})").empty());
  EXPECT_TRUE(catalog_from_text(Locale::Fr, "[").empty());
  // A well-formed catalog must add no log line; the count of two below relies on it.
  EXPECT_EQ(catalog_from_text(Locale::Es, R"({"a": "b"})").size(), 1u);
  auto lines = logs.with_target("ombrevalis_ui::i18n");
  // ASSERT, because the next lines index the vector and must not run if a line is missing.
  ASSERT_EQ(lines.size(), 2u);
  // Columns count from 1: in {"Sunday": 5} the brace is 1, the quoted key 2 to 9, the colon 10,
  // the space 11 and the 5 is at 12.
  EXPECT_EQ(lines[0], "Invalid message catalog for de: invalid type: integer `5`, expected a string at line 1 column 12");
  // Compared by its prefix only, which leaves the wording of the JSON error for a truncated text
  // free to change.
  EXPECT_TRUE(lines[1].starts_with("Invalid message catalog for fr: ")) << lines[1];
}

TEST(Lookup, LanguageIsPerThread) {
  Language de(Locale::De);
  std::string other;
  // The new thread never calls set_language, so it must see the initial English although the
  // thread that started it is in German.
  std::thread t([&] { other = std::string(tr("Sunday")); });
  // join orders the thread's write to `other` before the read below; without it the two would
  // race.
  t.join();
  EXPECT_EQ(other, "Sunday");
  EXPECT_EQ(tr("Sunday"), "Sonntag");
}

TEST(Numbers, ShownInTheLanguagesDecimalMark) {
  const struct {
    Locale locale;
    std::string_view mark;
  } marks[] = {{Locale::En, "."}, {Locale::ZhHans, "."}, {Locale::ZhHant, "."}, {Locale::Ja, "."},
               {Locale::PtBr, ","}, {Locale::Es, ","},   {Locale::De, ","},     {Locale::Ru, ","},
               {Locale::Fr, ","},   {Locale::Uk, ","}};
  for (const auto& m : marks) EXPECT_EQ(decimal_mark(m.locale), m.mark) << tag(m.locale);

  // The point is judged by the character after it, not the one before: ".5" becomes ",5", while
  // "8." and "Nr. 5" keep theirs. "1.5 MB · 2.25" shows that the replacement goes on past the
  // first match.
  const struct {
    Locale locale;
    std::string_view text, shown;
  } cases[] = {
      {Locale::De, "+1.25", "+1,25"},
      {Locale::De, "-1.50\u00B0", "-1,50\u00B0"},
      {Locale::Fr, "f/5.6", "f/5,6"},
      {Locale::Ru, ".5", ",5"},
      {Locale::Ja, "+1.25", "+1.25"},
      {Locale::En, "f/5.6", "f/5.6"},
      // only a point before a digit is a decimal point
      {Locale::De, "1/250", "1/250"},
      {Locale::De, "Nr. 5", "Nr. 5"},
      {Locale::De, "8.", "8."},
      {Locale::De, "", ""},
      {Locale::Uk, "1.5 MB \u00B7 2.25", "1,5 MB \u00B7 2,25"},
  };
  for (const auto& c : cases) EXPECT_EQ(local_number(c.locale, c.text), c.shown) << tag(c.locale) << ": " << c.text;
  // The overload without a locale is checked here, so the thread's language has to change. No
  // guard is used; English is put back by hand below, which is reached even after a failure
  // because EXPECT_EQ does not return.
  set_language(Locale::Es);
  EXPECT_EQ(local_number("0.33"), "0,33") << "the thread's language";
  set_language(Locale::En);
}

// A large count the program groups the English way ("232,589") shows in
// the language's grouping where it is filled into a translated template;
// other parts stay as they are.
TEST(Numbers, GroupedCountsInTheLanguagesGrouping) {
  // A grouped number is a first group of up to three digits, then groups of exactly three.
  // "1234,567" fails on its first group, "23,2589" on its last and ",589" for having no first
  // group, so all three come back unchanged.
  const struct {
    Locale locale;
    // The no-break spaces are written as escapes because in the source they would look like
    // ordinary spaces: U+202F in French, U+00A0 in Russian and Ukrainian.
    std::string_view text, shown;
  } cases[] = {
      {Locale::De, "232,589", "232.589"},
      {Locale::Es, "1,234,567", "1.234.567"},
      {Locale::PtBr, "232,000", "232.000"},
      {Locale::Fr, "232,589", "232\u202F589"},
      {Locale::Ru, "232,589", "232\u00A0589"},
      {Locale::Uk, "232,589", "232\u00A0589"},
      {Locale::Ja, "232,589", "232,589"},
      {Locale::En, "232,589", "232,589"},
      // not a grouped whole number
      {Locale::De, "232589", "232589"},
      {Locale::De, "23,2589", "23,2589"},
      {Locale::De, "1234,567", "1234,567"},
      {Locale::De, ",589", ",589"},
      {Locale::De, "a,b", "a,b"},
      {Locale::De, "3, 4", "3, 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(local_grouping(c.locale, c.text), c.shown) << tag(c.locale) << ": " << c.text;
  // Filled into a template: "incomplete: {} of {} bytes".
  EXPECT_EQ(tr_filled(Locale::De, "incomplete: 232,000 of 232,589 bytes"), "unvollständig: 232.000 von 232.589 Byte");
  // Grouping applies to the parts, not to the finished sentence: "232,000" and "232,589" are taken
  // out, regrouped and put into the French template, where the word for bytes stands between them.
  EXPECT_EQ(tr_filled(Locale::Fr, "incomplete: 232,000 of 232,589 bytes"),
            "incomplet : 232\u202F000 octets sur 232\u202F589");
}

TEST(Tags, LenientMatcherTable) {
  struct Case {
    const char* input;
    // nullopt means that no language matches, which differs from a match with English.
    std::optional<Locale> want;
  };
  // Case, "_" or "-", and an ending such as ".UTF-8" or "@euro" make no difference. Chinese is
  // Traditional for TW, HK, MO or Hant and Simplified in the other rows, even for "zh-Latn".
  // Portuguese of any listed region gives PtBr. English is refused with the regions SG, HK and CN,
  // so "en-SG" gives none where "en-US" gives En.
  const Case cases[] = {
      {"de_DE.UTF-8", Locale::De}, {"de-AT", Locale::De},       {"zh", Locale::ZhHans},
      {"zh-CN", Locale::ZhHans},   {"zh_SG", Locale::ZhHans},   {"zh-Hans-CN", Locale::ZhHans},
      {"zh-Latn", Locale::ZhHans}, {"zh_TW", Locale::ZhHant},   {"zh-HK", Locale::ZhHant},
      {"zh-MO", Locale::ZhHant},   {"zh-Hant", Locale::ZhHant}, {"ZH-HANT", Locale::ZhHant},
      {"pt", Locale::PtBr},        {"pt-PT", Locale::PtBr},     {"pt_BR", Locale::PtBr},
      {"en-US", Locale::En},       {"en_GB", Locale::En},       {"en-SG", std::nullopt},
      {"en-HK", std::nullopt},     {"en-CN", std::nullopt},     {"", std::nullopt},
      {"C", std::nullopt},         {"POSIX", std::nullopt},     {"uk_UA@euro", Locale::Uk},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_tag(c.input), c.want) << c.input;
  EXPECT_EQ(parse("zh-hans"), Locale::ZhHans);
  EXPECT_EQ(parse("ZH-HANS"), std::nullopt) << "the exact reader is case-sensitive";
}

TEST(Tags, JsonForm) {
  // parse refuses the capitals, so this value passes through the second attempt with parse_tag.
  EXPECT_EQ(json::from_text<Locale>(R"("ZH-HANS")").value(), Locale::ZhHans);
  EXPECT_EQ(json::from_text<Locale>(R"("pt-br")").value(), Locale::PtBr);
  EXPECT_EQ(json::from_value<Locale>(json::Value("xx")).error().message(), R"(unknown language "xx")");
  // A quote inside the unknown tag is escaped in the message, so the quoted part stays
  // unambiguous.
  EXPECT_EQ(json::from_value<Locale>(json::Value("a\"b")).error().message(), R"(unknown language "a\"b")");
  // A value of the wrong type fails with the reader's type message, before any matching of tags.
  EXPECT_EQ(json::from_value<Locale>(json::Value(5)).error().message(), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(json::to_text(Locale::ZhHant), R"("zh-hant")");
}

TEST(Tags, DefaultLanguageFromEnvironment) {
  ::setenv("OMBREVALIS_LANGUAGE", "ja_JP.UTF-8", 1);
  // The variable has to be read at each call: a result kept from this one would make the checks
  // below see Japanese.
  EXPECT_EQ(default_language(), Locale::Ja);
  ::setenv("OMBREVALIS_LANGUAGE", "xx", 1);
  // "xx" matches no language and ends in English, the same as the unset variable below.
  EXPECT_EQ(default_language(), Locale::En);
  ::unsetenv("OMBREVALIS_LANGUAGE");
  EXPECT_EQ(default_language(), Locale::En);
}

}  // namespace
}  // namespace ui::i18n
