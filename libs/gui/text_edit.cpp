/*
 * Runs an editable text field: a call of show lays out the caller's string, applies the pointer,
 * keyboard, clipboard and input-method events to it and paints the result. An Editor joins the
 * string to the state kept between passes and edits through stb_textedit, whose positions are byte
 * offsets here. An edit marks the layout as out of date; the next request for it rebuilds it and
 * then moves cursor and selection onto grapheme boundaries. stb's callbacks find rows and widths
 * in that layout, which is why a key is handled after the layout is brought up to date. A hash of
 * the text as show left it tells the next show whether the caller changed the string, in which
 * case the undo history is dropped.
 */
#include "gui/text_edit.hpp"

#include <unicode/ubrk.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "gui/containers.hpp"
#include "gui/internal/utf8.hpp"

namespace gui {

// Declared ahead because EditBuffer points to it; the callbacks that look inside it are defined
// after the class.
class EditLayout;

namespace stb_detail {

// What stb_textedit edits: the caller's bytes and their current layout.
// Positions are byte offsets; the field keeps them on grapheme boundaries.
struct EditBuffer {
  // Not owned. It must be set before any stb call, since the callbacks dereference it unchecked.
  std::string* text = nullptr;
  // Null makes layout_row report one plain row and char_width report 0, except for a newline.
  const EditLayout* layout = nullptr;
  // Set by delete_chars and insert_chars, cleared by Editor::after, which turns it into a rebuild
  // of the layout.
  bool changed = false;
};

// Key codes handed to stb_textedit: none of them is text (text arrives as
// whole strings and is pasted).
enum : int {
  // A bit apart from K_BASE, so that it can be or-ed onto any key: K_UP with shift is 0x10000003 |
  // 0x40000000 = 0x50000003.
  K_SHIFT = 0x40000000,
  K_BASE = 0x10000000,
  K_LEFT = K_BASE + 1,
  K_RIGHT,
  K_UP,
  K_DOWN,
  K_PGUP,
  K_PGDOWN,
  K_LINESTART,
  K_LINEEND,
  K_TEXTSTART,
  K_TEXTEND,
  K_DELETE,
  K_BACKSPACE,
  K_UNDO,
  K_REDO,
  K_WORDLEFT,
  K_WORDRIGHT,
};

struct RowInfo {
  float x0, x1, baseline_y_delta, ymin, ymax;
  int num_chars;
};
// The row is passed as void* because StbTexteditRow is declared by the stb header, which is
// included further down and needs these declarations first.
void layout_row(void* row, EditBuffer* buf, int start);
float char_width(EditBuffer* buf, int row_start, int i);
void delete_chars(EditBuffer* buf, int at, int n);
int insert_chars(EditBuffer* buf, int at, const char* chars, int n);
int word_left(EditBuffer* buf, int at);
int word_right(EditBuffer* buf, int at);

// stb reads these macros when it is included, so all of them must come before the include. A
// character is one byte here, so stb's counts and positions are byte counts and byte offsets.
#define STB_TEXTEDIT_CHARTYPE char
#define STB_TEXTEDIT_POSITIONTYPE int
#define STB_TEXTEDIT_UNDOSTATECOUNT 99
// Undo and redo share this many bytes of removed text, and the 99 records above. Undo fills both
// buffers from the front, redo from the back.
#define STB_TEXTEDIT_UNDOCHARCOUNT 32000
#define STB_TEXTEDIT_memmove std::memmove
#define STB_TEXTEDIT_STRING EditBuffer
#define STB_TEXTEDIT_STRINGLEN(obj) static_cast<int>((obj)->text->size())
#define STB_TEXTEDIT_LAYOUTROW(r, obj, n) layout_row((r), (obj), (n))
#define STB_TEXTEDIT_GETWIDTH(obj, n, i) char_width((obj), (n), (i))
// char_width returns an absolute distance or 0 for everything else, so a negative value can't be
// mistaken for a real width.
#define STB_TEXTEDIT_GETWIDTH_NEWLINE (-1.0f)
// No key yields text, so stb_textedit_key never inserts a character; Editor::insert is the way in
// for text.
#define STB_TEXTEDIT_KEYTOTEXT(k) (-1)
#define STB_TEXTEDIT_GETCHAR(obj, i) ((*(obj)->text)[static_cast<std::size_t>(i)])
#define STB_TEXTEDIT_NEWLINE '\n'
#define STB_TEXTEDIT_DELETECHARS(obj, i, n) delete_chars((obj), (i), (n))
#define STB_TEXTEDIT_INSERTCHARS(obj, i, c, n) insert_chars((obj), (i), (c), (n))
#define STB_TEXTEDIT_MOVEWORDLEFT(obj, i) word_left((obj), (i))
#define STB_TEXTEDIT_MOVEWORDRIGHT(obj, i) word_right((obj), (i))
#define STB_TEXTEDIT_K_SHIFT K_SHIFT
#define STB_TEXTEDIT_K_LEFT K_LEFT
#define STB_TEXTEDIT_K_RIGHT K_RIGHT
#define STB_TEXTEDIT_K_UP K_UP
#define STB_TEXTEDIT_K_DOWN K_DOWN
#define STB_TEXTEDIT_K_PGUP K_PGUP
#define STB_TEXTEDIT_K_PGDOWN K_PGDOWN
#define STB_TEXTEDIT_K_LINESTART K_LINESTART
#define STB_TEXTEDIT_K_LINEEND K_LINEEND
#define STB_TEXTEDIT_K_TEXTSTART K_TEXTSTART
#define STB_TEXTEDIT_K_TEXTEND K_TEXTEND
#define STB_TEXTEDIT_K_DELETE K_DELETE
#define STB_TEXTEDIT_K_BACKSPACE K_BACKSPACE
#define STB_TEXTEDIT_K_UNDO K_UNDO
#define STB_TEXTEDIT_K_REDO K_REDO
#define STB_TEXTEDIT_K_WORDLEFT K_WORDLEFT
#define STB_TEXTEDIT_K_WORDRIGHT K_WORDRIGHT
#define STB_TEXTEDIT_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#include <stb/stb_textedit.h>
#pragma GCC diagnostic pop

}  // namespace stb_detail

namespace {

using stb_detail::EditBuffer;
// The wrap width of a single-line field, which scrolls sideways instead of wrapping.
constexpr float kInf = std::numeric_limits<float>::infinity();
// kTextEntryPass: the last pass in which a text field had the keyboard.
const Id kTextEntryPass("gui-text-entry-pass");

// ---------------------------------------------------------------------------
// Layout: one galley per paragraph (a single-line field: one for all), so
// an edit re-shapes only the paragraph it touches.

struct Para {
  std::size_t begin = 0, end = 0;  // bytes of the text, the newline excluded
  // Top of the paragraph, relative to the layout: the sum of the heights of the galleys before it.
  float y = 0;
  // Shared with the font cache. Holding it keeps the galley alive even when the cache drops its
  // entry.
  std::shared_ptr<const Galley> galley;
};

// One visual row, numbered across the whole text: para indexes EditLayout::paras, row the rows of
// that paragraph's galley.
struct FlatRow {
  std::size_t para = 0, row = 0;
  // Rows follow one another without gaps: "ab\ncd" gives [0,3) and [3,5), so next of one row is
  // begin of the following one. layout_row relies on this to lead stb from row to row.
  std::size_t begin = 0, next = 0;  // bytes; next includes a closing newline
};

struct LayoutParams {
  FontId font;
  float wrap = kInf;
  Align align = Align::Min;
  bool multiline = false;
  Color32 underline;  // the pre-edit's underline colour
};

}  // namespace

// Maps between byte offsets of the whole text and places on screen, while each galley knows
// offsets within its own paragraph. The queries need a build first: after it there is at least one
// paragraph, even for an empty text, and they index paras without checking.
class EditLayout {
 public:
  std::vector<Para> paras;
  std::vector<FlatRow> rows;
  Vec2 size;

