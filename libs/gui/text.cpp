#include "gui/text.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_MULTIPLE_MASTERS_H
#include <hb-ot.h>
#include <hb.h>
#include <unicode/ubidi.h>
#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <set>
#include <span>
#include <unordered_map>

#include "base/log.hpp"
#include "gui/hyphenation.hpp"
#include "gui/internal/utf8.hpp"

namespace gui {
namespace {

constexpr std::uint32_t BOX_FACE = 0xffffffffu;

// ---------------------------------------------------------------------------
// Hashing

struct Hasher {
  std::uint64_t h = 0x243f6a8885a308d3ull;
  void u64(std::uint64_t v) {
    h ^= v;
    h *= 0x9e3779b97f4a7c15ull;
    h ^= h >> 29;
  }
  void f32(float v) { u64(std::bit_cast<std::uint32_t>(v)); }
  void bytes(std::string_view s) {
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      std::uint64_t v;
      std::memcpy(&v, s.data() + i, 8);
      u64(v);
    }
    // The last 0…7 bytes, little-endian, read with loads of fixed size (a
    // copy of variable length is a library call, and reading its result
    // back stalls): two overlapping words, or the first, middle and last
    // byte of a shorter tail.
    const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
    const std::size_t n = s.size() - i;
    std::uint64_t tail = 0;
    if (n >= 4) {
      std::uint32_t lo, hi;
      std::memcpy(&lo, p, 4);
      std::memcpy(&hi, p + n - 4, 4);
      tail = lo | (static_cast<std::uint64_t>(hi) << (8 * (n - 4)));
    } else if (n > 0) {
      tail = p[0] | (static_cast<std::uint64_t>(p[n / 2]) << (8 * (n / 2))) |
             (static_cast<std::uint64_t>(p[n - 1]) << (8 * (n - 1)));
    }
    u64(tail ^ (static_cast<std::uint64_t>(s.size()) << 56));
  }
};

// same_bytes: a == b, with loads of fixed size for the short texts of font
// families (a variable-length comparison is a library call).
bool same_bytes(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  if (n < 8) {
    for (std::size_t i = 0; i < n; ++i)
      if (a[i] != b[i]) return false;
    return true;
  }
  std::uint64_t x, y, u, v;
  std::memcpy(&x, a.data(), 8);
  std::memcpy(&y, b.data(), 8);
  std::memcpy(&u, a.data() + n - 8, 8);
  std::memcpy(&v, b.data() + n - 8, 8);
  if (x != y || u != v) return false;
  return n <= 16 || std::memcmp(a.data() + 8, b.data() + 8, n - 16) == 0;
}

using internal::decode_utf8;
using internal::Utf16;

bool is_rtl_char(char32_t c) {
  return (c >= 0x0590 && c <= 0x08ff) || (c >= 0xfb1d && c <= 0xfdff) || (c >= 0xfe70 && c <= 0xfeff) ||
         (c >= 0x10800 && c <= 0x10fff) || (c >= 0x1e800 && c <= 0x1efff) || c == 0x200f || c == 0x202b ||
         c == 0x202e || c == 0x2067;
}

// ---------------------------------------------------------------------------
// Faces and glyph rasters

struct Face {
  std::string name;
  FT_Face ft = nullptr;
  hb_font_t* hb = nullptr;
  float upem = 1000;
  float ascender = 800, descender = -200, line_gap = 0;  // font units
  bool scalable = true;
  int strike = -1;          // bitmap strike chosen for non-scalable faces
  float strike_ppem = 0;
};

struct GlyphKey {
  std::uint32_t face, glyph, px_bits;
  bool operator==(const GlyphKey&) const = default;
};
struct GlyphKeyHash {
  std::size_t operator()(const GlyphKey& k) const {
    return (std::uint64_t(k.face) * 0x9e3779b97f4a7c15ull) ^ (std::uint64_t(k.glyph) << 20) ^ k.px_bits;
  }
};

struct Raster {
  std::uint16_t x = 0, y = 0, w = 0, h = 0;
  std::int16_t left = 0, top = 0;
  bool color = false;
};

// Shaped glyph in logical order; positions in points.
struct SGlyph {
  std::uint32_t face = 0, glyph = 0;
  std::uint32_t cluster = 0;  // byte offset in the job's text
  float advance = 0, x_off = 0, y_off = 0;
  float size = 13;
  std::uint32_t section = 0;
  std::uint8_t level = 0;
};

struct Cluster {
  std::uint32_t begin = 0, end = 0;  // bytes
  std::uint32_t g0 = 0, gn = 0;      // glyphs
  float width = 0;
  std::uint8_t level = 0;
  std::uint32_t section = 0;
  bool space = false;
};

struct Line {
  std::size_t para;
  std::size_t c0, c1;  // clusters [c0, c1) of the paragraph
  bool hyphen = false;  // ends inside a word, with a hyphen drawn
  bool split = false;   // ends between two letters of a word, with no hyphen
};

// word_letter: whether `cp` is a letter of a word that is broken with a
// hyphen when it is wider than its line: a letter of an alphabet (Latin,
// Cyrillic, Greek …), not of the scripts written without spaces, whose
// lines break between any two characters, nor of those that are not
// hyphenated (Arabic, Hebrew).
bool word_letter(char32_t cp) {
  if (!u_isalpha(static_cast<UChar32>(cp))) return false;
  UErrorCode err = U_ZERO_ERROR;
  switch (uscript_getScript(static_cast<UChar32>(cp), &err)) {
    case USCRIPT_HAN:
    case USCRIPT_HIRAGANA:
    case USCRIPT_KATAKANA:
    case USCRIPT_BOPOMOFO:
    case USCRIPT_HANGUL:
    case USCRIPT_YI:
    case USCRIPT_THAI:
    case USCRIPT_LAO:
    case USCRIPT_KHMER:
    case USCRIPT_MYANMAR:
    case USCRIPT_TIBETAN:
    case USCRIPT_ARABIC:
    case USCRIPT_HEBREW:
      return false;
    default:
      return U_SUCCESS(err);
  }
}

// code_point_before: where the code point before byte `i` of `s` starts,
// `begin` at the least.
std::size_t code_point_before(std::string_view s, std::size_t begin, std::size_t i) {
  std::size_t k = i - 1;
  while (k > begin && (static_cast<unsigned char>(s[k]) & 0xc0) == 0x80) --k;
  return k;
}

// technical_word: whether a text between two spaces is a number, a path,
// a file name, an e-mail address, a web address or a key combination
// (digits, '/', a backslash, '.', '@', '_' or '+' inside it, not at its
// ends): broken where it overflows its line, with no hyphen, which would
// read as part of it.
bool technical_word(std::string_view word) {
  std::size_t b = 0, e = word.size();
  const auto alnum = [&](std::size_t at) { return u_isalnum(static_cast<UChar32>(decode_utf8(word, at).first)); };
  while (b < e && !alnum(b)) b += decode_utf8(word, b).second;
  while (e > b && !alnum(code_point_before(word, b, e))) e = code_point_before(word, b, e);
  for (std::size_t i = b; i < e;) {
    const auto [cp, n] = decode_utf8(word, i);
    if (u_isdigit(static_cast<UChar32>(cp)) || cp == '/' || cp == '\\' || cp == '.' || cp == '@' || cp == '_' ||
        cp == '+')
      return true;
    i += n;
  }
  return false;
}

// language_script: the script the language `tag` ("ru", "pt-BR") is
// written in, USCRIPT_INVALID_CODE when unknown.
UScriptCode language_script(std::string_view tag) {
  if (tag.empty()) return USCRIPT_INVALID_CODE;
  std::string locale(tag);
  std::replace(locale.begin(), locale.end(), '-', '_');
  UScriptCode codes[8];
  UErrorCode err = U_ZERO_ERROR;
  const int n = uscript_getCode(locale.c_str(), codes, 8, &err);
  return U_SUCCESS(err) && n > 0 ? codes[0] : USCRIPT_INVALID_CODE;
}

// spaced_word: the text between the spaces around byte `at` of
// text[begin, end).
std::string_view spaced_word(std::string_view text, std::size_t begin, std::size_t end, std::size_t at) {
  const auto space = [&](std::size_t i) { return u_isUWhiteSpace(static_cast<UChar32>(decode_utf8(text, i).first)); };
  std::size_t b = at, e = at;
  while (b > begin && !space(code_point_before(text, begin, b))) b = code_point_before(text, begin, b);
  while (e < end && !space(e)) e += decode_utf8(text, e).second;
  return text.substr(b, e - b);
}

struct Para {
  std::size_t begin = 0, end = 0;  // bytes, newline excluded
  std::vector<SGlyph> glyphs;
  std::vector<Cluster> clusters;
  std::vector<std::uint32_t> breaks;  // line-break opportunities (bytes)
  std::vector<std::uint32_t> graphemes;  // boundaries inside, begin and end included
  bool has_rtl = false;
  std::uint8_t base_level = 0;
  bool ends_with_newline = false;
};

std::uint8_t to_u8(std::int64_t v) { return static_cast<std::uint8_t>(std::clamp<std::int64_t>(v, 0, 255)); }

// resample_area: an area-averaging resize of a premultiplied image.
ColorImage resample_area(const ColorImage& src, std::size_t w, std::size_t h) {
  ColorImage out(w, h);
  if (src.width == 0 || src.height == 0 || w == 0 || h == 0) return out;
  double sx = double(src.width) / double(w), sy = double(src.height) / double(h);
  for (std::size_t y = 0; y < h; ++y) {
    double y0 = y * sy, y1 = (y + 1) * sy;
    for (std::size_t x = 0; x < w; ++x) {
      double x0 = x * sx, x1 = (x + 1) * sx;
      double acc[4] = {0, 0, 0, 0}, area = 0;
      for (auto yy = static_cast<std::size_t>(y0); yy < src.height && double(yy) < y1; ++yy) {
        double wy = std::min(y1, double(yy + 1)) - std::max(y0, double(yy));
        for (auto xx = static_cast<std::size_t>(x0); xx < src.width && double(xx) < x1; ++xx) {
          double wx = std::min(x1, double(xx + 1)) - std::max(x0, double(xx));
          double wgt = wx * wy;
          const Color32& c = src.pixels[yy * src.width + xx];
          acc[0] += c.r * wgt;
          acc[1] += c.g * wgt;
          acc[2] += c.b * wgt;
          acc[3] += c.a * wgt;
          area += wgt;
        }
      }
      if (area > 0) {
        out.pixels[y * w + x] = {to_u8(std::llround(acc[0] / area)), to_u8(std::llround(acc[1] / area)),
                                 to_u8(std::llround(acc[2] / area)), to_u8(std::llround(acc[3] / area))};
      }
    }
  }
  return out;
}

// note_unreadable_face: a face whose data FreeType refuses is left out of
// its families; the log says so once per face name in the process (fonts
// are set up again on every change of language or zoom).
void note_unreadable_face(const std::string& name, int error) {
  static std::mutex mutex;
  static std::set<std::string> told;
  {
    std::lock_guard lock(mutex);
    if (!told.insert(name).second) return;
  }
  base::log::warn("gui::text", "the font face " + name + " could not be read (FreeType error " +
                                   std::to_string(error) + "); its face is left out");
}

}  // namespace