  // build: lays out `text`; [pre_begin, pre_end) is a pre-edit drawn
  // underlined.
  void build(Fonts& fonts, std::string_view text, const LayoutParams& p, std::size_t pre_begin = 0,
             std::size_t pre_end = 0) {
    paras.clear();
    rows.clear();
    size = {};
    std::size_t start = 0;
    float y = 0;
    for (;;) {
      // A single-line field never splits, so its one paragraph covers the whole text even if the
      // caller's string holds newlines.
      std::size_t nl = p.multiline ? text.find('\n', start) : std::string_view::npos;
      Para para;
      para.begin = start;
      para.end = nl == std::string_view::npos ? text.size() : nl;
      para.y = y;
      std::string_view sub = text.substr(para.begin, para.end - para.begin);
      // The pre-edit must lie inside one paragraph, or it would be laid out without its underline.
      // show ensures this by turning its line breaks into spaces.
      if (pre_end > pre_begin && pre_begin >= para.begin && pre_end <= para.end) {
        TextFormat plain = TextFormat::simple(p.font, Color32{});
        TextFormat under = plain;
        under.underline = Stroke{1, p.underline};
        LayoutJob job;
        job.append(text.substr(para.begin, pre_begin - para.begin), 0, plain);
        job.append(text.substr(pre_begin, pre_end - pre_begin), 0, under);
        job.append(text.substr(pre_end, para.end - pre_end), 0, plain);
        job.wrap.max_width = p.multiline ? p.wrap : kInf;
        job.halign = p.multiline ? p.align : Align::Min;
        job.break_on_newline = p.multiline;
        para.galley = fonts.layout_job(std::move(job));
      } else {
        // The text colour is left out of the layout and given to the painter in show, so a field
        // that changes colour finds the same cached galley.
        para.galley = fonts.layout_simple(sub, p.font, Color32{}, p.multiline ? p.wrap : kInf,
                                          std::numeric_limits<std::size_t>::max(), p.multiline ? p.align : Align::Min,
                                          p.multiline);
      }
      const Galley& g = *para.galley;
      for (std::size_t r = 0; r < g.rows.size(); ++r) {
        FlatRow fr;
        fr.para = paras.size();
        fr.row = r;
        fr.begin = para.begin + (r == 0 ? 0 : g.rows[r].byte_begin);
        // The last row of a paragraph takes in the newline when one follows. In "ab\ncd" the first
        // paragraph ends at 2, below the size of 5, so next is 3; the second ends at 5 and next
        // stays 5.
        if (r + 1 < g.rows.size()) fr.next = para.begin + g.rows[r + 1].byte_begin;
        else fr.next = para.end < text.size() ? para.end + 1 : para.end;
        rows.push_back(fr);
      }
      size.x = std::max(size.x, g.rect.max.x);
      y += g.size().y;
      paras.push_back(std::move(para));
      // Tested after the paragraph is added, so a text that ends in a newline gets an empty last
      // paragraph: "a\n" gives [0,1) and [2,2), which leaves the cursor a place after the newline.
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
    size.y = y;
  }

  // The last paragraph that begins at or before the byte. In "ab\ncd" the paragraphs begin at 0
  // and 3, so byte 2, in front of the newline, belongs to the first and byte 3 to the second.
  std::size_t para_of(std::size_t byte) const {
    auto it = std::upper_bound(paras.begin(), paras.end(), byte, [](std::size_t b, const Para& p) { return b < p.begin; });
    return it == paras.begin() ? 0 : static_cast<std::size_t>(it - paras.begin()) - 1;
  }

  // Offset within the paragraph, clamped to it: for a paragraph [3,5), byte 9 gives 5 - 3 = 2 and
  // byte 1 gives 1 - 1 = 0.
  std::size_t local(const Para& p, std::size_t byte) const { return std::min(byte, p.end) - std::min(byte, p.begin); }

  // cursor_rect: the cursor at a byte, relative to the layout.
  Rect cursor_rect(std::size_t byte) const {
    const Para& p = paras[para_of(byte)];
    return p.galley->pos_from_cursor(local(p, byte)).translate(vec2(0, p.y));
  }

  // byte_at: the cursor position nearest to a point relative to the layout.
  std::size_t byte_at(Vec2 pos) const {
    // Starts from the last paragraph, so a point below the text still lands in it; a point above
    // the text stops at the first.
    std::size_t i = paras.size() - 1;
    for (std::size_t k = 0; k < paras.size(); ++k) {
      if (pos.y < paras[k].y + paras[k].galley->size().y) {
        i = k;
        break;
      }
    }
    const Para& p = paras[i];
    return p.begin + p.galley->cursor_from_pos(pos - vec2(0, p.y));
  }

  // From a paragraph's begin this steps over the newline to the end of the one before: in
  // "ab\ncd", prev(3) is 2. At the start of the text it stays at 0, which callers take as nothing
  // to do.
  std::size_t prev(std::size_t byte) const {
    std::size_t i = para_of(byte);
    const Para& p = paras[i];
    if (byte <= p.begin) return i == 0 ? 0 : paras[i - 1].end;
    return p.begin + p.galley->prev_grapheme(local(p, byte));
  }

  // The counterpart of prev: in "ab\ncd", next(2) is 3, over the newline, and next(5) stays 5.
  std::size_t next(std::size_t byte) const {
    std::size_t i = para_of(byte);
    const Para& p = paras[i];
    if (byte >= p.end) return i + 1 < paras.size() ? paras[i + 1].begin : p.end;
    return p.begin + p.galley->next_grapheme(local(p, byte));
  }

  // snap_forward: the first grapheme boundary at or after a byte.
  std::size_t snap_forward(std::size_t byte) const {
    std::size_t i = para_of(byte);
    const Para& p = paras[i];
    if (byte >= p.end) return i + 1 < paras.size() && byte > p.end ? paras[i + 1].begin : p.end;
    // snap goes backwards, so a byte that isn't a boundary itself moves on to the boundary after
    // it. For "e" with a combining accent (3 bytes), byte 1 snaps to 0 and the result is 3.
    std::size_t l = local(p, byte);
    std::size_t s = p.galley->snap(l);
    return s == l ? byte : p.begin + p.galley->next_grapheme(s);
  }

  // Returns the row that contains the byte, not just one that starts there: the last row whose
  // begin is at or before it. Null when there are no rows, since the first row begins at 0.
  const FlatRow* row_starting(std::size_t byte) const {
    auto it = std::upper_bound(rows.begin(), rows.end(), byte, [](std::size_t b, const FlatRow& r) { return b < r.begin; });
    if (it == rows.begin()) return nullptr;
    return &*(it - 1);
  }
};

namespace stb_detail {

// stb walks the text by calling this from 0 and adding num_chars to get the next start, so
// num_chars has to reach exactly to the next row, newline included.
void layout_row(void* out, EditBuffer* buf, int start) {
  auto* r = static_cast<StbTexteditRow*>(out);
  auto n = static_cast<std::size_t>(std::max(start, 0));
  const FlatRow* row = buf->layout ? buf->layout->row_starting(n) : nullptr;
  // Without a layout the rest of the text counts as one row of height 16 and no width.
  if (row == nullptr) {
    *r = {0, 0, 16, 0, 16, static_cast<int>(buf->text->size() - std::min(n, buf->text->size()))};
    return;
  }
  const Para& p = buf->layout->paras[row->para];
  const Row& gr = p.galley->rows[row->row];
  r->x0 = gr.rect.min.x;
  r->x1 = gr.rect.max.x;
  r->baseline_y_delta = gr.rect.height();
  r->ymin = 0;
  r->ymax = gr.rect.height();
  // Counted from start, not from the row's begin: for a row [3,8) and a start of 5 this is 3. A
  // start at or past next gives 0.
  r->num_chars = static_cast<int>(row->next > n ? row->next - n : 0);
}

// Width of the byte at row_start + i. A cluster's whole width falls on its first byte and its
// other bytes get 0, so stb, adding up widths towards an x, passes over a cluster as a whole. With
// stops (0, x 0), (1, x 7), (4, x 15), byte 1 is 8 wide and bytes 2 and 3 are 0.
float char_width(EditBuffer* buf, int row_start, int i) {
  auto n = static_cast<std::size_t>(std::max(row_start, 0));
  std::size_t b = n + static_cast<std::size_t>(std::max(i, 0));
  if (b < buf->text->size() && (*buf->text)[b] == '\n') return STB_TEXTEDIT_GETWIDTH_NEWLINE;
  const FlatRow* row = buf->layout ? buf->layout->row_starting(n) : nullptr;
  if (row == nullptr) return 0;
  const Para& p = buf->layout->paras[row->para];
  const Row& gr = p.galley->rows[row->row];
  // Can't wrap below zero: the row begins at or before row_start, and b is not less than
  // row_start.
  std::size_t l = b - p.begin;
  auto it = std::lower_bound(gr.stops.begin(), gr.stops.end(), l, [](const CursorStop& s, std::size_t v) { return s.byte < v; });
  if (it == gr.stops.end() || it->byte != l || it + 1 == gr.stops.end()) return 0;
  // In right-to-left text x falls as the byte grows, hence the absolute value.
  return std::fabs((it + 1)->x - it->x);
}

// Clamps the range to the text instead of refusing it, and reports a change even if nothing was
// left to erase.
void delete_chars(EditBuffer* buf, int at, int n) {
  std::string& t = *buf->text;
  auto a = std::min(static_cast<std::size_t>(std::max(at, 0)), t.size());
  auto k = std::min(static_cast<std::size_t>(std::max(n, 0)), t.size() - a);
  t.erase(a, k);
  buf->changed = true;
}

// Unlike delete_chars it refuses a bad position rather than clamping it. The result is 1 for
// success and 0 for refusal; Editor::insert records an undo step only on success.
int insert_chars(EditBuffer* buf, int at, const char* chars, int n) {
  std::string& t = *buf->text;
  if (at < 0 || static_cast<std::size_t>(at) > t.size() || n < 0) return 0;
  t.insert(static_cast<std::size_t>(at), chars, static_cast<std::size_t>(n));
  buf->changed = true;
  return 1;
}

// Word boundaries by ICU: each boundary with whether the segment before it
// is a word (letters, numbers, ideographs) rather than spaces or marks.
std::vector<std::pair<std::size_t, bool>> word_boundaries(const std::string& text) {
  std::vector<std::pair<std::size_t, bool>> out;
  internal::Utf16 u16;
  u16.build(text, 0);
  UErrorCode err = U_ZERO_ERROR;
  // ICU reads the UTF-16 units in place, so u16 must outlive the iterator and stay unchanged until
  // ubrk_close.
  UBreakIterator* it = ubrk_open(UBRK_WORD, "", u16.units.data(), static_cast<int32_t>(u16.units.size()), &err);
  // If ICU can't open the iterator the whole text counts as one word, so word movement and
  // selection still work, on the text as a whole.
  if (U_FAILURE(err) || it == nullptr) {
    out.emplace_back(0, false);
    out.emplace_back(text.size(), true);
    return out;
  }
  out.emplace_back(0, false);
  for (int32_t p = ubrk_next(it); p != UBRK_DONE; p = ubrk_next(it)) {
    // The status describes the segment that ends at the boundary just returned, so it must be read
    // before the next ubrk_next.
    bool word = ubrk_getRuleStatus(it) != UBRK_WORD_NONE;
    // Converts ICU's UTF-16 index to a byte offset. The last boundary is the unit count itself, so
    // byte_of needs an entry for the end of the text too.
    out.emplace_back(u16.byte_of[static_cast<std::size_t>(p)], word);
  }
  ubrk_close(it);
  return out;
}

// Finds the start of the last word that begins before the cursor. "ab, cd" has boundaries 0, 2
// (word), 3, 4 and 6 (word): from 6 it gives 4, from 4 it gives 0. Without a word to the left it
// gives 0.
int word_left(EditBuffer* buf, int at) {
  auto c = static_cast<std::size_t>(std::max(at, 0));
  auto b = word_boundaries(*buf->text);
  std::size_t best = 0;
  for (std::size_t i = 0; i + 1 < b.size(); ++i) {
    if (b[i + 1].second && b[i].first < c) best = b[i].first;
  }
  return static_cast<int>(best);
}

// Goes to the end of a word, not to the start of the next: in "ab, cd" 0 gives 2, and 2 gives 6.
// Without a word to the right it goes to the end of the text.
int word_right(EditBuffer* buf, int at) {
  auto c = static_cast<std::size_t>(std::max(at, 0));
  for (const auto& [pos, word] : word_boundaries(*buf->text)) {
    if (pos > c && word) return static_cast<int>(pos);
  }
  return static_cast<int>(buf->text->size());
}

}  // namespace stb_detail

// ---------------------------------------------------------------------------
// State

struct TextEditState::Impl {
  stb_detail::STB_TexteditState stb{};
  // False until a click, a key, an edit or set_range places the cursor. show puts the cursor at
  // the end of a focused field while this is false.
  bool has_cursor = false;
  // Text still being composed in an input method. It is drawn at the cursor but isn't part of the
  // caller's string until it is committed.
  std::string preedit;
  // How far a single-line text wider than its field is shifted to the left; show sets it back to 0
  // when the text fits.
  float scroll_x = 0;
  // The text as it was left, to notice when the caller changed it.
  std::uint64_t text_hash = 0;
  std::size_t text_len = 0;
  bool text_known = false;
  // typing: the last change was typed text, so more typing joins its undo
  // step.
  bool typing = false;

  Impl() { stb_detail::stb_textedit_initialize_state(&stb, 1); }
  // reset: the state of a field never edited. The undo buffers keep their
  // old bytes, out of reach once the undo points are back at their start.
  void reset() {
    stb_detail::stb_textedit_initialize_state(&stb, 1);
    stb.padding1 = stb.padding2 = stb.padding3 = 0;
    has_cursor = false;
    preedit.clear();
    scroll_x = 0;
    text_hash = 0;
    text_len = 0;
    text_known = false;
    typing = false;
  }
  // Undo records hold byte positions in the text they were made for, so they can't be applied once
  // the caller has replaced it. Undo is empty at 0 and redo at the full counts, because redo grows
  // downwards from the end. typing is cleared as well, since there is no record left for more
  // typing to join.
  void clear_history() {
    auto& u = stb.undostate;
    u.undo_point = 0;
    u.undo_char_point = 0;
    u.redo_point = STB_TEXTEDIT_UNDOSTATECOUNT;
    u.redo_char_point = STB_TEXTEDIT_UNDOCHARCOUNT;
    typing = false;
  }
  bool has_selection() const { return stb.select_start != stb.select_end; }
  // select_end is the end that moves and becomes primary; select_start is the anchor and becomes
  // secondary. Without a selection the cursor alone counts, as the two ends may still hold an
  // older position.
  CursorRange range() const {
    if (!has_selection()) return CursorRange::one(static_cast<std::size_t>(stb.cursor));
    return {static_cast<std::size_t>(stb.select_end), static_cast<std::size_t>(stb.select_start)};
  }
  void set_range(CursorRange r) {
    stb.cursor = static_cast<int>(r.primary);
    stb.select_end = static_cast<int>(r.primary);
    stb.select_start = static_cast<int>(r.secondary);
    // Makes the next up or down movement take its column from the new cursor instead of a
    // remembered one.
    stb.has_preferred_x = 0;
    has_cursor = true;
  }
};

TextEditState::TextEditState() : impl_(std::make_unique<Impl>()) {}
// Copies are deep, so a copied state has its own undo history. The source must still own its Impl,
// which a moved-from state no longer does.
TextEditState::TextEditState(const TextEditState& o) : impl_(std::make_unique<Impl>(*o.impl_)) {}
TextEditState& TextEditState::operator=(const TextEditState& o) {
  if (this != &o) impl_ = std::make_unique<Impl>(*o.impl_);
  return *this;
}
// The moves and the destructor are defaulted here because unique_ptr needs the complete Impl to
// delete it.
TextEditState::TextEditState(TextEditState&&) noexcept = default;
TextEditState& TextEditState::operator=(TextEditState&&) noexcept = default;
TextEditState::~TextEditState() = default;

// Hands out a copy: changes to it reach the field only through store.
std::optional<TextEditState> TextEditState::load(const Context& ctx, Id id) {
  return ctx.memory().data.get<TextEditState>(id);
}
void TextEditState::store(Context& ctx, Id id) const { ctx.data().insert(id, *this); }

std::optional<CursorRange> TextEditState::cursor_range() const {
  if (!impl_->has_cursor) return std::nullopt;
  return impl_->range();
}
// No range means no cursor: the field puts it at the end the next time it has the focus. A range
// is stored unchecked, and the next layout of an Editor brings it inside the text.
void TextEditState::set_cursor_range(std::optional<CursorRange> r) {
  if (!r) {
    impl_->has_cursor = false;
    impl_->stb.cursor = impl_->stb.select_start = impl_->stb.select_end = 0;
    return;
  }
  impl_->set_range(*r);
  // Text typed after a cursor set from outside begins a new undo step.
  impl_->typing = false;
}
const std::string& TextEditState::preedit() const { return impl_->preedit; }
bool TextEditState::can_undo() const { return impl_->stb.undostate.undo_point > 0; }
// Redo records fill the array from its end, so a redo_point below the count means there is one.
bool TextEditState::can_redo() const { return impl_->stb.undostate.redo_point < STB_TEXTEDIT_UNDOSTATECOUNT; }

// ---------------------------------------------------------------------------
// Editing

namespace {

std::uint64_t hash_text(const std::string& s) { return std::hash<std::string_view>{}(s); }

// Looking at single bytes is enough for UTF-8: no byte of a longer character equals an ASCII one.
bool is_space_byte(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// clean: what insertion takes from typed or pasted text: valid UTF-8
// (malformed bytes become U+FFFD), no control characters but tabs and, in a
// multi-line field, line breaks; a single-line field turns line breaks into
// spaces.
std::string clean(std::string_view in, bool multiline) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    auto [cp, n] = internal::decode_utf8(in, i);
    if (cp == '\r') {
      // The \r of a \r\n pair is dropped, because the \n that follows writes the break; a lone \r
      // is a break itself. "a\r\nb" becomes "a\nb" in a multi-line field and "a b" in a
      // single-line one.
      bool crlf = i + 1 < in.size() && in[i + 1] == '\n';
      if (!crlf) out += multiline ? '\n' : ' ';
    } else if (cp == '\n') {
      out += multiline ? '\n' : ' ';
    } else if (cp == '\t') {
      out += '\t';
    } else if (cp >= 0x20 && cp != 0x7f && !(cp >= 0x80 && cp < 0xa0)) {
      internal::append_utf8(out, cp);
    }
    i += n;
  }
  return out;
}

// units: the characters (or bytes) of a UTF-8 text.
std::size_t units(std::string_view s, bool bytes) {
  if (bytes) return s.size();
  std::size_t n = 0;
  // Counts the bytes that aren't continuation bytes (10xxxxxx), which is the number of code
  // points: "é" as one code point is 2 bytes and counts 1, while "e" with a combining accent
  // counts 2.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// first_units: the bytes of the first `max` characters (or of at most
// `max` bytes, ending on a whole character) of a UTF-8 text.
std::size_t first_units(std::string_view s, std::size_t max, bool bytes) {
  if (bytes) {
    if (s.size() <= max) return s.size();
    // Steps back while the cut would fall inside a character: "aé" is 3 bytes, and with max 2 the
    // byte at 2 is a continuation, so the result is 1.
    std::size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return end;
  }
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Stops at the first byte of the character after the last allowed one: in "aéb" with max 2
    // that is the b at byte 3. A max of 0 stops at once.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && n++ == max) return i;
  }
  return s.size();
}

// Edits one field during one call of show. It refers to the caller's string and the field's state
// without owning them, so both must outlive it. A change to the string has to set buf_.changed and
// be followed by after(), or the layout goes stale.
class Editor {
 public:
  struct Limit {
    std::size_t max = 0;
    bool bytes = false;
  };
  Editor(Fonts& fonts, std::string& text, TextEditState::Impl& st, const LayoutParams& params,
         std::optional<Limit> limit = std::nullopt)
      : fonts_(fonts), text_(text), st_(st), params_(params), limit_(limit) {
    buf_.text = &text_;
    // Points into this very object, so a copied or moved Editor would still use the layout of the
    // old one.
    buf_.layout = &layout_;
    // Set for each Editor, because the state may be the spare one that fields of both kinds share.
    st_.stb.single_line = params.multiline ? 0 : 1;
  }