// ---------------------------------------------------------------------------

class FontsImpl {
 public:
  FontDefinitions defs;
  FT_Library ft = nullptr;
  std::vector<Face> faces;
  std::unordered_map<std::string, std::vector<std::uint32_t>> families;
  float ppp = 1;
  std::size_t max_side = 8192;
  std::unique_ptr<FontAtlas> atlas;
  TextureId tex_id = TextureId::next();
  bool atlas_full = false;
  std::unordered_map<GlyphKey, Raster, GlyphKeyHash> rasters;
  // The galleys by their job's hash: a dense list of entries and an open
  // table of their places, probed linearly from the hash (a lookup reads
  // one slot and one entry, where a node map chases pointers).
  class GalleyCache {
   public:
    struct Entry {
      std::uint64_t key = 0;
      std::shared_ptr<const Galley> galley;
      bool used = true;
    };
    Entry* find(std::uint64_t key) {
      if (slots_.empty()) return nullptr;
      const std::size_t mask = slots_.size() - 1;
      const auto tag = static_cast<std::uint32_t>(key >> 32);
      for (std::size_t at = home(key);; at = (at + 1) & mask) {
        const Slot s = slots_[at];
        if (s.index == kEmpty) return nullptr;
        // The key's high half is kept in the slot: another text's entry
        // is not read to tell it apart.
        if (s.tag == tag && entries_[s.index].key == key) return &entries_[s.index];
      }
    }
    void insert(std::uint64_t key, std::shared_ptr<const Galley> galley) {
      if (Entry* e = find(key)) {
        e->galley = std::move(galley);
        e->used = true;
        return;
      }
      entries_.push_back({key, std::move(galley), true});
      if (slots_.size() < 2 * entries_.size() + 2) {
        rebuild(std::max<std::size_t>(64, 4 * entries_.size()));
      } else {
        place(static_cast<std::uint32_t>(entries_.size() - 1));
      }
    }
    // sweep: drops the entries not used since the last sweep and marks the
    // others unused.
    void sweep() {
      std::size_t k = 0;
      for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (!entries_[i].used) continue;
        entries_[i].used = false;
        if (k != i) entries_[k] = std::move(entries_[i]);
        ++k;
      }
      if (k == entries_.size()) return;
      entries_.resize(k);
      rebuild(std::min(slots_.size(), std::max<std::size_t>(64, 4 * k)));
    }
    void clear() {
      entries_.clear();
      slots_.clear();
    }
    std::size_t size() const { return entries_.size(); }

   private:
    static constexpr std::uint32_t kEmpty = 0xffffffffu;
    struct Slot {
      std::uint32_t index = kEmpty;
      std::uint32_t tag = 0;  // the key's high half
    };
    // home: a key's first slot, from the top bits of the key multiplied
    // by an odd constant (the keys of similar texts share their low bits
    // often enough to make long runs of probes).
    std::size_t home(std::uint64_t key) const {
      return static_cast<std::size_t>((key * 0x9e3779b97f4a7c15ull) >> shift_);
    }
    void place(std::uint32_t i) {
      const std::size_t mask = slots_.size() - 1;
      const std::uint64_t key = entries_[i].key;
      std::size_t at = home(key);
      while (slots_[at].index != kEmpty) at = (at + 1) & mask;
      slots_[at] = {i, static_cast<std::uint32_t>(key >> 32)};
    }
    void rebuild(std::size_t want) {
      std::size_t cap = 64;
      unsigned bits = 6;
      while (cap < want) {
        cap *= 2;
        ++bits;
      }
      shift_ = 64 - bits;
      slots_.assign(cap, Slot{});
      for (std::size_t i = 0; i < entries_.size(); ++i) place(static_cast<std::uint32_t>(i));
    }
    std::vector<Entry> entries_;
    std::vector<Slot> slots_;
    unsigned shift_ = 58;
  };
  GalleyCache cache;
  // The last plain format's and wrapping's hashes: most texts of a frame
  // share them, so a lookup hashes only its text.
  struct FormatMemo {
    float size = -1;
    std::string family;
    std::uint32_t color = 0;
    std::uint64_t hash = 0;
  } format_memo;
  struct TailMemo {
    std::uint32_t wrap_bits = 0;
    std::size_t max_rows = 0;
    bool break_on_newline = false;
    Align halign = Align::Min;
    bool valid = false;
    std::uint64_t hash = 0;
  } tail_memo;
  // Shaped words: a run is shaped word by word (spaces apart, as nothing
  // joins or ligates across a space), and each word's glyphs are kept with
  // clusters relative to the word, so new text made of known words (and
  // numbers) needs no shaping. Keyed by family, size, script, direction and
  // the word's bytes.
  std::unordered_map<std::string, std::vector<SGlyph>> words;
  static constexpr std::size_t kMaxWords = 50000;
  std::string word_key;
  Fonts::CacheStats stats;
  // The dictionary of the language whose words are broken with a hyphen
  // (read off this thread, asked for when the fonts are made); while it is
  // read, words are broken at any letter, and the layouts that did are
  // dropped once it is in.
  const hyphenation::Dictionary* dictionary = nullptr;
  bool dictionary_absent = false;
  bool awaiting_dictionary = false;
  // The script the language is written in: a word of another one (an
  // English key name in a Russian text) is never given its dictionary.
  UScriptCode script = USCRIPT_INVALID_CODE;
  hb_buffer_t* buf = hb_buffer_create();
  UBreakIterator* grapheme_it = nullptr;
  UBreakIterator* line_it = nullptr;
  UBiDi* bidi = nullptr;
  Utf16 u16;
  // Scratch buffers of one layout, kept between layouts so that a new text
  // allocates only what its galley keeps.
  struct Scratch {
    std::string stext;
    std::vector<Para> paras;
    std::vector<std::uint8_t> levels;
    std::vector<Line> lines;
    std::vector<Cluster> cl;
    std::vector<SGlyph> extra;
    std::vector<std::size_t> order;
    std::vector<std::pair<std::uint32_t, float>> stops;
    std::u32string word;                  // a word to hyphenate
    std::vector<std::uint32_t> word_at;   // each of its letters' byte
    std::vector<std::size_t> points;      // where it may break
    // The word those are of: its clusters [word_first, word_end) in the
    // paragraph `word_para` of the layout `word_layout`, kept while the
    // lines of one long word are broken one after the other.
    const void* word_para = nullptr;
    std::uint64_t word_layout = 0;
    std::size_t word_first = 0, word_end = 0;
    std::uint64_t layouts = 0;  // counts layouts, so a word of an earlier one is never taken
    // shaped[k]: a run's glyphs from the family's k-th face (runs fall
    // back face by face, each level with its own buffer).
    std::vector<std::vector<SGlyph>> shaped;
  } scratch;

  FontsImpl(FontDefinitions d, float p, std::size_t side) : defs(std::move(d)), ppp(p), max_side(side) {
    FT_Init_FreeType(&ft);
    for (auto& [name, data] : defs.font_data) load_face(name, data);
    for (auto& [fam, names] : defs.families) {
      auto& list = families[fam];
      for (auto& n : names) {
        for (std::uint32_t i = 0; i < faces.size(); ++i) {
          if (faces[i].name == n) list.push_back(i);
        }
      }
    }
    reset_atlas();
    UErrorCode err = U_ZERO_ERROR;
    grapheme_it = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &err);
    err = U_ZERO_ERROR;
    line_it = ubrk_open(UBRK_LINE, "", nullptr, 0, &err);
    bidi = ubidi_open();
    dictionary_absent = defs.language.empty();
    if (!dictionary_absent) hyphenation::state(defs.language);
    script = language_script(defs.language);
  }

  // foreign_letter: whether `cp` is a letter of a script the language is
  // not written in.
  bool foreign_letter(char32_t cp) const {
    if (script == USCRIPT_INVALID_CODE) return false;
    UErrorCode err = U_ZERO_ERROR;
    const UScriptCode s = uscript_getScript(static_cast<UChar32>(cp), &err);
    return U_SUCCESS(err) && s != USCRIPT_COMMON && s != USCRIPT_INHERITED && s != script &&
           !(script == USCRIPT_KATAKANA && (s == USCRIPT_HIRAGANA || s == USCRIPT_HAN));
  }

  // words_dictionary: the language's dictionary, null while it is read or
  // when there is none.
  const hyphenation::Dictionary* words_dictionary() {
    if (dictionary || dictionary_absent) return dictionary;
    switch (hyphenation::state(defs.language)) {
      case hyphenation::State::Ready: dictionary = hyphenation::ready(defs.language); break;
      case hyphenation::State::Absent: dictionary_absent = true; break;
      case hyphenation::State::Loading: awaiting_dictionary = true; break;
    }
    return dictionary;
  }

  // hyphen_point: where the word around clusters `ci` − 1 and `ci` of a
  // paragraph may break with a hyphen inside a line that starts at
  // cluster `ls`, `x` wide up to `ci`: the last of the language's points
  // whose part of the line and a hyphen `hw` wide fit `maxw`; 0 when none
  // does (no dictionary, or none of its points fits).
  std::size_t hyphen_point(const std::string& text, const Para& p, std::size_t ls, std::size_t ci, float x, float hw,
                           float maxw) {
    const hyphenation::Dictionary* dict = words_dictionary();
    if (!dict) return 0;
    std::u32string& word = scratch.word;
    std::vector<std::uint32_t>& at = scratch.word_at;
    std::vector<std::size_t>& points = scratch.points;
    // A word broken over many lines is found and hyphenated once, not once
    // a line (which would take time growing with the square of its length).
    if (scratch.word_para != &p || scratch.word_layout != scratch.layouts || ci - 1 < scratch.word_first ||
        ci >= scratch.word_end) {
      const auto letter = [&](std::size_t k) { return word_letter(decode_utf8(text, p.clusters[k].begin).first); };
      std::size_t ws = ci - 1, we = ci + 1;
      while (ws > 0 && letter(ws - 1)) --ws;
      while (we < p.clusters.size() && letter(we)) ++we;
      word.clear();
      at.clear();
      for (std::size_t b = p.clusters[ws].begin; b < p.clusters[we - 1].end;) {
        const auto [cp, n] = decode_utf8(text, b);
        word.push_back(cp);
        at.push_back(static_cast<std::uint32_t>(b));
        b += n;
      }
      hyphenation::points(*dict, word, points);
      scratch.word_para = &p;
      scratch.word_layout = scratch.layouts;
      scratch.word_first = ws;
      scratch.word_end = we;
    }
    float w = x;
    // The points after the cluster `ci` are not looked at.
    const std::uint32_t last = p.clusters[ci].begin;
    std::size_t k = static_cast<std::size_t>(
        std::upper_bound(points.begin(), points.end(), last, [&](std::uint32_t byte, std::size_t point) {
          return byte < at[point];
        }) - points.begin());
    for (std::size_t cut = ci; cut > ls; w -= p.clusters[--cut].width) {
      const std::size_t byte = p.clusters[cut].begin;
      while (k > 0 && at[points[k - 1]] > byte) --k;
      if (k > 0 && at[points[k - 1]] == byte && w + hw <= maxw) return cut;
    }
    return 0;
  }

  ~FontsImpl() {
    for (auto& f : faces) {
      if (f.hb) hb_font_destroy(f.hb);
      if (f.ft) FT_Done_Face(f.ft);
    }
    if (ft) FT_Done_FreeType(ft);
    hb_buffer_destroy(buf);
    if (grapheme_it) ubrk_close(grapheme_it);
    if (line_it) ubrk_close(line_it);
    if (bidi) ubidi_close(bidi);
  }

  void reset_atlas() {
    std::size_t side = std::clamp<std::size_t>(max_side, 64, 16384);
    atlas = std::make_unique<FontAtlas>(std::min<std::size_t>(side, 2048), side);
    rasters.clear();
    cache.clear();
    atlas_full = false;
  }

  void load_face(const std::string& name, const FontData& data) {
    if (!data.data || data.size == 0 || !ft) return;
    Face f;
    f.name = name;
    if (const FT_Error e =
            FT_New_Memory_Face(ft, data.data, static_cast<FT_Long>(data.size), static_cast<FT_Long>(data.index), &f.ft);
        e != 0) {
      note_unreadable_face(name, e);
      return;
    }
    hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(data.data), static_cast<unsigned>(data.size),
                                     HB_MEMORY_MODE_READONLY, nullptr, nullptr);
    hb_face_t* face = hb_face_create(blob, data.index);
    hb_blob_destroy(blob);
    f.hb = hb_font_create(face);
    hb_face_destroy(face);
    f.upem = static_cast<float>(hb_face_get_upem(hb_font_get_face(f.hb)));
    hb_font_set_scale(f.hb, static_cast<int>(f.upem), static_cast<int>(f.upem));
    hb_ot_font_set_funcs(f.hb);
    if (!data.axes.empty()) {
      std::vector<hb_variation_t> vars;
      for (auto& [tag, value] : data.axes) {
        if (tag.size() == 4) vars.push_back({HB_TAG(tag[0], tag[1], tag[2], tag[3]), value});
      }
      hb_font_set_variations(f.hb, vars.data(), static_cast<unsigned>(vars.size()));
      FT_MM_Var* mm = nullptr;
      if (FT_Get_MM_Var(f.ft, &mm) == 0 && mm) {
        std::vector<FT_Fixed> coords(mm->num_axis);
        for (FT_UInt a = 0; a < mm->num_axis; ++a) {
          coords[a] = mm->axis[a].def;
          for (auto& v : vars) {
            if (mm->axis[a].tag == v.tag) coords[a] = static_cast<FT_Fixed>(std::lround(v.value * 65536.0));
          }
        }
        FT_Set_Var_Design_Coordinates(f.ft, mm->num_axis, coords.data());
        FT_Done_MM_Var(ft, mm);
      }
    }
    hb_font_extents_t ext{};
    if (hb_font_get_h_extents(f.hb, &ext)) {
      f.ascender = float(ext.ascender);
      f.descender = float(ext.descender);
      f.line_gap = float(ext.line_gap);
    }
    f.scalable = FT_IS_SCALABLE(f.ft);
    if (!f.scalable && f.ft->num_fixed_sizes > 0) {
      int best = 0;
      for (int i = 1; i < f.ft->num_fixed_sizes; ++i) {
        if (f.ft->available_sizes[i].y_ppem > f.ft->available_sizes[best].y_ppem) best = i;
      }
      f.strike = best;
      f.strike_ppem = float(f.ft->available_sizes[best].y_ppem) / 64.0f;
      FT_Select_Size(f.ft, best);
    }
    faces.push_back(std::move(f));
  }

  const std::vector<std::uint32_t>& family(const std::string& name) {
    auto it = families.find(name);
    if (it != families.end()) return it->second;
    return families[std::string(PROPORTIONAL)];
  }

  // Metrics of a font in points: ascent (positive), descent (positive), height.
  struct Metrics {
    float ascent, descent, height;
  };
  Metrics metrics(const FontId& id) {
    const auto& fam = family(id.family);
    if (fam.empty()) return {id.size * 0.8f, id.size * 0.2f, id.size * 1.2f};
    const Face& f = faces[fam.front()];
    float s = id.size / f.upem;
    float a = f.ascender * s, d = -f.descender * s;
    return {a, d, a + d + f.line_gap * s};
  }

  // ----- rasterising

  Raster rasterize(std::uint32_t face_idx, std::uint32_t glyph, float px) {
    GlyphKey key{face_idx, glyph, std::bit_cast<std::uint32_t>(px)};
    if (auto it = rasters.find(key); it != rasters.end()) return it->second;
    ColorImage img;
    Raster r;
    if (face_idx == BOX_FACE) {
      // A hollow box for characters no face has.
      auto w = static_cast<std::size_t>(std::max(3.0f, std::round(px * 0.5f)));
      auto h = static_cast<std::size_t>(std::max(4.0f, std::round(px * 0.7f)));
      std::size_t t = std::max<std::size_t>(1, static_cast<std::size_t>(std::round(px / 16)));
      img = ColorImage(w, h);
      for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
          if (x < t || y < t || x + t >= w || y + t >= h) img.at(x, y) = colors::WHITE;
        }
      }
      r.left = static_cast<std::int16_t>(std::round(px * 0.1f));
      r.top = static_cast<std::int16_t>(h);
    } else {
      Face& f = faces[face_idx];
      FT_Int32 flags = FT_LOAD_NO_HINTING | FT_LOAD_COLOR;
      bool ok = false;
      float scale = 1;
      if (f.scalable) {
        ok = FT_Set_Char_Size(f.ft, 0, static_cast<FT_F26Dot6>(std::lround(px * 64)), 72, 72) == 0;
      } else {
        ok = f.strike >= 0 && FT_Select_Size(f.ft, f.strike) == 0;
        scale = f.strike_ppem > 0 ? px / f.strike_ppem : 1;
      }
      if (ok && FT_Load_Glyph(f.ft, glyph, flags) == 0 && FT_Render_Glyph(f.ft->glyph, FT_RENDER_MODE_NORMAL) == 0) {
        const FT_Bitmap& bm = f.ft->glyph->bitmap;
        img = ColorImage(bm.width, bm.rows);
        for (unsigned y = 0; y < bm.rows; ++y) {
          const unsigned char* row = bm.buffer + static_cast<std::ptrdiff_t>(y) * bm.pitch;
          for (unsigned x = 0; x < bm.width; ++x) {
            if (bm.pixel_mode == FT_PIXEL_MODE_BGRA) {
              img.at(x, y) = {row[4 * x + 2], row[4 * x + 1], row[4 * x], row[4 * x + 3]};
              r.color = true;
            } else if (bm.pixel_mode == FT_PIXEL_MODE_GRAY) {
              std::uint8_t a = row[x];
              img.at(x, y) = {a, a, a, a};
            } else if (bm.pixel_mode == FT_PIXEL_MODE_MONO) {
              std::uint8_t a = (row[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
              img.at(x, y) = {a, a, a, a};
            }
          }
        }
        float left = float(f.ft->glyph->bitmap_left), top = float(f.ft->glyph->bitmap_top);
        if (scale != 1 && img.width > 0) {
          auto w = static_cast<std::size_t>(std::max(1.0f, std::round(img.width * scale)));
          auto h = static_cast<std::size_t>(std::max(1.0f, std::round(img.height * scale)));
          img = resample_area(img, w, h);
          left *= scale;
          top *= scale;
        }
        r.left = static_cast<std::int16_t>(std::lround(left));
        r.top = static_cast<std::int16_t>(std::lround(top));
      }
    }
    if (img.width > 0 && img.height > 0 && img.width < 4096 && img.height < 4096) {
      auto pos = atlas->allocate(img.width, img.height);
      if (pos) {
        atlas->write((*pos)[0], (*pos)[1], img);
        r.x = static_cast<std::uint16_t>((*pos)[0]);
        r.y = static_cast<std::uint16_t>((*pos)[1]);
        r.w = static_cast<std::uint16_t>(img.width);
        r.h = static_cast<std::uint16_t>(img.height);
      } else {
        atlas_full = true;  // started again at the next frame
      }
    }
    rasters.emplace(key, r);
    return r;
  }

  // ----- shaping

  // shape_words: a run, word by word through the cache of shaped words.
  void shape_words(const std::string& text, std::size_t b, std::size_t e, bool rtl, hb_script_t script,
                   const std::vector<std::uint32_t>& fam, float size, std::uint32_t section, std::uint8_t level,
                   std::vector<SGlyph>& out) {
    // Words and the spaces between them, in the text's order.
    std::array<std::pair<std::size_t, std::size_t>, 16> small{};
    std::vector<std::pair<std::size_t, std::size_t>> many;
    std::size_t count = 0;
    auto push = [&](std::size_t x, std::size_t y) {
      if (count < small.size()) small[count] = {x, y};
      else {
        if (many.empty()) many.assign(small.begin(), small.end());
        many.emplace_back(x, y);
      }
      ++count;
    };
    for (std::size_t i = b; i < e;) {
      std::size_t j = i;
      bool space = text[i] == ' ';
      while (j < e && (text[j] == ' ') == space) ++j;
      push(i, j);
      i = j;
    }
    auto segment = [&](std::size_t n) { return count <= small.size() ? small[n] : many[n]; };
    for (std::size_t n = 0; n < count; ++n) {
      // Glyphs stay in the text's order (right-to-left runs too).
      auto [wb, we] = segment(n);
      // Numbers are mostly new each time (counts, sizes, dates): shaped,
      // not kept.
      if (std::any_of(text.begin() + static_cast<std::ptrdiff_t>(wb), text.begin() + static_cast<std::ptrdiff_t>(we),
                      [](char c) { return c >= '0' && c <= '9'; })) {
        shape_run(text, wb, we, rtl, script, fam, 0, size, section, level, out);
        continue;
      }
      word_key.clear();
      const void* fam_id = &fam;
      word_key.append(reinterpret_cast<const char*>(&fam_id), sizeof fam_id);
      word_key.append(reinterpret_cast<const char*>(&size), sizeof size);
      word_key.append(reinterpret_cast<const char*>(&script), sizeof script);
      word_key.push_back(rtl ? 'r' : 'l');
      word_key.append(text, wb, we - wb);
      auto it = words.find(word_key);
      if (it == words.end()) {
        std::vector<SGlyph> shaped;
        shape_run(text, wb, we, rtl, script, fam, 0, size, section, level, shaped);
        for (auto& g : shaped) g.cluster -= static_cast<std::uint32_t>(wb);
        if (words.size() >= kMaxWords) words.clear();
        it = words.emplace(word_key, std::move(shaped)).first;
      }
      for (SGlyph g : it->second) {
        g.cluster += static_cast<std::uint32_t>(wb);
        g.section = section;
        g.level = level;
        out.push_back(g);
      }
    }
  }

  void shape_run(const std::string& text, std::size_t b, std::size_t e, bool rtl, hb_script_t script,
                 const std::vector<std::uint32_t>& fam, std::size_t k, float size, std::uint32_t section,
                 std::uint8_t level, std::vector<SGlyph>& out) {
    if (b >= e) return;
    if (k >= fam.size()) {
      // No face has these characters: a box per grapheme.
      std::vector<std::uint32_t> bounds;
      graphemes_of(text, b, e, bounds);
      for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        out.push_back({BOX_FACE, 0, bounds[i], size * 0.7f, 0, 0, size, section, level});
      }
      return;
    }
    const Face& f = faces[fam[k]];
    // A face with none of the span's characters cannot help: skip it
    // without shaping (the cheap character-map test keeps long fallback
    // chains fast).
    if (k + 1 < fam.size()) {
      bool any = false;
      bool spaces = true;
      for (std::size_t i = b; i < e && !any;) {
        auto [cp, n] = decode_utf8(text, i);
        hb_codepoint_t gid = 0;
        spaces &= cp == 0x20;
        if (cp > 0x20 && hb_font_get_nominal_glyph(f.hb, cp, &gid) && gid != 0) any = true;
        i += n;
      }
      // Spaces alone take the first face that has a space.
      hb_codepoint_t space_gid = 0;
      if (!any && spaces && hb_font_get_nominal_glyph(f.hb, 0x20, &space_gid) && space_gid != 0) any = true;
      if (!any) {
        shape_run(text, b, e, rtl, script, fam, k + 1, size, section, level, out);
        return;
      }
    }
    hb_buffer_clear_contents(buf);
    hb_buffer_add_utf8(buf, text.data(), static_cast<int>(text.size()), static_cast<unsigned>(b), static_cast<int>(e - b));
    hb_buffer_set_direction(buf, rtl ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
    hb_buffer_set_script(buf, script);
    hb_buffer_set_language(buf, hb_language_get_default());
    hb_buffer_set_cluster_level(buf, HB_BUFFER_CLUSTER_LEVEL_MONOTONE_GRAPHEMES);
    hb_shape(f.hb, buf, nullptr, 0);
    unsigned n = 0;
    hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &n);
    hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &n);
    float s = size / f.upem;
    // Sized for the whole family up front: the fallback below recurses while
    // this level's buffer is in use.
    if (scratch.shaped.size() < fam.size()) scratch.shaped.resize(fam.size());
    std::vector<SGlyph>& shaped = scratch.shaped[k];
    shaped.clear();
    shaped.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      shaped.push_back({fam[k], info[i].codepoint, info[i].cluster, pos[i].x_advance * s, pos[i].x_offset * s,
                        pos[i].y_offset * s, size, section, level});
    }
    if (rtl) std::reverse(shaped.begin(), shaped.end());
    // Walk the clusters; spans of clusters with a missing glyph go to the
    // next face.
    std::size_t i = 0;
    while (i < shaped.size()) {
      std::size_t j = i;
      bool missing = false;
      while (j < shaped.size() && shaped[j].cluster == shaped[i].cluster) {
        missing |= shaped[j].glyph == 0;
        ++j;
      }
      if (!missing) {
        out.insert(out.end(), shaped.begin() + static_cast<std::ptrdiff_t>(i), shaped.begin() + static_cast<std::ptrdiff_t>(j));
        i = j;
        continue;
      }
      std::size_t span_begin = shaped[i].cluster;
      // extend over following missing clusters
      while (j < shaped.size()) {
        std::size_t m = j;
        bool miss = false;
        while (m < shaped.size() && shaped[m].cluster == shaped[j].cluster) {
          miss |= shaped[m].glyph == 0;
          ++m;
        }
        if (!miss) break;
        j = m;
      }
      std::size_t span_end = j < shaped.size() ? shaped[j].cluster : e;
      shape_run(text, span_begin, span_end, rtl, script, fam, k + 1, size, section, level, out);
      i = j;
    }
  }

  // graphemes_of: boundaries of [b, e), both ends included.
  void graphemes_of(const std::string& text, std::size_t b, std::size_t e, std::vector<std::uint32_t>& out) {
    out.clear();
    bool ascii = true;
    for (std::size_t i = b; i < e; ++i) ascii &= static_cast<unsigned char>(text[i]) < 0x80;
    if (ascii) {
      for (std::size_t i = b; i <= e; ++i) {
        if (i > b && i < e && text[i - 1] == '\r' && text[i] == '\n') continue;
        out.push_back(static_cast<std::uint32_t>(i));
      }
      return;
    }
    // Characters that all break as "Other" are a grapheme each: every rule
    // that joins characters into one cluster names another class (marks,
    // joiners, Hangul jamo, regional indicators, controls).
    const std::string_view upto(text.data(), e);
    bool others = true;
    for (std::size_t i = b; i < e;) {
      auto [cp, n] = decode_utf8(upto, i);
      if (u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_GRAPHEME_CLUSTER_BREAK) != U_GCB_OTHER) {
        others = false;
        break;
      }
      out.push_back(static_cast<std::uint32_t>(i));
      i += n;
    }
    if (others) {
      out.push_back(static_cast<std::uint32_t>(e));
      return;
    }
    out.clear();
    u16.build(std::string_view(text).substr(b, e - b), b);
    UErrorCode err = U_ZERO_ERROR;
    ubrk_setText(grapheme_it, u16.units.data(), static_cast<int32_t>(u16.units.size()), &err);
    if (U_FAILURE(err)) {
      out = {static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(e)};
      return;
    }
    for (int32_t p = ubrk_first(grapheme_it); p != UBRK_DONE; p = ubrk_next(grapheme_it)) {
      out.push_back(u16.byte_of[static_cast<std::size_t>(p)]);
    }
    if (out.empty() || out.front() != b) out.insert(out.begin(), static_cast<std::uint32_t>(b));
    if (out.back() != e) out.push_back(static_cast<std::uint32_t>(e));
  }

  void line_breaks_of(const std::string& text, std::size_t b, std::size_t e, std::vector<std::uint32_t>& out) {
    out.clear();
    bool ascii = true;
    for (std::size_t i = b; i < e; ++i) ascii &= static_cast<unsigned char>(text[i]) < 0x80;
    if (ascii) {
      auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
      for (std::size_t i = b + 1; i < e; ++i) {
        char p = text[i - 1], c = text[i];
        if ((p == ' ' || p == '\t') && c != ' ' && c != '\t') out.push_back(static_cast<std::uint32_t>(i));
        else if (p == '-' && alnum(c) && i >= b + 2 && alnum(text[i - 2])) out.push_back(static_cast<std::uint32_t>(i));
      }
      return;
    }
    u16.build(std::string_view(text).substr(b, e - b), b);
    UErrorCode err = U_ZERO_ERROR;
    ubrk_setText(line_it, u16.units.data(), static_cast<int32_t>(u16.units.size()), &err);
    if (U_FAILURE(err)) return;
    for (int32_t p = ubrk_first(line_it); p != UBRK_DONE; p = ubrk_next(line_it)) {
      std::uint32_t byte = u16.byte_of[static_cast<std::size_t>(p)];
      if (byte > b && byte < e) out.push_back(byte);
    }
  }

  // Bidi levels per byte of [b, e), or nothing when the text is all
  // left-to-right.
  bool bidi_levels(const std::string& text, std::size_t b, std::size_t e, std::vector<std::uint8_t>& levels,
                   std::uint8_t& base) {
    bool any = false;
    for (std::size_t i = b; i < e;) {
      auto [cp, n] = decode_utf8(text, i);
      if (is_rtl_char(cp)) {
        any = true;
        break;
      }
      i += n;
    }
    base = 0;
    if (!any) return false;
    u16.build(std::string_view(text).substr(b, e - b), b);
    UErrorCode err = U_ZERO_ERROR;
    ubidi_setPara(bidi, u16.units.data(), static_cast<int32_t>(u16.units.size()), UBIDI_DEFAULT_LTR, nullptr, &err);
    if (U_FAILURE(err)) return false;
    base = ubidi_getParaLevel(bidi);
    const UBiDiLevel* lv = ubidi_getLevels(bidi, &err);
    if (U_FAILURE(err) || lv == nullptr) return false;
    levels.assign(e - b, base);
    for (std::size_t u = 0; u < u16.units.size(); ++u) {
      std::size_t from = u16.byte_of[u] - b, to = u16.byte_of[u + 1] - b;
      for (std::size_t k = from; k < to && k < levels.size(); ++k) levels[k] = lv[u];
    }
    return true;
  }

  std::uint32_t section_at(const LayoutJob& job, std::size_t byte) {
    for (std::uint32_t s = 0; s < job.sections.size(); ++s) {
      if (byte >= job.sections[s].begin && byte < job.sections[s].end) return s;
    }
    return job.sections.empty() ? 0 : static_cast<std::uint32_t>(job.sections.size() - 1);
  }

  // shape_paragraph: glyphs, clusters and graphemes of a paragraph, and its
  // line-break opportunities when the job wraps (rows of an unlimited width
  // never break).
  void shape_paragraph(const LayoutJob& job, const std::string& stext, bool wraps, Para& p) {
    std::vector<std::uint8_t>& levels = scratch.levels;
    p.has_rtl = bidi_levels(job.text, p.begin, p.end, levels, p.base_level);
    hb_unicode_funcs_t* uf = hb_unicode_funcs_get_default();
    // Items: same section, level and script.
    std::size_t i = p.begin;
    hb_script_t cur_script = HB_SCRIPT_COMMON;
    while (i < p.end) {
      std::uint32_t sec = section_at(job, i);
      std::uint8_t lvl = p.has_rtl ? levels[i - p.begin] : 0;
      std::size_t j = i;
      hb_script_t script = HB_SCRIPT_COMMON;
      while (j < p.end) {
        if (section_at(job, j) != sec) break;
        if ((p.has_rtl ? levels[j - p.begin] : 0) != lvl) break;
        auto [cp, n] = decode_utf8(job.text, j);
        hb_script_t sc = hb_unicode_script(uf, cp);
        if (sc != HB_SCRIPT_COMMON && sc != HB_SCRIPT_INHERITED && sc != HB_SCRIPT_UNKNOWN) {
          if (script == HB_SCRIPT_COMMON) script = sc;
          else if (sc != script) break;
        }
        j += n;
      }
      if (script == HB_SCRIPT_COMMON) script = cur_script;
      cur_script = script;
      const TextFormat& fmt = job.sections.empty() ? default_format : job.sections[sec].format;
      shape_words(stext, i, j, (lvl & 1) != 0, script, family(fmt.font_id.family), fmt.font_id.size, sec, lvl,
                  p.glyphs);
      i = j;
    }
    // Clusters.
    for (std::uint32_t g = 0; g < p.glyphs.size();) {
      std::uint32_t h = g;
      Cluster c;
      c.begin = p.glyphs[g].cluster;
      c.g0 = g;
      c.level = p.glyphs[g].level;
      c.section = p.glyphs[g].section;
      while (h < p.glyphs.size() && p.glyphs[h].cluster == c.begin) {
        c.width += p.glyphs[h].advance;
        ++h;
      }
      c.gn = h - g;
      c.end = h < p.glyphs.size() ? p.glyphs[h].cluster : static_cast<std::uint32_t>(p.end);
      char ch = job.text[c.begin];
      c.space = ch == ' ' || ch == '\t';
      if (ch == '\t') {
        c.width *= 4;
        p.glyphs[g].advance *= 4;
      }
      if (!job.sections.empty()) {
        const auto& sec = job.sections[c.section];
        c.width += sec.format.extra_letter_spacing;
        if (c.begin == sec.begin && sec.leading_space > 0) {
          c.width += sec.leading_space;
          p.glyphs[g].x_off += sec.leading_space;
          p.glyphs[g].advance += sec.leading_space;
        }
      }
      p.clusters.push_back(c);
      g = h;
    }
    if (wraps) line_breaks_of(job.text, p.begin, p.end, p.breaks);
    graphemes_of(job.text, p.begin, p.end, p.graphemes);
  }

  TextFormat default_format;

  // cached: the galley kept under a job's hash, marked as used this frame.
  std::shared_ptr<const Galley> cached(std::uint64_t key) {
    GalleyCache::Entry* e = cache.find(key);
    if (e == nullptr) return nullptr;
    e->used = true;
    ++stats.hits;
    return e->galley;
  }

  // layout_new: lays out a job not in the cache and keeps it under its hash.
  std::shared_ptr<const Galley> layout_new(std::uint64_t key, LayoutJob job) {
    ++stats.misses;
    std::shared_ptr<const Galley> g = layout(std::move(job));
    cache.insert(key, g);
    return g;
  }

  std::shared_ptr<Galley> layout(LayoutJob job) {
    auto galley = std::make_shared<Galley>();
    galley->pixels_per_point = ppp;
    // The text HarfBuzz sees: tabs and control characters as spaces (same
    // byte offsets).
    std::string& stext = scratch.stext;
    stext = job.text;
    for (char& c : stext) {
      if (static_cast<unsigned char>(c) < 0x20 && c != '\n') c = ' ';
    }
    if (!job.sections.empty()) default_format = job.sections.front().format;
    // Paragraphs.
    // Paragraphs, reusing the buffers of earlier layouts' paragraphs.
    const bool wraps = job.wrap.max_width > 0 && std::isfinite(job.wrap.max_width);
    std::vector<Para>& pool = scratch.paras;
    std::size_t para_count = 0;
    std::size_t start = 0;
    const std::string& text = job.text;
    for (;;) {
      std::size_t nl = job.break_on_newline ? text.find('\n', start) : std::string::npos;
      if (pool.size() == para_count) pool.emplace_back();
      Para& p = pool[para_count++];
      p.glyphs.clear();
      p.clusters.clear();
      p.breaks.clear();
      p.graphemes.clear();
      p.has_rtl = false;
      p.base_level = 0;
      p.begin = start;
      p.end = nl == std::string::npos ? text.size() : nl;
      p.ends_with_newline = nl != std::string::npos;
      shape_paragraph(job, stext, wraps, p);
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    const std::span<const Para> paras(pool.data(), para_count);
    std::size_t grapheme_count = 0;
    for (auto& p : paras) grapheme_count += p.graphemes.size();
    galley->graphemes.reserve(grapheme_count);
    for (auto& p : paras) {
      for (auto g : p.graphemes) {
        if (galley->graphemes.empty() || galley->graphemes.back() != g) galley->graphemes.push_back(g);
      }
    }
    // Lines.
    float maxw = job.wrap.max_width;
    if (!(maxw > 0)) maxw = std::numeric_limits<float>::infinity();
    std::vector<Line>& lines = scratch.lines;
    lines.clear();
    // A mark drawn after a row's clusters ("…", a hyphen) in the format of
    // the section `sec`: its glyphs and its width.
    const auto shape_mark = [&](const std::string& mark, std::uint32_t sec, std::uint8_t level,
                                std::vector<SGlyph>& out) {
      const TextFormat& fmt = job.sections.empty() ? default_format : job.sections[sec].format;
      out.clear();
      shape_run(mark, 0, mark.size(), false, HB_SCRIPT_COMMON, family(fmt.font_id.family), 0, fmt.font_id.size, sec,
                level, out);
      float w = 0;
      for (auto& g : out) w += g.advance;
      return w;
    };
    const auto letter_at = [&](std::size_t byte) { return word_letter(decode_utf8(job.text, byte).first); };
    std::vector<SGlyph>& hyphen = scratch.extra;
    ++scratch.layouts;
    // The last word judged technical or not, by its bytes, so that a word
    // broken over many lines is judged once.
    std::size_t judged_begin = 0, judged_end = 0;
    bool judged_technical = false;
    const auto technical_at = [&](const Para& p, std::size_t byte) {
      if (byte < judged_begin || byte >= judged_end) {
        const std::string_view word = spaced_word(job.text, p.begin, p.end, byte);
        judged_begin = static_cast<std::size_t>(word.data() - job.text.data());
        judged_end = judged_begin + word.size();
        judged_technical = technical_word(word);
        if (judged_end <= byte) judged_end = byte + 1;
      }
      return judged_technical;
    };
    for (std::size_t pi = 0; pi < paras.size(); ++pi) {
      const Para& p = paras[pi];
      judged_begin = judged_end = 0;
      std::size_t ls = 0;
      float x = 0;
      std::size_t last_break = 0;
      std::size_t bi = 0;
      for (std::size_t ci = 0; ci < p.clusters.size(); ++ci) {
        const Cluster& c = p.clusters[ci];
        while (bi < p.breaks.size() && p.breaks[bi] < c.begin) ++bi;
        if (ci > ls && bi < p.breaks.size() && p.breaks[bi] == c.begin) last_break = ci;
        if (x + c.width > maxw && ci > ls && !c.space) {
          Line line{pi, ls, ci};
          if (!job.wrap.break_anywhere && last_break > ls) {
            line.c1 = last_break;
          } else if (letter_at(p.clusters[ci - 1].begin) && letter_at(c.begin)) {
            // One word wider than the line: broken inside it. Unless the
            // caller asked for breaks anywhere (a text being edited), it is
            // broken with a hyphen where its language lets it (the last
            // such place that fits); a word with no such place that fits,
            // or in a language with no dictionary here, as far back as the
            // hyphen needs room, between two letters. A number, path, file
            // name, address or key combination, and a word of a script
            // the language is not written in (whose places its dictionary
            // does not know), is broken where it overflows, with no mark.
            line.split = true;
            if (job.wrap.break_anywhere) {
            } else if (technical_at(p, c.begin) ||
                       foreign_letter(decode_utf8(job.text, p.clusters[ci - 1].begin).first)) {
              line.split = false;
            } else {
              const float hw = shape_mark("-", c.section, c.level, hyphen);
              std::size_t cut = hyphen_point(job.text, p, ls, ci, x, hw, maxw);
              if (cut == 0) {
                float w = x;
                cut = ci;
                while (cut > ls + 1 && w + hw > maxw) w -= p.clusters[--cut].width;
              }
              if (letter_at(p.clusters[cut - 1].begin) && letter_at(p.clusters[cut].begin)) {
                line.c1 = cut;
                line.hyphen = true;
                line.split = false;
              }
            }
          }
          lines.push_back(line);
          ls = line.c1;
          x = 0;
          for (std::size_t k = ls; k < ci; ++k) x += p.clusters[k].width;
        }
        x += c.width;
      }
      lines.push_back({pi, ls, p.clusters.size()});
    }
    bool elide = lines.size() > job.wrap.max_rows;
    if (elide) {
      lines.resize(std::max<std::size_t>(job.wrap.max_rows, 1));
      if (job.wrap.max_rows == 0) lines.clear();
    }
    for (std::size_t li = 0; li < lines.size(); ++li) {
      // The last row of a cut text ends in the overflow mark instead.
      if (elide && li + 1 == lines.size()) lines[li].hyphen = lines[li].split = false;
      galley->split_rows += lines[li].split ? 1 : 0;
    }
    // Rows.
    float y = 0;
    float widest = 0;
    for (std::size_t li = 0; li < lines.size(); ++li) {
      const Line& ln = lines[li];
      const Para& p = paras[ln.para];
      Row row;
      std::vector<Cluster>& cl = scratch.cl;
      cl.assign(p.clusters.begin() + static_cast<std::ptrdiff_t>(ln.c0),
                p.clusters.begin() + static_cast<std::ptrdiff_t>(ln.c1));
      std::vector<SGlyph>& extra = scratch.extra;  // the overflow mark's glyphs
      extra.clear();
      if (ln.hyphen && !cl.empty()) {
        shape_mark("-", cl.back().section, cl.back().level, extra);
        for (auto& g : extra) g.cluster = cl.back().end;
      } else if (elide && li + 1 == lines.size() && !job.wrap.overflow_character.empty()) {
        std::uint32_t sec = cl.empty() ? (job.sections.empty() ? 0 : section_at(job, p.begin)) : cl.back().section;
        std::vector<SGlyph> mg;
        const float mw = shape_mark(job.wrap.overflow_character, sec, p.base_level, mg);
        float w = 0;
        for (auto& c : cl) w += c.width;
        while (!cl.empty() && w + mw > maxw) {
          w -= cl.back().width;
          cl.pop_back();
        }
        for (auto& g : mg) g.cluster = static_cast<std::uint32_t>(cl.empty() ? p.begin : cl.back().end);
        extra.assign(mg.begin(), mg.end());
        galley->elided = true;
      }
      // Row height and baseline from the fonts used on it.
      float ascent = 0, descent = 0, height = 0;
      auto use_font = [&](const FontId& f) {
        auto m = metrics(f);
        ascent = std::max(ascent, m.ascent);
        descent = std::max(descent, m.descent);
        height = std::max(height, m.height);
      };
      if (cl.empty()) {
        std::uint32_t sec = job.sections.empty() ? 0 : section_at(job, p.begin);
        use_font(job.sections.empty() ? default_format.font_id : job.sections[sec].format.font_id);
      }
      // A run of clusters of one section adds its font once (taking the
      // larger of the same metrics again changes nothing).
      std::optional<std::uint32_t> measured;
      for (auto& c : cl) {
        if (measured == c.section) continue;
        measured = c.section;
        use_font(job.sections.empty() ? default_format.font_id : job.sections[c.section].format.font_id);
      }
      if (li == 0) height = std::max(height, job.first_row_min_height);
      float baseline = y + (height - (ascent + descent)) * 0.5f + ascent;
      // Visual order of the clusters.
      std::vector<std::size_t>& order = scratch.order;
      order.resize(cl.size());
      for (std::size_t k = 0; k < cl.size(); ++k) order[k] = k;
      bool any_rtl = false;
      std::uint8_t max_level = 0, min_odd = 255;
      for (auto& c : cl) {
        max_level = std::max(max_level, c.level);
        if (c.level & 1) {
          any_rtl = true;
          min_odd = std::min(min_odd, c.level);
        }
      }
      if (any_rtl) {
        for (int lv = max_level; lv >= min_odd; --lv) {
          for (std::size_t a = 0; a < order.size();) {
            if (cl[order[a]].level < lv) {
              ++a;
              continue;
            }
            std::size_t b = a;
            while (b < order.size() && cl[order[b]].level >= lv) ++b;
            std::reverse(order.begin() + static_cast<std::ptrdiff_t>(a), order.begin() + static_cast<std::ptrdiff_t>(b));
            a = b;
          }
        }
      }
      row.rtl = (p.base_level & 1) != 0;
      // Place the glyphs.
      float x = 0;
      float px_scale = ppp;
      auto place = [&](const SGlyph& g, float pen) {
        PlacedGlyph pg;
        pg.x = pen + g.x_off;
        pg.baseline = baseline - g.y_off;
        pg.section = g.section;
        bool invisible = g.face != BOX_FACE && job.text.size() > g.cluster &&
                         static_cast<unsigned char>(job.text[g.cluster]) < 0x20;
        if (!invisible) {
          Raster r = rasterize(g.face, g.glyph, g.size * px_scale);
          pg.uv_x = r.x;
          pg.uv_y = r.y;
          pg.uv_w = r.w;
          pg.uv_h = r.h;
          pg.left = r.left;
          pg.top = r.top;
          pg.color_glyph = r.color;
        }
        if (pg.uv_w > 0) row.glyphs.push_back(pg);
      };
      std::vector<std::pair<std::uint32_t, float>>& stops = scratch.stops;
      stops.clear();
      std::size_t row_glyphs = extra.size();
      for (auto& c : cl) row_glyphs += c.gn;
      row.glyphs.reserve(row_glyphs);
      bool mark_at_left = row.rtl;
      if (mark_at_left && !extra.empty()) {
        for (auto it = extra.rbegin(); it != extra.rend(); ++it) {
          place(*it, x);
          x += it->advance;
        }
      }
      for (std::size_t k : order) {
        const Cluster& c = cl[k];
        float x0 = x;
        bool rtl = (c.level & 1) != 0;
        if (rtl) {
          for (std::uint32_t gi = c.gn; gi-- > 0;) {
            const SGlyph& g = p.glyphs[c.g0 + gi];
            place(g, x);
            x += g.advance;
          }
        } else {
          for (std::uint32_t gi = 0; gi < c.gn; ++gi) {
            const SGlyph& g = p.glyphs[c.g0 + gi];
            place(g, x);
            x += g.advance;
          }
        }
        x = x0 + c.width;
        // Cursor stops at the cluster's graphemes, width shared evenly.
        auto gb = std::lower_bound(p.graphemes.begin(), p.graphemes.end(), c.begin);
        auto ge = std::lower_bound(p.graphemes.begin(), p.graphemes.end(), c.end);
        std::size_t ng = std::max<std::size_t>(1, static_cast<std::size_t>(ge - gb));
        std::size_t j = 0;
        for (auto it = gb; it != ge; ++it, ++j) {
          float f = c.width * float(j) / float(ng);
          stops.emplace_back(*it, rtl ? x0 + c.width - f : x0 + f);
        }
      }
      if (!mark_at_left && !extra.empty()) {
        for (auto& g : extra) {
          place(g, x);
          x += g.advance;
        }
      }
      // The stop after the row's last character.
      row.byte_begin = cl.empty() ? p.begin : cl.front().begin;
      if (ln.c0 == 0) row.byte_begin = p.begin;
      row.byte_end = cl.empty() ? row.byte_begin : cl.back().end;
      row.hyphen = ln.hyphen && !cl.empty();
      if (!elide || li + 1 < lines.size()) {
        if (ln.c1 == p.clusters.size()) row.byte_end = p.end;
      }
      float end_x = 0;
      if (!cl.empty()) {
        const Cluster& last = cl.back();
        float lx = 0;
        for (auto& s : stops) {
          if (s.first == last.begin) lx = s.second;
        }
        // The leading edge of a right-to-left cluster is its right side.
        end_x = (last.level & 1) ? lx - last.width : lx + last.width;
      }
      stops.emplace_back(static_cast<std::uint32_t>(row.byte_end), end_x);
      std::stable_sort(stops.begin(), stops.end(), [](auto& a, auto& b) { return a.first < b.first; });
      row.stops.reserve(stops.size());
      for (std::size_t s = 0; s < stops.size(); ++s) {
        if (!row.stops.empty() && row.stops.back().byte == stops[s].first) continue;
        row.stops.push_back({stops[s].first, stops[s].second});
      }
      row.ends_with_newline = p.ends_with_newline && ln.c1 == p.clusters.size() && !(elide && li + 1 == lines.size());
      // Trailing spaces hang past the wrap width.
      float visible = x;
      for (std::size_t k = cl.size(); k-- > 0 && cl[k].space && !row.rtl;) visible -= cl[k].width;
      row.rect = Rect(pos2(0, y), pos2(visible, y + height));
      widest = std::max(widest, visible);
      y += height;
      galley->rows.push_back(std::move(row));
    }
    // Horizontal alignment.
    float frame_w = std::isfinite(maxw) ? maxw : widest;
    bool align_right_rtl = true;
    for (auto& row : galley->rows) {
      float w = row.rect.width();
      float dx = 0;
      if (job.halign == Align::Center) dx = (frame_w - w) * 0.5f;
      else if (job.halign == Align::Max) dx = frame_w - w;
      else if (row.rtl && align_right_rtl && std::isfinite(maxw)) dx = frame_w - w;
      if (dx != 0) {
        row.rect = row.rect.translate(vec2(dx, 0));
        for (auto& g : row.glyphs) g.x += dx;
        for (auto& s : row.stops) s.x += dx;
      }
    }
    float left = 0;
    for (auto& row : galley->rows) left = std::min(left, row.rect.min.x);
    galley->rect = Rect(pos2(std::min(0.0f, left), 0), pos2(std::max(widest, std::isfinite(maxw) && job.halign != Align::Min ? frame_w : widest), y));
    galley->atlas_generation = atlas->generation();
    galley->job = std::move(job);
    return galley;
  }
};