  // Rebuilds only after a change, so several calls in a row cost one build. The reference stays
  // the same object, but its contents are replaced by the first call after an edit.
  const EditLayout& layout() {
    if (dirty_) {
      layout_.build(fonts_, text_, params_);
      dirty_ = false;
      fix_positions();
    }
    return layout_;
  }
  bool changed() const { return changed_; }
  bool limited() const { return limited_; }
  stb_detail::STB_TexteditState& stb() { return st_.stb; }

  // A change through stb: note it and lay out again when next needed.
  void after(bool typing = false) {
    if (buf_.changed) {
      buf_.changed = false;
      changed_ = true;
      dirty_ = true;
    }
    // Every operation but a typed insert passes false, so moving, deleting or pasting ends the
    // current run of typing.
    st_.typing = typing;
    st_.has_cursor = true;
  }

  void key(int code) {
    // stb asks for rows and widths while it handles the key, so the layout must match the text
    // first.
    layout();
    stb_detail::stb_textedit_key(&buf_, &st_.stb, code);
    if (code == stb_detail::K_UNDO || code == stb_detail::K_REDO) {
      // stb moves only the cursor on undo and redo; a selection left as it was would cover
      // unrelated bytes.
      st_.stb.select_start = st_.stb.select_end = st_.stb.cursor;
    }
    after();
  }