// ---------------------------------------------------------------------------
// LayoutJob

LayoutJob LayoutJob::simple(std::string text, FontId font, Color32 color, float wrap_width) {
  LayoutJob job;
  job.sections.push_back({0, 0, text.size(), TextFormat::simple(std::move(font), color)});
  job.text = std::move(text);
  job.wrap.max_width = wrap_width;
  return job;
}

LayoutJob LayoutJob::single_line(std::string text, FontId font, Color32 color) {
  LayoutJob job = simple(std::move(text), std::move(font), color, std::numeric_limits<float>::infinity());
  job.break_on_newline = false;
  return job;
}

void LayoutJob::append(std::string_view t, float leading_space, TextFormat format) {
  std::size_t b = text.size();
  text.append(t);
  sections.push_back({leading_space, b, text.size(), std::move(format)});
}

namespace {

// The parts of a layout's key are hashed on chains of their own and then
// joined, so the processor works on them side by side; a plain text's key
// is made from its fields without building a format or a job.
std::uint64_t hash_format(float size, std::string_view family, Color32 color, const TextFormat& rest) {
  Hasher h;
  h.f32(size);
  h.bytes(family);
  h.u64(color.packed());
  h.u64(rest.background.packed());
  h.f32(rest.underline.width);
  h.u64(rest.underline.color.packed());
  h.f32(rest.strikethrough.width);
  h.u64(rest.strikethrough.color.packed());
  h.f32(rest.extra_letter_spacing);
  return h.h;
}

void hash_section(Hasher& h, std::size_t begin, std::size_t end, float leading, std::uint64_t format) {
  Hasher s;
  s.u64(begin);
  s.u64(end);
  s.f32(leading);
  s.u64(format);
  h.u64(s.h);
}

std::uint64_t tail_hash(float max_width, std::size_t max_rows, const TextWrapping& rest, float first_row_min_height,
                        bool break_on_newline, Align halign) {
  Hasher t;
  t.f32(max_width);
  t.u64(max_rows);
  t.u64(rest.break_anywhere);
  t.bytes(rest.overflow_character);
  t.f32(first_row_min_height);
  t.u64(break_on_newline);
  t.u64(static_cast<std::uint64_t>(halign));
  return t.h;
}

void hash_tail(Hasher& h, float max_width, std::size_t max_rows, const TextWrapping& rest, float first_row_min_height,
               bool break_on_newline, Align halign) {
  h.u64(tail_hash(max_width, max_rows, rest, first_row_min_height, break_on_newline, halign));
}

}  // namespace

std::uint64_t LayoutJob::hash() const {
  Hasher h;
  h.bytes(text);
  for (const auto& s : sections)
    hash_section(h, s.begin, s.end, s.leading_space,
                 hash_format(s.format.font_id.size, s.format.font_id.family, s.format.color, s.format));
  hash_tail(h, wrap.max_width, wrap.max_rows, wrap, first_row_min_height, break_on_newline, halign);
  return h.h;
}

// ---------------------------------------------------------------------------
// Galley

std::size_t Galley::num_glyphs() const {
  std::size_t n = 0;
  for (auto& r : rows) n += r.glyphs.size();
  return n;
}

std::size_t Galley::snap(std::size_t byte) const {
  if (graphemes.empty()) return 0;
  auto it = std::upper_bound(graphemes.begin(), graphemes.end(), static_cast<std::uint32_t>(byte));
  if (it == graphemes.begin()) return graphemes.front();
  return *(it - 1);
}

std::size_t Galley::prev_grapheme(std::size_t byte) const {
  byte = snap(byte);
  auto it = std::lower_bound(graphemes.begin(), graphemes.end(), static_cast<std::uint32_t>(byte));
  if (it == graphemes.begin()) return byte;
  return *(it - 1);
}

std::size_t Galley::next_grapheme(std::size_t byte) const {
  byte = snap(byte);
  auto it = std::upper_bound(graphemes.begin(), graphemes.end(), static_cast<std::uint32_t>(byte));
  if (it == graphemes.end()) return byte;
  return *it;
}