  // Done here instead of with K_LEFT, because stb would step one byte and could stop inside a
  // character.
  void move_left(bool shift) {
    const EditLayout& l = layout();
    auto& s = st_.stb;
    if (shift) {
      stb_detail::stb_textedit_clamp(&buf_, &s);
      // Anchors a new selection at the cursor, or continues an existing one from its moving end.
      stb_detail::stb_textedit_prep_selection_at_cursor(&s);
      s.select_end = static_cast<int>(l.prev(static_cast<std::size_t>(s.select_end)));
      s.cursor = s.select_end;
    } else if (st_.has_selection()) {
      // Without shift an arrow drops the selection and goes to its near end, without a further
      // step.
      stb_detail::stb_textedit_move_to_first(&s);
    } else {
      // select_start and select_end keep their old value, but equal to each other, which counts as
      // no selection.
      s.cursor = static_cast<int>(l.prev(static_cast<std::size_t>(s.cursor)));
    }
    s.has_preferred_x = 0;
    after();
  }

  void move_right(bool shift) {
    const EditLayout& l = layout();
    auto& s = st_.stb;
    if (shift) {
      stb_detail::stb_textedit_clamp(&buf_, &s);
      stb_detail::stb_textedit_prep_selection_at_cursor(&s);
      s.select_end = static_cast<int>(l.next(static_cast<std::size_t>(s.select_end)));
      s.cursor = s.select_end;
    } else if (st_.has_selection()) {
      stb_detail::stb_textedit_move_to_last(&buf_, &s);
    } else {
      s.cursor = static_cast<int>(l.next(static_cast<std::size_t>(s.cursor)));
    }
    s.has_preferred_x = 0;
    after();
  }

  // erase: Backspace (backwards) or Delete, by grapheme or the selection.
  void erase(bool backwards) {
    const EditLayout& l = layout();
    auto& s = st_.stb;
    stb_detail::stb_textedit_clamp(&buf_, &s);
    if (st_.has_selection()) {
      stb_detail::stb_textedit_delete_selection(&buf_, &s);
    } else {
      auto c = static_cast<std::size_t>(s.cursor);
      // At the start of the text prev returns c itself, and at its end next does, so the range is
      // empty and nothing is deleted. At the start of a later paragraph, Backspace removes the
      // newline before it.
      std::size_t a = backwards ? l.prev(c) : c;
      std::size_t b = backwards ? c : l.next(c);
      if (b > a) {
        // Records the removed bytes for undo and then erases them through delete_chars.
        stb_detail::stb_textedit_delete(&buf_, &s, static_cast<int>(a), static_cast<int>(b - a));
        s.cursor = static_cast<int>(a);
      }
      s.select_start = s.select_end = s.cursor;
    }
    after();
  }

  // insert: text in place of the selection (one undo step). Typed text
  // continues the previous typing's step within a word.
  void insert(std::string_view raw, bool typing) {
    std::string t = clean(raw, params_.multiline);
    // Text that cleaning empties does nothing, and the selection stays.
    if (t.empty()) return;
    layout();
    auto& s = st_.stb;
    stb_detail::stb_textedit_clamp(&buf_, &s);
    if (limit_) {
      // Only what fits in place of the selection goes in.
      const std::size_t a = static_cast<std::size_t>(std::min(s.select_start, s.select_end));
      const std::size_t b = static_cast<std::size_t>(std::max(s.select_start, s.select_end));
      // The selection will be replaced, so it doesn't count. With a max of 5 and "ll" selected in
      // "hello", 3 characters are kept and 2 fit, so pasting "abc" inserts "ab".
      const std::size_t kept = units(text_, limit_->bytes) - units(std::string_view(text_).substr(a, b - a), limit_->bytes);
      // The caller's text may already exceed the limit; the comparison keeps the unsigned
      // subtraction from wrapping.
      const std::size_t room = kept >= limit_->max ? 0 : limit_->max - kept;
      const std::size_t fits = first_units(t, room, limit_->bytes);
      if (fits < t.size()) {
        limited_ = true;
        t.resize(fits);
        // When nothing fits the selection is left alone; going on would delete it and put nothing
        // in its place.
        if (t.empty()) return;
      }
    }
    auto& u = s.undostate;
    auto c = static_cast<std::size_t>(s.cursor);
    // A word begins where a non-space follows a space, and it begins a new undo step. Typing "ab
    // cd" letter by letter gives the steps "ab " and "cd".
    bool word_start = c > 0 && is_space_byte(text_[c - 1]) && !is_space_byte(t.front());
    // Joining also needs an empty redo list: this path bypasses stb's undo functions, which would
    // discard the redo records that an edit makes invalid.
    if (typing && st_.typing && !st_.has_selection() && u.undo_point > 0 &&
        u.redo_point == STB_TEXTEDIT_UNDOSTATECOUNT && !word_start) {
      auto& rec = u.undo_rec[u.undo_point - 1];
      // In an undo record insert_length is what undo puts back and delete_length what it removes,
      // so a pure insertion has 0 for the first. It must also end at the cursor. Text typed over a
      // selection has put something into insert_length and is therefore not extended.
      if (rec.insert_length == 0 && static_cast<std::size_t>(rec.where + rec.delete_length) == c) {
        text_.insert(c, t);
        // Widens the record to cover the new text: with where 4, length 2 and the cursor at 6,
        // typing "x" makes the length 3 and the cursor 7. One undo then removes all three bytes.
        rec.delete_length += static_cast<int>(t.size());
        s.cursor = s.select_start = s.select_end = static_cast<int>(c + t.size());
        buf_.changed = true;
        after(true);
        return;
      }
    }
    auto n = static_cast<int>(t.size());
    if (st_.has_selection()) {
      int a = std::min(s.select_start, s.select_end), b = std::max(s.select_start, s.select_end);
      // Must come before the deletion, because it copies the bytes about to be replaced out of the
      // text.
      stb_detail::stb_text_makeundo_replace(&buf_, &s, a, b - a, n);
      stb_detail::delete_chars(&buf_, a, b - a);
      stb_detail::insert_chars(&buf_, a, t.data(), n);
      s.cursor = a + n;
    } else {
      if (stb_detail::insert_chars(&buf_, s.cursor, t.data(), n)) {
        stb_detail::stb_text_makeundo_insert(&s, s.cursor, n);
        s.cursor += n;
      }
    }
    s.select_start = s.select_end = s.cursor;
    s.has_preferred_x = 0;
    after(typing);
  }

  std::string selected() const {
    CursorRange r = st_.range();
    std::size_t a = std::min(r.min(), text_.size()), b = std::min(r.max(), text_.size());
    return text_.substr(a, b - a);
  }

  // Removes the selection without copying it, so the caller has to take selected() first. Without
  // a selection nothing is deleted.
  void cut() {
    stb_detail::stb_textedit_cut(&buf_, &st_.stb);
    after();
  }

  void select_all() {
    st_.set_range(CursorRange::select_all(text_));
    after();
  }

  // With extend, the anchor in select_start stays and the other end moves to the click; otherwise
  // any selection collapses to the click.
  void click(std::size_t at, bool extend) {
    auto& s = st_.stb;
    if (extend && st_.has_cursor) {
      if (!st_.has_selection()) s.select_start = s.cursor;
      s.select_end = s.cursor = static_cast<int>(at);
    } else {
      s.cursor = s.select_start = s.select_end = static_cast<int>(at);
    }
    s.has_preferred_x = 0;
    after();
  }