std::size_t Galley::row_of(std::size_t byte) const {
  if (rows.empty()) return 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    if (byte < r.byte_begin) return i == 0 ? 0 : i - 1;
    if (byte < r.byte_end) return i;
    if (byte == r.byte_end) {
      // At a wrap point the cursor belongs to the next row; at a newline
      // or the end of the text, to this one.
      if (r.ends_with_newline || i + 1 == rows.size()) return i;
      if (rows[i + 1].byte_begin != byte) return i;
    }
  }
  return rows.size() - 1;
}

Rect Galley::pos_from_cursor(std::size_t byte) const {
  if (rows.empty()) return Rect(pos2(0, 0), pos2(0, 0));
  byte = snap(byte);
  const Row& r = rows[row_of(byte)];
  float x = r.rect.min.x;
  auto it = std::lower_bound(r.stops.begin(), r.stops.end(), byte, [](const CursorStop& s, std::size_t b) { return s.byte < b; });
  if (it != r.stops.end() && it->byte == byte) x = it->x;
  else if (it != r.stops.begin()) x = (it - 1)->x;
  return Rect(pos2(x, r.rect.min.y), pos2(x, r.rect.max.y));
}

std::size_t Galley::cursor_from_pos(Vec2 pos) const {
  if (rows.empty()) return 0;
  std::size_t ri = rows.size() - 1;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (pos.y < rows[i].rect.max.y) {
      ri = i;
      break;
    }
  }
  const Row& r = rows[ri];
  std::size_t best = r.byte_begin;
  float best_d = std::numeric_limits<float>::infinity();
  for (const auto& s : r.stops) {
    float d = std::fabs(s.x - pos.x);
    if (d < best_d) {
      best_d = d;
      best = s.byte;
    }
  }
  return best;
}

// ---------------------------------------------------------------------------
// Fonts

Fonts::Fonts(FontDefinitions definitions, float ppp, std::size_t max_texture_side)
    : impl_(std::make_unique<FontsImpl>(std::move(definitions), ppp, max_texture_side)) {}

Fonts::~Fonts() = default;

void Fonts::begin_frame(float ppp, std::size_t max_texture_side) {
  if (!(ppp > 0) || !std::isfinite(ppp)) ppp = 1;
  if (ppp != impl_->ppp || max_texture_side != impl_->max_side || impl_->atlas_full) {
    impl_->ppp = ppp;
    impl_->max_side = max_texture_side;
    impl_->reset_atlas();
  }
  // The layouts that broke words while the language's dictionary was read
  // are made again now that it is in.
  if (impl_->awaiting_dictionary && hyphenation::state(impl_->defs.language) != hyphenation::State::Loading) {
    impl_->awaiting_dictionary = false;
    impl_->cache.clear();
  }
}

bool Fonts::awaiting_hyphenation() const { return impl_->awaiting_dictionary; }

void Fonts::end_frame() {
  impl_->cache.sweep();
}

std::shared_ptr<const Galley> Fonts::layout_job(LayoutJob job) {
  const std::uint64_t key = job.hash();
  if (auto hit = impl_->cached(key)) return hit;
  return impl_->layout_new(key, std::move(job));
}