  // A drag without a selection anchors at the cursor, which is where click put it when the button
  // went down.
  void drag_to(std::size_t at) {
    auto& s = st_.stb;
    if (!st_.has_selection()) s.select_start = s.cursor;
    s.select_end = s.cursor = static_cast<int>(at);
    s.has_preferred_x = 0;
    after();
  }

  // select_word: the word (or run of spaces) at a position.
  void select_word(std::size_t at) {
    // Each boundary says whether the segment before it is a word, so the segment from b[i] to b[i
    // + 1] is described by b[i + 1].
    auto b = stb_detail::word_boundaries(text_);
    std::size_t lo = 0, hi = text_.size();
    for (std::size_t i = 0; i + 1 < b.size(); ++i) {
      if (b[i].first <= at && at < b[i + 1].first) {
        lo = b[i].first;
        hi = b[i + 1].first;
        // Just after a word, on the space that follows: the word.
        if (!b[i + 1].second && at == lo && i > 0 && b[i].second) {
          // In "ab cd" position 2 is on the space but touches "ab": the space segment [2,3) is
          // passed over for [0,2).
          lo = b[i - 1].first;
          hi = b[i].first;
        }
        break;
      }
      // The end of the text lies in no half-open segment, so it takes the last one.
      if (i + 2 == b.size() && at >= b[i + 1].first) {
        lo = b[i].first;
        hi = b[i + 1].first;
      }
    }
    // The later end is the primary one, so the cursor stands after the selected word.
    st_.set_range({hi, lo});
    after();
  }

  void select_paragraph(std::size_t at) {
    std::size_t lo = at, hi = at;
    if (params_.multiline) {
      while (lo > 0 && text_[lo - 1] != '\n') --lo;
      while (hi < text_.size() && text_[hi] != '\n') ++hi;
    } else {
      // Without paragraphs a triple click takes the whole text.
      lo = 0;
      hi = text_.size();
    }
    st_.set_range({hi, lo});
    after();
  }

 private:
  // fix_positions: cursor and selection inside the text, on grapheme
  // boundaries (moved forwards, past what was just typed).
  void fix_positions() {
    auto& s = st_.stb;
    auto fix = [&](int& v) {
      auto b = std::min(static_cast<std::size_t>(std::max(v, 0)), text_.size());
      v = static_cast<int>(layout_.snap_forward(b));
    };
    // Read before the positions move, since they may come to coincide or differ afterwards.
    bool sel = st_.has_selection();
    fix(s.cursor);
    fix(s.select_start);
    fix(s.select_end);
    if (!sel) s.select_start = s.select_end = s.cursor;
  }