std::shared_ptr<const Galley> Fonts::layout_simple(std::string_view text, const FontId& font, Color32 color,
                                                  float wrap_width, std::size_t max_rows, Align halign,
                                                  bool break_on_newline) {
  // The hash of LayoutJob::simple(text, …) without building the job.
  static const TextFormat plain;
  static const TextWrapping unwrapped;
  auto& fm = impl_->format_memo;
  if (std::bit_cast<std::uint32_t>(fm.size) != std::bit_cast<std::uint32_t>(font.size) || fm.color != color.packed() ||
      !same_bytes(fm.family, font.family)) {
    fm.size = font.size;
    fm.family = font.family;
    fm.color = color.packed();
    fm.hash = hash_format(font.size, font.family, color, plain);
  }
  auto& tm = impl_->tail_memo;
  const std::uint32_t wrap_bits = std::bit_cast<std::uint32_t>(wrap_width);
  if (!tm.valid || tm.wrap_bits != wrap_bits || tm.max_rows != max_rows || tm.break_on_newline != break_on_newline ||
      tm.halign != halign) {
    tm = {wrap_bits, max_rows, break_on_newline, halign, true, 0};
    tm.hash = tail_hash(wrap_width, max_rows, unwrapped, 0, break_on_newline, halign);
  }
  Hasher h;
  h.bytes(text);
  hash_section(h, 0, text.size(), 0, fm.hash);
  h.u64(tm.hash);
  if (auto hit = impl_->cached(h.h)) return hit;
  LayoutJob job = LayoutJob::simple(std::string(text), font, color, wrap_width);
  job.wrap.max_rows = max_rows;
  job.halign = halign;
  job.break_on_newline = break_on_newline;
  return impl_->layout_new(h.h, std::move(job));
}

// A cached text (the common case) is found by its hash alone; the job is
// built only for a new one.
std::shared_ptr<const Galley> Fonts::layout(std::string text, const FontId& font, Color32 color, float wrap_width) {
  return layout_simple(text, font, color, wrap_width);
}

std::shared_ptr<const Galley> Fonts::layout_no_wrap(std::string text, const FontId& font, Color32 color) {
  return layout_simple(text, font, color, std::numeric_limits<float>::infinity());
}

float Fonts::row_height(const FontId& font) { return impl_->metrics(font).height; }
float Fonts::pixels_per_point() const { return impl_->ppp; }
const FontDefinitions& Fonts::definitions() const { return impl_->defs; }
FontAtlas& Fonts::atlas() { return *impl_->atlas; }
TextureId Fonts::texture_id() const { return impl_->tex_id; }

TexturesDelta Fonts::take_texture_delta() {
  TexturesDelta d;
  if (auto delta = impl_->atlas->take_delta()) d.set.emplace_back(impl_->tex_id, std::move(*delta));
  return d;
}

Fonts::CacheStats Fonts::stats() const {
  auto s = impl_->stats;
  s.entries = impl_->cache.size();
  s.glyphs = impl_->rasters.size();
  return s;
}

}  // namespace gui