  Fonts& fonts_;
  std::string& text_;
  TextEditState::Impl& st_;
  LayoutParams params_;
  std::optional<Limit> limit_;
  EditLayout layout_;
  EditBuffer buf_;
  // Starts out true, so the first layout() also fits the stored positions to a text that the
  // caller may have changed.
  bool dirty_ = true;
  // Stays set for the life of the Editor, unlike buf_.changed; show reports it as a change of the
  // response.
  bool changed_ = false;
  bool limited_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------
// The widget

bool text_entry_active(Context& ctx) {
  // True while the last noted pass is the current one, so the answer depends on the field having
  // been shown already in this pass.
  const auto pass = ctx.data().get<std::uint64_t>(kTextEntryPass);
  return pass && *pass == ctx.cumulative_pass_nr();
}

namespace {

// end_of: "…" and the longest end of `text` that fit `width` on one row.
std::shared_ptr<const Galley> end_of(Fonts& fonts, const std::string& text, const FontId& font, float width) {
  const auto laid = [&](std::size_t from) {
    return fonts.layout_simple("\u2026" + text.substr(from), font, Color32{}, kInf);
  };
  // The starts of the characters, and the first from which the rest fits.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) starts.push_back(i);
  std::size_t lo = 0, hi = starts.size();
  // Bisects for the earliest start whose rest fits, taking it that a shorter rest is no wider.
  // About ten layouts do for a thousand characters.
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (laid(starts[mid])->size().x <= width) hi = mid;
    else lo = mid + 1;
  }
  // If not even the last character fits beside it, the mark stands alone.
  return laid(lo < starts.size() ? starts[lo] : text.size());
}

}  // namespace

// The space is reserved before the events are handled, so it fits the text as it was before this
// pass's edits; a text that grew asks for another pass below. Painting and the reported state come
// after the edits.
TextEditOutput TextEdit::show(Ui& ui) {
  Context& ctx = ui.ctx();
  std::string& text = *text_;
  Id id = id_ ? *id_ : salt_ ? ui.make_persistent_id(*salt_) : ui.take_auto_id();
  const Style& style = ui.style();
  FontId font = font_.value_or(style.font(TextStyle::Body));
  Fonts& fonts = ctx.fonts();
  float row_h = fonts.row_height(font);
  Margin margin = margin_.value_or(Margin{4, 4, 2, 2});
  float avail = ui.available_width();
  float width = width_.value_or(multiline_ ? avail : style.spacing.text_edit_width);
  if (!width_ && avail > margin.sum().x + 1) width = std::min(width, avail);
  // Leaves at least one unit for the text inside the margins, so inner_w is never zero or
  // negative.
  width = std::max(width, margin.sum().x + 1);
  float inner_w = width - margin.sum().x;
  bool enabled = ui.is_enabled() && interactive_;

  // The state: in memory when the field was ever edited; a fresh one is
  // kept only once the field takes part in editing. Fields never edited
  // share one spare state, reset for each: a new one would clear its undo
  // buffers (tens of kilobytes) for every field on every frame.
  TextEditState* stored = ctx.data().get_ptr<TextEditState>(id);
  thread_local TextEditState spare;
  if (!stored) spare.impl().reset();
  TextEditState& state = stored ? *stored : spare;
  TextEditState::Impl& st = state.impl();
  // The length is compared first, which spares the hash when it already differs.
  if (st.text_known && (st.text_len != text.size() || st.text_hash != hash_text(text))) st.clear_history();

  Color32 color = color_.value_or(ui.visuals().text_color());
  if (!ui.is_enabled()) color = ui.visuals().gray_out(color);
  LayoutParams params{font, multiline_ ? inner_w : kInf, align_, multiline_, color};
  std::optional<Editor::Limit> limit;
  if (limit_) limit = Editor::Limit{limit_->max, limit_->bytes};
  Editor ed(fonts, text, st, params, limit);

  std::size_t rows = rows_.value_or(multiline_ ? 4 : 1);
  auto inner_height = [&](const EditLayout& l) {
    float h = std::max(static_cast<float>(std::max<std::size_t>(rows, 1)) * row_h, row_h);
    // A multi-line field grows past its minimum number of rows with its text.
    if (multiline_) h = std::max(h, l.size.y);
    return h;
  };
  Vec2 size(width, inner_height(ed.layout()) + margin.sum().y);
  Rect rect = ui.allocate_space(size);
  Sense sense = enabled ? Sense::click_and_drag() : Sense::hover();
  Response r = ui.interact(rect, id, sense);
  Rect text_rect(rect.min + vec2(margin.left, margin.top), rect.max - vec2(margin.right, margin.bottom));
  auto origin_of = [&](const EditLayout& l) {
    float dx = 0;
    if (!multiline_) {
      // Alignment shifts a single-line text only while it fits: a centred text 60 wide in 100
      // starts at 20. A wider one follows scroll_x instead, and multi-line text is aligned inside
      // its galleys.
      if (l.size.x < inner_w) {
        if (align_ == Align::Center) dx = (inner_w - l.size.x) * 0.5f;
        if (align_ == Align::Max) dx = inner_w - l.size.x;
      } else {
        dx = -st.scroll_x;
      }
    }
    return text_rect.min + vec2(dx, 0);
  };

  // Pointer.
  bool moved = false;
  if (enabled) {
    if (r.hovered) ctx.set_cursor_icon(CursorIcon::Text);
    const auto& ptr = ctx.input().pointer;
    bool pressed_here = r.contains_pointer && ptr.button_pressed(PointerButton::Primary) &&
                        (r.is_pointer_button_down_on || r.clicked[0] || r.dragged);
    auto at_pointer = [&](Pos2 p) {
      const EditLayout& l = ed.layout();
      return l.byte_at(p - origin_of(l));
    };
    if (pressed_here && ptr.latest_pos) {
      ed.click(at_pointer(*ptr.latest_pos), ctx.input().modifiers.shift);
      ctx.memory().request_focus(id);
      moved = true;
    }
    if (r.dragged && ptr.primary_down() && ptr.latest_pos) {
      ed.drag_to(at_pointer(*ptr.latest_pos));
      moved = true;
    }
    if (r.is_triple_clicked() && r.interact_pointer_pos) {
      ed.select_paragraph(at_pointer(*r.interact_pointer_pos));
      moved = true;
    } else if (r.is_double_clicked() && r.interact_pointer_pos) {
      ed.select_word(at_pointer(*r.interact_pointer_pos));
      moved = true;
    }
  }

  // Keyboard and clipboard, while focused.
  bool focused = r.has_focus && enabled;
  // Noted as well in the pass in which the focus is lost, so text_entry_active still answers true
  // there.
  if (focused || r.lost_focus) ctx.data().insert(kTextEntryPass, ctx.cumulative_pass_nr());
  bool submitted = false;
  // A field focused without a click (Tab, a request) starts at the end.
  if (focused && !st.has_cursor) st.set_range(CursorRange::one(text.size()));
  if (focused) {
    // Events are applied in their order, and each edit sees the text, the cursor and the layout
    // left by the one before.
    for (const Event& e : ctx.input().events) {
      if (auto* t = e.get<Event::Text>()) {
        if (!t->text.empty()) {
          st.preedit.clear();
          ed.insert(t->text, true);
          moved = true;
        }
      } else if (auto* ime = e.get<Event::Ime>()) {
        switch (ime->kind) {
          // Cleaned as single-line text in a multi-line field too, because EditLayout::build
          // underlines a pre-edit only within one paragraph.
          case Event::Ime::Kind::Preedit: st.preedit = clean(ime->text, false); break;
          case Event::Ime::Kind::Commit:
            st.preedit.clear();
            ed.insert(ime->text, false);
            moved = true;
            break;
          case Event::Ime::Kind::Enabled:
          case Event::Ime::Kind::Disabled: st.preedit.clear(); break;
        }
      } else if (e.get<Event::Copy>()) {
        if (st.has_selection()) ctx.copy_text(ed.selected());
      } else if (e.get<Event::Cut>()) {
        if (st.has_selection()) {
          // Copied before cut() removes it.
          ctx.copy_text(ed.selected());
          ed.cut();
          moved = true;
        }
      } else if (auto* p = e.get<Event::Paste>()) {
        ed.insert(p->text, false);
        moved = true;
      } else if (auto* k = e.get<Event::Key>()) {
        if (!k->pressed) continue;
        const Modifiers m = k->modifiers;
        bool word = m.alt || m.command;
        int shift = m.shift ? stb_detail::K_SHIFT : 0;
        // Taken as true for every key press; the cases that leave the cursor alone set it back. It
        // decides whether the surrounding scroll area is asked to follow.
        moved = true;
        switch (k->key) {
          case Key::ArrowLeft:
            if (word) ed.key(stb_detail::K_WORDLEFT | shift);
            else ed.move_left(m.shift);
            break;
          case Key::ArrowRight:
            if (word) ed.key(stb_detail::K_WORDRIGHT | shift);
            else ed.move_right(m.shift);
            break;
          case Key::ArrowUp: ed.key(stb_detail::K_UP | shift); break;
          case Key::ArrowDown: ed.key(stb_detail::K_DOWN | shift); break;
          case Key::PageUp:
          case Key::PageDown: {
            float view = std::max(ui.clip_rect().height(), row_h);
            // stb reads this for the page keys, so it must be set before key(). A view 330 high
            // with rows of 20 gives 16 rows.
            ed.stb().row_count_per_page = std::max(1, static_cast<int>(view / row_h));
            ed.key((k->key == Key::PageUp ? stb_detail::K_PGUP : stb_detail::K_PGDOWN) | shift);
            break;
          }
          case Key::Home:
            ed.key((m.command ? stb_detail::K_TEXTSTART : stb_detail::K_LINESTART) | shift);
            break;
          case Key::End: ed.key((m.command ? stb_detail::K_TEXTEND : stb_detail::K_LINEEND) | shift); break;
          case Key::Backspace: ed.erase(true); break;
          case Key::Delete: ed.erase(false); break;
          case Key::Enter:
            if (multiline_) {
              // Passed as not typed, so a line break is an undo step of its own and the text typed
              // after it starts another.
              ed.insert("\n", false);
            } else if (m.is_none()) {
              submitted = true;
            }
            break;
          case Key::Escape:
            if (!st.preedit.empty()) st.preedit.clear();
            moved = false;
            break;
          case Key::A:
            if (m.command && !m.shift && !m.alt) ed.select_all();
            else moved = false;
            break;
          case Key::Z:
            if (m.command && !m.alt) ed.key(m.shift ? stb_detail::K_REDO : stb_detail::K_UNDO);
            else moved = false;
            break;
          case Key::Y:
            if (m.command && !m.alt && !m.shift) ed.key(stb_detail::K_REDO);
            else moved = false;
            break;
          default: moved = false; break;
        }
      }
    }
    // The field keeps the arrows it moves by, and Escape while composing.
    ctx.memory().set_focus_lock_filter(id, EventFilter{false, true, multiline_, !st.preedit.empty()});
  } else if (!st.preedit.empty()) {
    // A composition that loses the focus is dropped, not inserted.
    st.preedit.clear();
  }

  // Layout as shown (with the pre-edit at the cursor).
  const EditLayout& edit_layout = ed.layout();
  // Read after layout(), which may still have moved the cursor and the selection onto grapheme
  // boundaries.
  CursorRange range = st.range();
  EditLayout shown_storage;
  const EditLayout* shown = &edit_layout;
  std::size_t shown_cursor = range.primary;
  if (focused && !st.preedit.empty()) {
    // Only a copy holds the pre-edit; the caller's string stays as it is.
    std::string composed = text.substr(0, range.primary) + st.preedit + text.substr(range.primary);
    shown_storage.build(fonts, composed, params, range.primary, range.primary + st.preedit.size());
    shown = &shown_storage;
    shown_cursor = range.primary + st.preedit.size();
  }
  // A taller text than reserved grows the field from the next pass on.
  if (inner_height(*shown) + margin.sum().y > size.y + 0.5f) ctx.request_repaint();

  // Keep the cursor in view: a single-line field scrolls sideways, a
  // multi-line one asks the scroll area around it.
  Rect cursor = shown->cursor_rect(shown_cursor);
  if (!multiline_) {
    float w = std::max(inner_w, 1.0f);
    if (shown->size.x <= w) {
      st.scroll_x = 0;
    } else {
      // Scrolls just far enough: with w 100 and the cursor at 150, scroll_x becomes 51 and the
      // cursor appears at 99.
      if (cursor.min.x - st.scroll_x > w - 1) st.scroll_x = cursor.min.x - w + 1;
      if (cursor.min.x - st.scroll_x < 0) st.scroll_x = cursor.min.x;
      // The extra 1 leaves room for the cursor line behind the last character. The text is wider
      // than w here, so the upper bound is above the lower one.
      st.scroll_x = std::clamp(st.scroll_x, 0.0f, shown->size.x - w + 1);
    }
  }
  // Computed after scroll_x is settled; otherwise the text would be painted where it stood before
  // the move.
  Pos2 origin = origin_of(*shown);
  Rect cursor_screen = cursor.translate(origin.to_vec2());
  // Only after a movement, so that the user can scroll away from a resting cursor.
  if (focused && moved && multiline_) ctx.scroll_to_rect(cursor_screen.expand2(vec2(0, 2)));

  if (submitted) {
    ctx.memory().surrender_focus(id);
    // The response was made before the Enter was handled, so it is corrected here for the caller
    // to see the lost focus in this very pass.
    r.has_focus = false;
    r.lost_focus = true;
    focused = false;
  }
  if (ed.changed()) r.mark_changed();

  // Paint.
  if (ui.is_visible()) {
    Painter painter = ui.painter();
    if (frame_) {
      const Visuals& v = ui.visuals();
      Stroke stroke = focused ? v.selection.stroke : r.hovered ? v.widgets.hovered.bg_stroke : v.widgets.noninteractive.bg_stroke;
      painter.rect(rect, v.widgets.inactive.corner_radius, v.extreme_bg_color, stroke);
    }
    // One unit wider on both sides than the text, so a cursor at either edge isn't cut off.
    Painter clipped = painter.with_clip_rect(multiline_ ? rect : text_rect.expand2(vec2(1, 0)));
    Rect clip = clipped.clip_rect();
    if (text.empty() && (st.preedit.empty() || !focused)) {
      if (!hint_.empty()) {
        std::shared_ptr<const Galley> g;
        if (multiline_) {
          g = fonts.layout_simple(hint_, font, Color32{}, inner_w);
        } else {
          // A hint wider than the field is cut with "…" and shown whole on hover.
          LayoutJob job = LayoutJob::single_line(hint_, font, Color32{});
          job.wrap.max_width = std::max(inner_w, 1.0f);
          job.wrap.max_rows = 1;
          job.wrap.break_anywhere = true;
          job.break_on_newline = false;
          g = fonts.layout_job(std::move(job));
          if (g->elided && !focused) on_hover_text(r, hint_);
        }
        clipped.galley(text_rect.min, g, ui.visuals().weak_text_color());
      }
    } else if (const auto tail = shows_end_ && !multiline_ && !focused && shown->size.x > inner_w + 0.5f
                                     ? end_of(fonts, text, font, inner_w)
                                     : nullptr) {
      // Replaces only what is painted: the string is unchanged, and the field shows its normal
      // view again once focused.
      clipped.galley(text_rect.min, tail, color);
      on_hover_text(r, text);
    } else {
      // With a pre-edit shown, the rows on screen no longer match the byte offsets of the
      // selection, so it isn't painted.
      if (!range.is_empty() && shown == &edit_layout) {
        // The selection, row by row.
        Color32 fill = ui.visuals().selection.bg_fill;
        for (const FlatRow& fr : edit_layout.rows) {
          const Para& p = edit_layout.paras[fr.para];
          std::size_t row_end = fr.next > p.end ? p.end : fr.next;
          if (fr.next <= range.min() || fr.begin >= range.max()) continue;
          if (fr.begin == fr.next && (range.max() < fr.begin || range.min() > fr.begin)) continue;
          // Both ends are kept in front of the newline. Selecting [2,4) in "ab\ncd" gives a = b =
          // 2 on the first row, so just the strip for the newline shows there, and [3,4) on the
          // second.
          std::size_t a = std::max(range.min(), fr.begin), b = std::min(range.max(), row_end);
          const Row& gr = p.galley->rows[fr.row];
          // x of a byte on this row (a wrap point is this row's end, not
          // the next row's start).
          auto x_on_row = [&](std::size_t byte) {
            std::size_t l = byte - p.begin;
            auto it = std::lower_bound(gr.stops.begin(), gr.stops.end(), l,
                                       [](const CursorStop& st, std::size_t v) { return st.byte < v; });
            if (it == gr.stops.end()) return gr.stops.empty() ? gr.rect.min.x : gr.stops.back().x;
            return it->x;
          };
          float xa = x_on_row(a), xb = x_on_row(b);
          // In a right-to-left row the later byte lies further left.
          if (xb < xa) std::swap(xa, xb);
          if (range.max() > row_end && fr.next > p.end) xb += row_h * 0.3f;  // the newline is selected too
          Rect sel(pos2(xa, p.y + gr.rect.min.y), pos2(xb, p.y + gr.rect.max.y));
          clipped.rect_filled(sel.translate(origin.to_vec2()), {}, fill);
        }
      }
      for (const Para& p : shown->paras) {
        Rect pr = p.galley->rect.translate(vec2(origin.x, origin.y + p.y));
        // Paragraphs wholly outside the clip rectangle aren't handed to the painter, which matters
        // for long texts.
        if (pr.max.y < clip.min.y || pr.min.y > clip.max.y) continue;
        clipped.galley(pos2(origin.x, origin.y + p.y), p.galley, color);
      }
    }
    if (focused) {
      Stroke cs{2, ui.visuals().selection.stroke.color};
      // Rounds to a whole physical pixel so the line stays sharp: at 1.5 pixels per point, x 10.2
      // is pixel 15.3, rounded to 15, which is x 10.
      float x = std::round(cursor_screen.min.x * ctx.pixels_per_point()) / ctx.pixels_per_point();
      clipped.line_segment(pos2(x, cursor_screen.min.y), pos2(x, cursor_screen.max.y), cs);
    }
  }
  if (focused) ctx.set_ime(ImeOutput{text_rect, cursor_screen});

  // Keep the state once the field takes part in editing.
  st.text_known = true;
  // Taken after this pass's edits, so the field's own changes aren't mistaken for the caller's
  // next time.
  st.text_len = text.size();
  st.text_hash = hash_text(text);
  // From now on the field has its own entry. Until then its state is lost when the spare is reset
  // for the next field without one.
  if (!stored && (focused || st.has_cursor || r.gained_focus)) ctx.data().insert(id, spare);

  r.widget_info(multiline_ ? Role::MultilineTextInput : Role::TextInput, label_.value_or(hint_), text);
  TextEditOutput out;
  out.response = r;
  out.text_rect = text_rect;
  // Looked up again, because the state may have been stored just above; a field without stored
  // state reports no cursor range.
  if (const TextEditState* s = ctx.data().get_ptr<TextEditState>(id)) out.cursor_range = s->cursor_range();
  out.submitted = submitted;
  out.limited = ed.limited();
  return out;
}

// The shorthands keep only the response; the cursor range and the submitted and limited flags need
// TextEdit::show itself.
Response text_edit_singleline(Ui& ui, std::string& text) { return TextEdit::singleline(text).show(ui).response; }
Response text_edit_multiline(Ui& ui, std::string& text) { return TextEdit::multiline(text).show(ui).response; }

}  // namespace gui
